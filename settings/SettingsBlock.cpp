#include "settings/SettingsBlock.h"

#include "core/BoundedStreamReader.h"
#include "core/DataStream.h"
#include "core/SettingsSync.h"

#include <QIODevice>
#include <QSettings>
#include <QtEndian>

namespace {

// Every variant starts with its type id (quint32) and its null flag (qint8).
constexpr int headerSize = 5;
// A date-time goes on with its Julian day (qint64) and its milliseconds
// (quint32) before its time spec (qint8).
constexpr int timeSpecOffset = headerSize + 8 + 4;

bool refuse(QDataStream &in)
{
    in.setStatus(QDataStream::ReadCorruptData);
    return false;
}

// Qt opens the zone file that a date-time in a named zone names, whatever
// path the name makes, and a named pipe there would hang the thread for good.
bool hasPlainTimeSpec(QDataStream &in)
{
    const QByteArray head = in.device()->peek(timeSpecOffset + 1);
    if (head.size() <= timeSpecOffset)
        return false;
    const auto spec = qint8(head.at(timeSpecOffset));
    return spec == Qt::LocalTime || spec == Qt::UTC || spec == Qt::OffsetFromUTC;
}

// Types with no container inside: Qt's own reader takes the whole variant.
bool readPlain(QDataStream &in, QVariant &value)
{
    in >> value;
    return in.status() == QDataStream::Ok;
}

bool readStringList(QDataStream &in, QVariant &value)
{
    in.skipRawData(headerSize);
    QStringList list;
    if (!BoundedStreamReader(in).read(list))
        return false;
    value = list;
    return true;
}

bool readValue(QDataStream &in, QVariant &value)
{
    const QByteArray header = in.device()->peek(headerSize);
    if (header.size() < headerSize) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    switch (qFromBigEndian<quint32>(header.constData())) {
    case QMetaType::UnknownType:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDate:
    case QMetaType::QTime:
    case QMetaType::QPoint:
    case QMetaType::QSize:
    case QMetaType::QRect:
        return readPlain(in, value);
    case QMetaType::QDateTime:
        return hasPlainTimeSpec(in) ? readPlain(in, value) : refuse(in);
    case QMetaType::QStringList:
        return readStringList(in, value);
    default:
        return refuse(in);
    }
}

} // namespace

QByteArray SettingsBlock::settingsToByteArray(QSettings *settings)
{
    QByteArray block;
    if (!settings)
        return block;
    DataStream out(&block);
    const QStringList keys = settings->allKeys();
    for (const QString &key : keys)
        out << key << settings->value(key);
    return block;
}

std::optional<SettingsBlock::Pairs> SettingsBlock::parse(const QByteArray &block)
{
    DataStream in(block);
    BoundedStreamReader reader(in);
    Pairs pairs;
    while (!in.atEnd()) {
        QString key;
        QVariant value;
        if (!reader.read(key) || !readValue(in, value))
            return std::nullopt;
        pairs.append(qMakePair(key, value));
    }
    return pairs;
}

bool SettingsBlock::settingsFromByteArray(QSettings *settings, const QByteArray &block)
{
    if (!settings)
        return false;
    const std::optional<Pairs> pairs = parse(block);
    if (!pairs) {
        // The values are left out: they hold the pass phrases.
        qCritical("[settingsFromByteArray] %s: блок настроек повреждён, файл не изменён",
                  qUtf8Printable(settings->fileName()));
        return false;
    }
    for (const auto &pair : *pairs)
        if (!pair.first.isEmpty())
            settings->setValue(pair.first, pair.second);
    SettingsSync::sync(*settings);
    return settings->status() == QSettings::NoError;
}
