/*
 * Builds the text and buttons of each main-menu view for one chat. Object views collect Entry
 * records from the chat's rights, the panel configuration and its last states. BotPages cuts them
 * to one page, and appendWayOut adds the page, back and refresh rows. backData finds an object's
 * index in the same entry list, so a card returns to the page that holds it.
 */
#include "notify/bot/BotLists.h"

#include "notify/bot/BotCallback.h"
#include "notify/bot/BotChatRights.h"
#include "notify/bot/BotPages.h"
#include "notify/bot/BotWording.h"
#include "notify/bot/TelegramMainMenu.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventVocabulary.h"
#include "panel/model/StateC2000PP.h"
#include "settings/CameraSettings.h"

#include <algorithm>

namespace {

using Button = QPair<QString, QString>;

// Callback data of the main menu, where every back button leads.
const QString mainMenuData = QStringLiteral("MM");

Button backButton(const QString &data)
{
    return {QStringLiteral("⬅️ Назад"), data};
}

Button refreshButton(const QString &data)
{
    return {QStringLiteral("🔄 Обновить"), data};
}

// The rows that lead away from a page: to its neighbours, back to the main
// menu, and the same page again.
void appendWayOut(TelegramBot::ButtonRows &rows, const BotPages &pages, TelegramMenuItem view,
                  bool refresh)
{
    // Empty when the view has a single page; then no page row is added.
    const QList<Button> pageRow = pages.row(view);
    if (!pageRow.isEmpty())
        rows.append(pageRow);
    QList<Button> last{backButton(mainMenuData)};
    // The refresh button carries this very page's data, so pressing it redraws the same page with
    // fresh states.
    if (refresh)
        last.append(refreshButton(pages.data(view)));
    rows.append(last);
}

QString zoneNumber(quint16 zone)
{
    // Zero-padded to three digits: zone 7 shows as "007".
    return QStringLiteral("%1").arg(zone, 3, 10, QLatin1Char('0'));
}

} // namespace

BotView BotLists::view(const BotViewInputs &in, TelegramMenuItem view, int page)
{
    // AdcValues and Cameras have their own builders. Every other item is drawn as a list or grid
    // of objects.
    switch (view) {
    case TelegramMenuItem::AdcValues:
        return adcView(in, page);
    case TelegramMenuItem::Cameras:
        return cameraView(in, page);
    default:
        return objectView(in, view, page);
    }
}

QString BotLists::backData(const BotViewInputs &in, TelegramMenuItem list, quint16 number)
{
    const QList<Entry> listed = entries(in, list);
    const auto found = std::find_if(listed.begin(), listed.end(), [number](const Entry &entry) {
        return entry.number == number;
    });
    // An object no longer listed, for example after the rights or configuration changed, leads
    // back to page 1. With 40 entries per list page, index 45 gives page 2.
    const int index = found == listed.end() ? 0 : int(found - listed.begin());
    return BotCallback::pageData(list, BotPages::pageOf(index, pageSize(list)));
}

QList<BotLists::Entry> BotLists::entries(const BotViewInputs &in, TelegramMenuItem view)
{
    switch (view) {
    case TelegramMenuItem::PartGrid:
    case TelegramMenuItem::PartList:
        return partEntries(in);
    case TelegramMenuItem::RelayGrid:
    case TelegramMenuItem::RelayList:
        return relayEntries(in);
    default:
        // A grid and a list of one kind share their entries. Any other item lists zones, and only
        // Alarms drops zones whose state is not an alarm code.
        return zoneEntries(in, view == TelegramMenuItem::Alarms);
    }
}

QList<BotLists::Entry> BotLists::zoneEntries(const BotViewInputs &in, bool alarmsOnly)
{
    QList<Entry> listed;
    for (quint16 zone : in.rights.zones(in.config)) {
        const quint8 state = in.state.shState(zone);
        if (alarmsOnly && !EventVocabulary::isAlarmCode(state))
            continue;
        // Descriptions are stored from index 0 for zone 1. A zone beyond that list gets an empty
        // description.
        listed.append({zone, BotWording::stateEmoji(state),
                       in.config.shDescriptions.value(zone - 1),
                       EventVocabulary::convertStateToString(state)});
    }
    return listed;
}

QList<BotLists::Entry> BotLists::partEntries(const BotViewInputs &in)
{
    QList<Entry> listed;
    for (quint8 part : in.rights.parts(in.config)) {
        const quint8 state = in.state.partState(part);
        listed.append({part, BotWording::stateEmoji(state),
                       in.config.partDescriptions.value(part - 1),
                       EventVocabulary::convertStateToString(state)});
    }
    return listed;
}

QList<BotLists::Entry> BotLists::relayEntries(const BotViewInputs &in)
{
    QList<Entry> listed;
    for (quint8 relay : in.rights.relays(in.config)) {
        const bool on = in.state.rlState(relay);
        listed.append({relay, BotWording::relayEmoji(on), in.config.rlDescriptions.value(relay - 1),
                       BotWording::relayStateText(on)});
    }
    return listed;
}

bool BotLists::isGrid(TelegramMenuItem view)
{
    return view == TelegramMenuItem::ZoneGrid || view == TelegramMenuItem::PartGrid ||
           view == TelegramMenuItem::RelayGrid;
}

int BotLists::pageSize(TelegramMenuItem view)
{
    return isGrid(view) ? gridPageSize : listPageSize;
}

QString BotLists::title(TelegramMenuItem view)
{
    switch (view) {
    case TelegramMenuItem::PartGrid:
    case TelegramMenuItem::PartList:
        return QStringLiteral("Выберите раздел");
    case TelegramMenuItem::RelayGrid:
    case TelegramMenuItem::RelayList:
        return QStringLiteral("Выберите реле");
    default:
        return QStringLiteral("Выберите зону");
    }
}

BotView BotLists::objectView(const BotViewInputs &in, TelegramMenuItem view, int page)
{
    const QList<Entry> listed = entries(in, view);
    const BotPages pages(listed.size(), pageSize(view), page);
    const QString code = TelegramMainMenu::code(view);
    const bool grid = isGrid(view);
    BotView shown;
    for (int i = pages.first(); i < pages.end(); ++i) {
        const Entry &entry = listed.at(i);
        // A grid button shows only the pictogram and number. A list button adds the description
        // and state.
        QString label = entry.emoji + QString::number(entry.number);
        if (!grid)
            label += QStringLiteral(" %1 (%2)").arg(entry.description, entry.state);
        // A list starts a row for every entry. A grid starts one when the last row is full, so 80
        // grid entries make 16 rows of gridColumns buttons.
        if (!grid || shown.rows.isEmpty() || shown.rows.last().size() == gridColumns)
            shown.rows.append(QList<Button>());
        // The press data is the view's code followed by the object number.
        shown.rows.last().append({label, code + QString::number(entry.number)});
    }
    appendWayOut(shown.rows, pages, view, true);
    shown.text = title(view) + BotWording::stamp(in.now) + pages.note();
    return shown;
}

BotView BotLists::adcView(const BotViewInputs &in, int page)
{
    QList<quint16> measuring;
    // Only zones the chat sees and whose type measures (ADC or counter) are listed.
    for (quint16 zone : in.rights.zones(in.config)) {
        if (BotWording::measures(in.config.getShType(zone)))
            measuring.append(zone);
    }
    const BotPages pages(measuring.size(), adcPageSize, page);
    QString text = QStringLiteral("Зоны АЦП") + BotWording::stamp(in.now);
    for (int i = pages.first(); i < pages.end(); ++i) {
        const quint16 zone = measuring.at(i);
        // One line per zone: pictogram, padded number, value (with its arrival time when stale),
        // and description. A zone with no reading yet shows an empty value.
        text += QStringLiteral("\n%1[%2]: %3, %4")
                    .arg(BotWording::stateEmoji(in.state.shState(zone)), zoneNumber(zone),
                         BotWording::zoneValue(in.config, in.state, zone, in.now),
                         in.config.shDescriptions.value(zone - 1));
    }
    // A chat that sees no measuring zone still gets a line saying there are no values.
    if (measuring.isEmpty())
        text += QStringLiteral("\nНет значений АЦП");
    BotView shown;
    // Long descriptions could push thirty lines past the message bound, so the text is cut to fit
    // before the page note is lost.
    shown.text = BotWording::fitted(text + pages.note());
    appendWayOut(shown.rows, pages, TelegramMenuItem::AdcValues, true);
    return shown;
}

// Cameras of one name all lead to the one with the lowest number.
BotView BotLists::cameraView(const BotViewInputs &in, int page)
{
    QList<QPair<QString, quint8>> named;
    for (quint8 camera : in.rights.cameras()) {
        const QString name = in.cameras.names.value(camera);
        // Cameras without a name in the camera settings are left out.
        if (!name.isEmpty())
            named.append({name, camera});
    }
    // The pairs sort by name, then by camera number, so the first of each name has the lowest
    // number.
    std::sort(named.begin(), named.end());
    const BotPages pages(named.size(), listPageSize, page);
    BotView shown;
    for (int i = pages.first(); i < pages.end(); ++i) {
        const QString &name = named.at(i).first;
        // The search runs over the whole sorted list, not just this page. A duplicate name on a
        // later page therefore still points to the lowest-numbered camera.
        const auto first = std::find_if(named.begin(), named.end(),
                                        [&name](const auto &entry) { return entry.first == name; });
        shown.rows.append({{name, QStringLiteral("MVC%1").arg(first->second)}});
    }
    appendWayOut(shown.rows, pages, TelegramMenuItem::Cameras, false);
    shown.text = QStringLiteral("Видеокамеры") + BotWording::stamp(in.now) + pages.note();
    return shown;
}
