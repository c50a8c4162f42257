#include "panel/model/StateC2000PP.h"

#include "core/Clock.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventVocabulary.h"

#include <algorithm>

namespace {

// The partition byte of a zone outside the configuration.
constexpr int noPartition = 255;

// Zones of equal priority are decided by the lower zone number, so the
// outcome does not depend on the hash order of the set.
QList<quint16> sortedZones(const QSet<quint16> &zones)
{
    QList<quint16> sorted = zones.values();
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

StateC2000PP::StateC2000PP(const Clock &clock, QObject *parent) : QObject(parent), clock(clock) {}

bool StateC2000PP::setVersion(quint16 newVersion)
{
    if (newVersion == version)
        return false;
    version = newVersion;
    emit versionChanged(version);
    if (version != 0)
        return true;

    shStates.clear();
    partStates.clear();
    rlStates.clear();
    adcValues.clear();
    counters.clear();
    lastUpdates.clear();
    emit shStateChanged(0, 0);
    emit partStateChanged(0, 0);
    emit rlStateChanged(0, false);
    return true;
}

bool StateC2000PP::setShState(quint16 nSh, quint8 state, const ConfigC2000PP *config)
{
    if (nSh == 0)
        return clearShStates();
    if (state == shState(nSh))
        return false;
    shStates.insert(nSh, state);
    emit shStateChanged(nSh, state);

    const int part = config != nullptr ? config->getShPart(nSh) : noPartition;
    if (part >= 0 && part != noPartition)
        updatePartState(quint8(part), *config);
    return true;
}

bool StateC2000PP::clearShStates()
{
    if (shStates.isEmpty())
        return false;
    shStates.clear();
    partStates.clear();
    emit partStateChanged(0, 0);
    emit shStateChanged(0, 0);
    return true;
}

// A zone without a state, or with a code the vocabulary does not list, has
// priority 0 and so outranks every listed state: the partition does not look
// calmer than a zone that has not been read yet.
void StateC2000PP::updatePartState(quint8 nPart, const ConfigC2000PP &config)
{
    quint8 best = 0;
    int bestRank = 255;
    for (quint16 nSh : sortedZones(config.partZones(nPart))) {
        const quint8 state = shState(nSh);
        const int rank = EventVocabulary::convertStateToPriority(state);
        if (rank < bestRank) {
            best = state;
            bestRank = rank;
        }
    }
    if (best == partState(nPart))
        return;
    partStates.insert(nPart, best);
    emit partStateChanged(nPart, best);
}

bool StateC2000PP::setRlState(quint8 nRl, bool state)
{
    const auto it = rlStates.constFind(nRl);
    if (it != rlStates.constEnd() && it.value() == state)
        return false;
    rlStates.insert(nRl, state);
    emit rlStateChanged(nRl, state);
    return true;
}

void StateC2000PP::setMultiADC(const QMap<quint16, qint16> &values)
{
    const QDateTime now = clock.now();
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        lastUpdates.insert(it.key(), now);
        storeAdc(it.key(), it.value());
    }
    emit shMultiADC(values);
}

void StateC2000PP::setOneADC(quint16 nSh, qint16 value)
{
    if (value == lostAdcValue) {
        lastUpdates.remove(nSh);
        adcValues.remove(nSh);
    } else {
        lastUpdates.insert(nSh, clock.now());
        storeAdc(nSh, value);
    }
    emit shOneADC(nSh, value);
}

void StateC2000PP::storeAdc(quint16 nSh, qint16 value)
{
    const auto it = adcValues.constFind(nSh);
    if (it != adcValues.constEnd() && it.value() == value)
        return;
    adcValues.insert(nSh, value);
    emit shAdcChanged(nSh, value);
}

void StateC2000PP::setOneCounter(quint16 nSh, quint64 value)
{
    lastUpdates.insert(nSh, clock.now());
    if (value != shCounter(nSh)) {
        counters.insert(nSh, value);
        emit shCounterChanged(nSh, value);
    }
    emit shOneCounter(nSh, value);
}
