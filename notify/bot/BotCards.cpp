/*
 * Builds the text and inline buttons of one object's control card. card picks the zone, partition
 * or relay builder by the list the card came from, and each builder first asks the chat's rights
 * whether the object is seen. card then adds a back row and a refresh row and fits the text. Every
 * command button's data is a command prefix followed by the number text as it came, so BotCallback
 * reads the same number back.
 */
#include "notify/bot/BotCards.h"

#include "notify/bot/BotChatRights.h"
#include "notify/bot/BotLists.h"
#include "notify/bot/BotWording.h"
#include "notify/bot/TelegramMainMenu.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventVocabulary.h"
#include "panel/model/StateC2000PP.h"

#include <algorithm>

namespace {

using Button = QPair<QString, QString>;

// "Управление ... [dd.MM.yyyy, hh:mm:ss]".
QString heading(const char *what, const QDateTime &now)
{
    return QString::fromUtf8(what) + BotWording::stamp(now);
}

// "Раздел" on the partition's own card, "Входит в раздел" on its zone's.
QString partLine(const BotViewInputs &in, int part, const QString &label, const QString &number)
{
    // Part 0, as for an unassigned zone, looks up description index -1, which value() answers with
    // an empty default.
    const quint8 state = in.state.partState(quint8(part));
    return QStringLiteral("%1 %2 %3, %4 (%5)")
        .arg(BotWording::stateEmoji(state), label, number,
             in.config.partDescriptions.value(part - 1),
             EventVocabulary::convertStateToString(state));
}

} // namespace

std::optional<BotView> BotCards::card(const BotViewInputs &in, TelegramMenuItem list,
                                      quint16 number, const QString &numberText)
{
    std::optional<BotView> shown;
    switch (list) {
    case TelegramMenuItem::PartGrid:
    case TelegramMenuItem::PartList:
        shown = partCard(in, quint8(number), numberText);
        break;
    case TelegramMenuItem::RelayGrid:
    case TelegramMenuItem::RelayList:
        shown = relayCard(in, quint8(number), numberText);
        break;
    // Every other list, such as the zone grid, the zone list or the alarms, opens a zone card.
    default:
        shown = zoneCard(in, number, numberText);
        break;
    }
    if (shown) {
        const QString code = TelegramMainMenu::code(list);
        // Refresh repeats the list code and the number text, which is the same data that opened
        // this card.
        shown->rows.append(
            {{QStringLiteral("⬅️ Назад"), BotLists::backData(in, list, number)},
             {QStringLiteral("🔄 Обновить"), code + numberText}});
        shown->text = BotWording::fitted(shown->text);
    }
    return shown;
}

QString BotCards::zoneLine(const BotViewInputs &in, quint16 zone, const QString &number)
{
    // Zone numbers index the descriptions at zone - 1, since the descriptions start at index 0.
    const quint8 state = in.state.shState(zone);
    return QStringLiteral("%1 Зона %2, %3 (%4)")
        .arg(BotWording::stateEmoji(state), number, in.config.shDescriptions.value(zone - 1),
             EventVocabulary::convertStateToString(state));
}

std::optional<BotView> BotCards::zoneCard(const BotViewInputs &in, quint16 zone, const QString &s)
{
    if (!in.rights.seesZone(zone))
        return std::nullopt;
    BotView shown;
    // Arm, disarm and control buttons appear only for a zone the chat may control; a zone that is
    // seen but not controlled still gets its card.
    if (in.rights.controlsZone(zone)) {
        shown.rows.append({{QStringLiteral("🟢 Взять"), QStringLiteral("ZARM") + s},
                           {QStringLiteral("🔵 Снять"), QStringLiteral("ZDISARM") + s}});
        shown.rows.append({{QStringLiteral("✅ Вкл. контроль"), QStringLiteral("ZON") + s},
                           {QStringLiteral("❌ Выкл. контроль"), QStringLiteral("ZOFF") + s}});
    }
    // Chart buttons carry two-digit days, which parseChart reads back as 24, 72, 120 or 168 hours.
    const int type = in.config.getShType(zone);
    if (BotWording::measures(type))
        shown.rows.append({{QStringLiteral("📈 день"), QStringLiteral("ZCHART01") + s},
                           {QStringLiteral("📈 3 дня"), QStringLiteral("ZCHART03") + s},
                           {QStringLiteral("📈 5 дней"), QStringLiteral("ZCHART05") + s},
                           {QStringLiteral("📈 7 дней"), QStringLiteral("ZCHART07") + s}});
    // A zone outside the configuration belongs to no partition.
    const int part = qMax(0, in.config.getShPart(zone));
    shown.text = heading("Управление зоной", in.now) + QLatin1Char('\n') + zoneLine(in, zone, s) +
                 QLatin1Char('\n') +
                 partLine(in, part, QStringLiteral("Входит в раздел"), QString::number(part));
    // An empty value adds no line, and whether the type counts decides the label.
    const QString value = BotWording::zoneValue(in.config, in.state, zone, in.now);
    if (!value.isEmpty())
        shown.text += (BotWording::counts(type) ? QStringLiteral("\n📈 Счетчик: ")
                                                : QStringLiteral("\n📈 АЦП: ")) +
                      value;
    return shown;
}

std::optional<BotView> BotCards::partCard(const BotViewInputs &in, quint8 part, const QString &s)
{
    if (!in.rights.seesPart(in.config, part))
        return std::nullopt;
    BotView shown;
    if (in.rights.controlsPart(in.config, part))
        shown.rows.append({{QStringLiteral("🟢 Взять"), QStringLiteral("PARM") + s},
                           {QStringLiteral("🔵 Снять"), QStringLiteral("PDISARM") + s}});
    // The zones are sorted because the partition's zones come as a set with no order.
    QList<quint16> zones = in.config.partZones(part).values();
    std::sort(zones.begin(), zones.end());
    // The partition's number as the button gave it, before its low byte
    // was taken.
    shown.text = heading("Управление разделом", in.now) + QLatin1Char('\n') +
                 partLine(in, part, QStringLiteral("Раздел"), QString::number(s.toUShort()));
    // Each zone is listed by its plain number, whatever form the button gave for the partition's
    // number.
    for (quint16 zone : zones)
        shown.text += QLatin1Char('\n') + zoneLine(in, zone, QString::number(zone));
    return shown;
}

std::optional<BotView> BotCards::relayCard(const BotViewInputs &in, quint8 relay, const QString &s)
{
    if (!in.rights.seesRelay(relay))
        return std::nullopt;
    // The state is taken as a bool, so any nonzero state shows as on.
    const bool on = in.state.rlState(relay);
    BotView shown;
    // relayCard checks only seesRelay, so every seen relay gets both buttons.
    shown.rows.append({{QStringLiteral("🟡 Включить"), QStringLiteral("RLON") + s},
                       {QStringLiteral("⚪ Выключить"), QStringLiteral("RLOFF") + s}});
    // The relay's number is shown as the button gave it.
    shown.text =
        heading("Управление реле", in.now) +
        QStringLiteral("\nРеле %1, %2 (%3)")
            .arg(s, in.config.rlDescriptions.value(relay - 1),
                 on ? QStringLiteral("🟡Включено") : QStringLiteral("⚪Выключено"));
    return shown;
}
