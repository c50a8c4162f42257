// The bot's inline views as a chat sees them: grids and lists of what the
// chat may see with their states, the zones in alarm, ADC values and
// counters with their age, the cameras, the cards with the buttons the chat
// may use; and, for a panel of 512 zones, pages that keep every keyboard
// and text within what the Bot API takes.
#include "notify/bot/BotCallback.h"
#include "notify/bot/BotCards.h"
#include "notify/bot/BotChatRights.h"
#include "notify/bot/BotLists.h"
#include "notify/bot/BotWording.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/StateC2000PP.h"
#include "settings/CameraSettings.h"
#include "settings/TelegramSettings.h"
#include "tests/support/FakeClock.h"
#include "tools/fixtures/PanelImageBuilder.h"

#include <QtTest>

#include <memory>

namespace {

using Item = TelegramMenuItem;
using Rows = TelegramBot::ButtonRows;

// The one chat the settings below know; every view and card is built for it.
constexpr qint64 chat = 1001;
// Views take their time from viewTime, which starts at this moment, so each title ends with this
// stamp in day.month.year form.
const QDateTime now(QDate(2025, 6, 15), QTime(14, 5, 9));
const QString stamp = QStringLiteral(" [15.06.2025, 14:05:09]");

// One button prints as label=data and a row joins its buttons with " | ", so a whole keyboard
// compares as a list of strings.
QString rowText(const QList<QPair<QString, QString>> &row)
{
    QStringList buttons;
    for (const auto &button : row)
        buttons << button.first + "=" + button.second;
    return buttons.join(" | ");
}

QStringList rowTexts(const Rows &rows)
{
    QStringList texts;
    for (const auto &row : rows)
        texts << rowText(row);
    return texts;
}

// A panel, its states and a chat's settings. Partition 1 "Офис": zones 1
// "Вход", 2 and 3; partition 2: zone 4 (ADC) "Котёл", 5 (counter), 6 (ADC
// and counter); partition 3: zones 7 and 8, 8 hidden for the chat;
// partition 4: zone 9, which the chat may not control; partition 5: zones
// 10 to 13. Relays 1 "Сирена", 2 (hidden) and 3.
struct SmallPanel {
    SmallPanel()
    {
        // The third argument of zone() is what makes zones 4, 5 and 6 measure, per the layout
        // above; all other zones get 4.
        PanelImageBuilder image;
        for (quint16 zone : {1, 2, 3})
            image.zone(zone, 1, 4);
        image.zone(4, 2, 6).zone(5, 2, 7).zone(6, 2, 8).zone(7, 3, 4).zone(8, 3, 4).zone(9, 4, 4);
        for (quint16 zone = 10; zone <= 13; ++zone)
            image.zone(zone, 5, 4);
        for (quint8 part = 1; part <= 5; ++part)
            image.part(part);
        image.relay(1).relay(2).relay(3);
        config = image.config();
        // The description vectors span the full numbering (512 zones, 255 relays, 64 partitions
        // and 64 users) and are indexed from 0, so zones[3] names zone 4. Empty entries leave two
        // spaces in a list line, as "2  (...)" shows.
        QVector<QString> zones(512), relays(255), parts(64), users(64);
        zones[0] = QStringLiteral("Вход");
        zones[3] = QStringLiteral("Котёл");
        relays[0] = QStringLiteral("Сирена");
        parts[0] = QStringLiteral("Офис");
        config.setDescriptions(zones, relays, parts, users);
        // These states give the marks the expectations show: zone 1 green and taken, zone 2 a fire
        // warning, zone 3 fire and zone 7 blue. Zones 2 and 3 are the ones the alarm list holds.
        state.setShState(1, 24, &config);
        state.setShState(2, 44, &config);
        state.setShState(3, 37, &config);
        state.setShState(7, 109, &config);
        // Only relay 1 is on, so it alone gets the yellow mark; relay 3 shows as off.
        state.setRlState(1, true);
        // The chat's rights: zone 8 and relay 2 are hidden, and zone 9 is visible but has no
        // control buttons.
        settings.chats = {chat};
        settings.hiddenZones.insert(chat, {8});
        settings.noControlZones.insert(chat, {9});
        settings.hiddenRelays.insert(chat, {2});
    }

    // Rights are built from settings at each call, so a test may change settings after
    // construction and the next view follows; adcValues hides zones this way.
    BotView view(Item item, int page = 1) const
    {
        const BotChatRights rights(settings, chat);
        // viewTime goes in with the rest, so moving it changes both the stamp and how old a value
        // looks.
        return BotLists::view({config, state, cameras, rights, viewTime}, item, page);
    }

    // Returns no card where the chat may not see the object or the number names nothing, as the
    // cards rows with empty expectations show.
    std::optional<BotView> card(Item list, quint16 number, const QString &text) const
    {
        const BotChatRights rights(settings, chat);
        return BotCards::card({config, state, cameras, rights, viewTime}, list, number, text);
    }

    ConfigC2000PP config;
    FakeClock clock;
    // Members start in the order declared, so clock must stay above state, which takes it at
    // construction.
    StateC2000PP state{clock};
    CameraSettings cameras;
    TelegramSettings settings;
    QDateTime viewTime = now;
};

const QString back = QStringLiteral("⬅️ Назад=MM");

} // namespace

class tst_BotViews : public QObject {
    Q_OBJECT
private slots:
    void grids_data();
    void grids();
    void lists_data();
    void lists();
    void alarmsWithoutAlarm();
    void adcValues();
    void cameras();
    void cards_data();
    void cards();
    void cardOfMeasuringZone();
    void largePanelPages_data();
    void largePanelPages();
    void longTextsCut();
};

void tst_BotViews::grids_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("text");
    // Zone 8 is hidden, so 12 of the 13 zones fill rows of five, each button marked by its state.
    // A last row holds back and a refresh carrying the view's own data.
    QTest::newRow("zones: 12 of 13, rows of 5, 5 and 2")
        << int(Item::ZoneGrid)
        << QStringList{"🟢1=MZT1 | 2=MZT2 | 🔥3=MZT3 | 4=MZT4 | 5=MZT5",
                       "6=MZT6 | 🔵7=MZT7 | 9=MZT9 | 10=MZT10 | 11=MZT11", "12=MZT12 | 13=MZT13",
                       back + " | 🔄 Обновить=MZT"}
        << "Выберите зону" + stamp;
    // Partition 3 holds the hidden zone 8 and is left out whole, while partition 4 stays even
    // though zone 9 may not be controlled.
    QTest::newRow("partitions: the one with a hidden zone left out")
        << int(Item::PartGrid)
        << QStringList{"🔥1=MPT1 | 2=MPT2 | 4=MPT4 | 5=MPT5", back + " | 🔄 Обновить=MPT"}
        << "Выберите раздел" + stamp;
    QTest::newRow("relays: the hidden one left out")
        << int(Item::RelayGrid) << QStringList{"🟡1=MRT1 | ⚪3=MRT3", back + " | 🔄 Обновить=MRT"}
        << "Выберите реле" + stamp;
}

void tst_BotViews::grids()
{
    QFETCH(int, item);
    QFETCH(QStringList, rows);
    QFETCH(QString, text);
    const SmallPanel panel;
    const BotView view = panel.view(Item(item));
    QCOMPARE(rowTexts(view.rows), rows);
    QCOMPARE(view.text, text);
}

void tst_BotViews::lists_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<QStringList>("rows");
    // A list line reads number, description and state in brackets; zone 4 has no state set and
    // shows empty brackets.
    QTest::newRow("zones") << int(Item::ZoneList)
                           << QStringList{"🟢1 Вход (Взят)=MZL1",
                                          "2  (Внимание! Опасность пожара)=MZL2",
                                          "🔥3  (Пожар)=MZL3", "4 Котёл ()=MZL4"};
    QTest::newRow("partitions") << int(Item::PartList)
                                << QStringList{"🔥1 Офис (Пожар)=MPL1", "2  ()=MPL2"};
    QTest::newRow("relays") << int(Item::RelayList)
                            << QStringList{"🟡1 Сирена (включено)=MRL1",
                                           "⚪3  (выключено)=MRL3", back + " | 🔄 Обновить=MRL"};
    // Only zones 2 and 3 are in states that count as alarms; zone 1, which is taken, and zone 7
    // stay out.
    QTest::newRow("alarms: zones whose state is an alarm")
        << int(Item::Alarms)
        << QStringList{"2  (Внимание! Опасность пожара)=MZA2", "🔥3  (Пожар)=MZA3",
                       back + " | 🔄 Обновить=MZA"};
}

// The first rows of each list, one object to a row.
void tst_BotViews::lists()
{
    QFETCH(int, item);
    QFETCH(QStringList, rows);
    const SmallPanel panel;
    const QStringList shown = rowTexts(panel.view(Item(item)).rows);
    // Only the first rows.size() rows are compared, so later objects and the closing row go
    // unchecked where the expectation omits them.
    QCOMPARE(shown.mid(0, rows.size()), rows);
}

void tst_BotViews::alarmsWithoutAlarm()
{
    SmallPanel panel;
    // Setting both alarm zones to the taken state empties the list. The view still answers with
    // its title and the back row, not with nothing.
    panel.state.setShState(2, 24, &panel.config);
    panel.state.setShState(3, 24, &panel.config);
    const BotView view = panel.view(Item::Alarms);
    QCOMPARE(rowTexts(view.rows), QStringList{back + " | 🔄 Обновить=MZA"});
    QCOMPARE(view.text, "Выберите зону" + stamp);
}

// Values without age while fresh, with the time they arrived once older
// than a minute; a measuring zone without a value still has its line.
void tst_BotViews::adcValues()
{
    SmallPanel panel;
    // The raw value shows divided by 256: 0x1900 = 6400 reads as 25.
    panel.state.setOneADC(4, 0x1900);
    panel.state.setOneCounter(5, 1234);
    const QDateTime updated = panel.state.shLastUpdate(4);
    const QString age =
        QStringLiteral(" [%1]").arg(QLocale::c().toString(updated, QStringLiteral("hh:mm:ss")));

    // Thirty seconds after the update the value counts as fresh and shows no time; at 120 seconds
    // it gains the time it arrived.
    panel.viewTime = updated.addSecs(30);
    const QString header =
        "Зоны АЦП [" + QLocale::c().toString(panel.viewTime, "dd.MM.yyyy, hh:mm:ss") + "]";
    BotView view = panel.view(Item::AdcValues);
    // Zones print as three digits with value and name after. Zone 6 measures but has no value, so
    // both fields stay empty.
    QCOMPARE(view.text, header + "\n[004]: 25, Котёл\n[005]: 1234, \n[006]: , ");
    QCOMPARE(rowTexts(view.rows), QStringList{back + " | 🔄 Обновить=MDL"});

    panel.viewTime = updated.addSecs(120);
    view = panel.view(Item::AdcValues);
    QVERIFY2(
        view.text.endsWith("\n[004]: 25" + age + ", Котёл\n[005]: 1234" + age + ", \n[006]: , "),
        qPrintable(view.text));

    // Once every measuring zone is hidden, the list gives way to a line saying there are no
    // values.
    panel.settings.hiddenZones[chat] += {4, 5, 6};
    view = panel.view(Item::AdcValues);
    QVERIFY(view.text.endsWith("]\nНет значений АЦП"));
}

// Named cameras of the chat's set, by name; cameras of one name lead to the
// lowest of them.
void tst_BotViews::cameras()
{
    SmallPanel panel;
    // Camera 4 is not in the chat's set and camera 6 has no name, so neither shows. The rest sort
    // by name, and cameras 1 and 3, which share a name, both point at 1.
    panel.cameras.names = {{1, "Ворота"}, {2, "Двор"}, {3, "Ворота"},
                           {4, "Крыша"},  {5, "Арка"}, {6, QString()}};
    panel.settings.cameras.insert(chat, {6, 5, 3, 2, 1});
    // Unlike the lists, the camera view ends with back alone and no refresh button.
    const BotView view = panel.view(Item::Cameras);
    QCOMPARE(rowTexts(view.rows),
             (QStringList{"Арка=MVC5", "Ворота=MVC1", "Ворота=MVC1", "Двор=MVC2", back}));
    QCOMPARE(view.text, "Видеокамеры" + stamp);
}

void tst_BotViews::cards_data()
{
    QTest::addColumn<int>("list");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("numberText");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("text");
    // The number text goes into every command as it came, "001", while the number picks zone 1.
    // Back leads to the list the card was opened from, and refresh repeats the card.
    QTest::newRow("zone, its number as it came")
        << int(Item::ZoneList) << 1 << "001"
        << QStringList{"🟢 Взять=ZARM001 | 🔵 Снять=ZDISARM001",
                       "✅ Вкл. контроль=ZON001 | ❌ Выкл. контроль=ZOFF001",
                       "⬅️ Назад=MZL | 🔄 Обновить=MZL001"}
        << "Управление зоной" + stamp + "\n🟢 Зона 001, Вход (Взят)" +
               "\n🔥 Входит в раздел 1, Офис (Пожар)";
    // Zone 9 may not be controlled, so its card has only the back row; its blank marks leave a
    // leading space on its lines.
    QTest::newRow("zone without control")
        << int(Item::ZoneGrid) << 9 << "9"
        << QStringList{"⬅️ Назад=MZT | 🔄 Обновить=MZT9"}
        << "Управление зоной" + stamp + "\n Зона 9,  ()\n Входит в раздел 4,  ()";
    // A hidden zone gets no card even when asked for by number.
    QTest::newRow("hidden zone") << int(Item::ZoneGrid) << 8 << "8" << QStringList() << QString();
    // Number 1 with text "257" opens partition 1 but names it 257 in its text and commands; the
    // card lists the partition's zones after the partition line.
    QTest::newRow("partition")
        << int(Item::PartGrid) << 1 << "257"
        << QStringList{"🟢 Взять=PARM257 | 🔵 Снять=PDISARM257",
                       "⬅️ Назад=MPT | 🔄 Обновить=MPT257"}
        << "Управление разделом" + stamp + "\n🔥 Раздел 257, Офис (Пожар)" +
               "\n🟢 Зона 1, Вход (Взят)" +
               "\n Зона 2,  (Внимание! Опасность пожара)" + "\n🔥 Зона 3,  (Пожар)";
    QTest::newRow("partition with a zone without control")
        << int(Item::PartList) << 4 << "4"
        << QStringList{"⬅️ Назад=MPL | 🔄 Обновить=MPL4"}
        << "Управление разделом" + stamp + "\n Раздел 4,  ()\n Зона 9,  ()";
    // Partition 3 holds the hidden zone 8, so the chat gets no card for it; partition 6 is not on
    // the panel at all.
    QTest::newRow("partition with a hidden zone")
        << int(Item::PartList) << 3 << "3" << QStringList() << QString();
    QTest::newRow("partition without zones")
        << int(Item::PartList) << 6 << "6" << QStringList() << QString();
    // The state in the relay line follows the on bit set in the constructor.
    QTest::newRow("relay")
        << int(Item::RelayGrid) << 1 << "1"
        << QStringList{"🟡 Включить=RLON1 | ⚪ Выключить=RLOFF1",
                       "⬅️ Назад=MRT | 🔄 Обновить=MRT1"}
        << "Управление реле" + stamp + "\nРеле 1, Сирена (🟡Включено)";
    QTest::newRow("relay off")
        << int(Item::RelayList) << 3 << "3"
        << QStringList{"🟡 Включить=RLON3 | ⚪ Выключить=RLOFF3",
                       "⬅️ Назад=MRL | 🔄 Обновить=MRL3"}
        << "Управление реле" + stamp + "\nРеле 3,  (⚪Выключено)";
    QTest::newRow("hidden relay") << int(Item::RelayList) << 2 << "2" << QStringList() << QString();
}

void tst_BotViews::cards()
{
    QFETCH(int, list);
    QFETCH(int, number);
    QFETCH(QString, numberText);
    QFETCH(QStringList, rows);
    QFETCH(QString, text);
    const SmallPanel panel;
    const std::optional<BotView> card = panel.card(Item(list), quint16(number), numberText);
    // An empty rows expectation stands for no card; the rest is compared only when a card came.
    QCOMPARE(card.has_value(), !rows.isEmpty());
    if (!card)
        return;
    QCOMPARE(rowTexts(card->rows), rows);
    QCOMPARE(card->text, text);
}

// Chart buttons for a zone that measures; its value once it has one.
void tst_BotViews::cardOfMeasuringZone()
{
    SmallPanel panel;
    // Chart buttons carry the days as two digits before the zone: 01, 03, 05 and 07 days for zone
    // 5.
    const QString chartRow = "📈 день=ZCHART015 | 📈 3 дня=ZCHART035 | 📈 5 дней=ZCHART055 | "
                             "📈 7 дней=ZCHART075";
    std::optional<BotView> card = panel.card(Item::ZoneGrid, 5, "5");
    QVERIFY(card);
    QCOMPARE(rowTexts(card->rows).at(2), chartRow);
    // Before any counter value the card ends at its partition line.
    QVERIFY(card->text.endsWith("Входит в раздел 2,  ()"));

    panel.state.setOneCounter(5, 1234);
    // Five seconds after the update the value counts as fresh, so no time follows it.
    panel.viewTime = panel.state.shLastUpdate(5).addSecs(5);
    card = panel.card(Item::ZoneGrid, 5, "5");
    QVERIFY(card->text.endsWith("Входит в раздел 2,  ()\n📈 Счетчик: 1234"));
    // 0x0C80 = 3200, and 3200 / 256 = 12.5, printed with three decimals on the ADC line.
    panel.state.setOneADC(4, 0x0C80);
    card = panel.card(Item::ZoneGrid, 4, "4");
    QVERIFY(card->text.endsWith("\n📈 АЦП: 12.500"));
}

void tst_BotViews::largePanelPages_data()
{
    QTest::addColumn<int>("item");
    QTest::addColumn<int>("objects");
    QTest::addColumn<int>("pages");
    // Zone 1 is hidden, so 511 zones show. With eight zones to a partition, partition 1 holds zone
    // 1 and is left out, leaving 63. Relay 255 is hidden, leaving 254, and all 255 cameras show.
    QTest::newRow("zone grid") << int(Item::ZoneGrid) << 511 << 7;
    QTest::newRow("zone list") << int(Item::ZoneList) << 511 << 13;
    QTest::newRow("alarms") << int(Item::Alarms) << 511 << 13;
    QTest::newRow("partition grid") << int(Item::PartGrid) << 63 << 1;
    QTest::newRow("partition list") << int(Item::PartList) << 63 << 2;
    QTest::newRow("relay grid") << int(Item::RelayGrid) << 254 << 4;
    QTest::newRow("relay list") << int(Item::RelayList) << 254 << 7;
    QTest::newRow("ADC values") << int(Item::AdcValues) << 511 << 18;
    QTest::newRow("cameras") << int(Item::Cameras) << 255 << 7;
}

// Every page of every view of a full panel: at most 100 buttons, data of at
// most 64 bytes that reads as what it was made for, a text that fits one
// message; the pages together show each object the chat sees once, and
// the buttons to the pages beside lead there.
void tst_BotViews::largePanelPages()
{
    QFETCH(int, item);
    QFETCH(int, objects);
    QFETCH(int, pages);
    PanelImageBuilder image = PanelImageBuilder::fullPanel();
    // Each zone is set to a measuring kind and placed eight to a partition: zone z goes in
    // partition 1 + (z - 1) / 8, so zone 512 lands in partition 64.
    for (quint16 zone = 1; zone <= 512; ++zone)
        image.zone(zone, quint8(1 + (zone - 1) / 8), 6);
    SmallPanel panel;
    panel.config = image.config();
    // Forty-character descriptions make every line long, so the text limit, not only the button
    // count, has to force pages.
    QVector<QString> zones(512, QString(40, QChar(0x0416)));
    panel.config.setDescriptions(zones, QVector<QString>(255), QVector<QString>(64),
                                 QVector<QString>(64));
    for (quint16 zone = 1; zone <= 512; ++zone) {
        // Each zone gets the fire state of the small panel's zone 3 and a value, so the alarm list
        // and the ADC list each hold all 511 visible zones.
        panel.state.setShState(zone, 37, &panel.config);
        panel.state.setOneADC(zone, qint16(0x0C80));
    }
    panel.settings.hiddenZones[chat] = {1};
    panel.settings.hiddenRelays[chat] = {255};
    for (int camera = 1; camera <= 255; ++camera)
        panel.cameras.names.insert(quint8(camera), QStringLiteral("Камера %1").arg(camera, 3));
    QSet<quint8> all;
    for (int camera = 1; camera <= 255; ++camera)
        all.insert(quint8(camera));
    panel.settings.cameras.insert(chat, all);

    QStringList shown;
    int page = 1;
    // Pages are walked from 1 while a button leads to the next one, so page ends as the number of
    // the last page visited.
    for (;; ++page) {
        const BotView view = panel.view(Item(item), page);
        int buttons = 0;
        QString next;
        for (const auto &row : view.rows) {
            for (const auto &button : row) {
                ++buttons;
                // maxDataBytes is measured in UTF-8 bytes, the unit the Bot API limits.
                QVERIFY2(button.second.toUtf8().size() <= BotCallback::maxDataBytes,
                         qPrintable(button.second));
                const BotCallback parsed = BotCallback::parse(button.second);
                QVERIFY2(parsed.action != BotCallback::Action::None, qPrintable(button.second));
                // A View button to page + 1 is the way forward. Other View buttons and the main
                // menu are navigation, and every remaining button stands for one object.
                if (parsed.action == BotCallback::Action::View && parsed.page == page + 1)
                    next = button.second;
                else if (parsed.action != BotCallback::Action::View &&
                         parsed.action != BotCallback::Action::MainMenu)
                    shown << button.second;
            }
        }
        QVERIFY2(buttons <= 100, qPrintable(QString::number(buttons)));
        QVERIFY(view.text.size() <= BotWording::maxText);
        // The ADC view carries its objects in its text rather than in buttons. Each line with a
        // bracket counts as one, except the first, which is the header.
        if (Item(item) == Item::AdcValues)
            shown << view.text.split('\n').filter("[").mid(1);
        if (next.isEmpty())
            break;
        // The forward button must carry exactly the data pageData builds for that page.
        QCOMPARE(next, BotCallback::pageData(Item(item), page + 1));
    }
    QCOMPARE(page, pages);
    QCOMPARE(shown.size(), objects);
    // Putting the data into a set catches an object shown on two pages.
    QCOMPARE(QSet<QString>(shown.begin(), shown.end()).size(), shown.size());
    // A page beyond the last shows the last.
    QCOMPARE(panel.view(Item(item), 60000).text, panel.view(Item(item), pages).text);
    // A card leads back to the page that holds its object.
    if (Item(item) == Item::ZoneGrid)
        QCOMPARE(panel.card(Item::ZoneGrid, 400, "400")->rows.last().first().second,
                 QStringLiteral("MZTP5"));
}

// A partition card naming 512 zones with long descriptions is cut to one
// message, at a line, saying that there is more.
void tst_BotViews::longTextsCut()
{
    SmallPanel panel;
    PanelImageBuilder image;
    // All 512 zones go into partition 1, the only partition, so its card names every one.
    for (quint16 zone = 1; zone <= 512; ++zone)
        image.zone(zone, 1, 4);
    panel.config = image.part(1).config();
    panel.config.setDescriptions(QVector<QString>(512, QString(30, 'z')), QVector<QString>(255),
                                 QVector<QString>(64), QVector<QString>(64));
    // Zone 8 is hidden in the small panel, and a partition with a hidden zone gets no card, so the
    // hidden set is cleared first.
    panel.settings.hiddenZones.clear();
    const std::optional<BotView> card = panel.card(Item::PartGrid, 1, "1");
    QVERIFY(card);
    QVERIFY(card->text.size() <= BotWording::maxText);
    QVERIFY(card->text.endsWith("\n…"));
    // The cut keeps whole lines: zone 4's line is there complete, with its 30 letters and its
    // empty state.
    QVERIFY(card->text.contains("\n Зона 4, " + QString(30, 'z') + " ()\n"));
}

QTEST_GUILESS_MAIN(tst_BotViews)
#include "tst_botviews.moc"
