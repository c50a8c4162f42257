// What the bot reads from its chats: text commands, the callback data of
// its inline buttons (outside input: numbers beyond the panel's own
// numbering read as nothing), the main menu a chat's menu-hide bits leave,
// and the cleaning of a chat's text before it is journalled.
#include "notify/bot/BotCallback.h"
#include "notify/bot/BotCommand.h"
#include "notify/bot/BotJournal.h"
#include "notify/bot/TelegramMainMenu.h"

#include <QtTest>

namespace {

using Kind = BotCommand::Kind;
using Action = BotCallback::Action;
using Item = TelegramMenuItem;

// "action view page number numberText code on hours", the fields that
// matter for the action.
QString describe(const BotCallback &callback)
{
    // Each action prints only the fields that matter to it, so a row fails only when one of those
    // differs. A value outside the listed cases falls out of the switch to the empty string at the
    // end.
    switch (callback.action) {
    case Action::None:
        return QStringLiteral("none");
    case Action::MainMenu:
        return QStringLiteral("main");
    case Action::View:
        // The view prints as its enum value and the page with a p before it: "MZTP3" gives "view 0
        // p3", and a plain "MZT" gives page 1.
        return QStringLiteral("view %1 p%2").arg(int(callback.view)).arg(callback.page);
    case Action::Card:
        // The number text goes in quotes beside the number, so leading zeros that the parser keeps
        // stay visible: "MZL007" gives "card 3 7 '007'".
        return QStringLiteral("card %1 %2 '%3'")
            .arg(int(callback.view))
            .arg(callback.number)
            .arg(callback.numberText);
    case Action::ZoneCommand:
        return QStringLiteral("zone %1 code %2").arg(callback.number).arg(callback.code);
    case Action::PartCommand:
        return QStringLiteral("part %1 code %2").arg(callback.number).arg(callback.code);
    case Action::RelayCommand:
        return QStringLiteral("relay %1 %2").arg(callback.number).arg(callback.on ? "on" : "off");
    case Action::Chart:
        // Hours come from the days in the data, 24 to a day: "ZCHART0712" reads 07 days for zone
        // 12 and prints "chart 12 168h".
        return QStringLiteral("chart %1 %2h").arg(callback.number).arg(callback.hours);
    case Action::Snapshot:
        return QStringLiteral("camera %1").arg(callback.number);
    }
    // Reached only for an action value that none of the cases names.
    return QString();
}

// Keeps only each button's callback data, joined by spaces into one string per row, so a layout is
// compared without its labels.
QStringList codesOf(const TelegramBot::ButtonRows &rows)
{
    QStringList codes;
    for (const auto &row : rows) {
        QStringList line;
        for (const auto &button : row)
            line << button.second;
        codes << line.join(' ');
    }
    return codes;
}

} // namespace

class tst_BotInput : public QObject {
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void callbacks_data();
    void callbacks();
    void mainMenu_data();
    void mainMenu();
    void journalText_data();
    void journalText();
};

// The rows pin the rules. The word after the slash matches in any case and may run on ("/stopnow"
// is stop). A number may have blanks before and after it. Anything else after the slash reads as
// nothing.
void tst_BotInput::commands_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("count");
    QTest::newRow("help") << "/help" << int(Kind::Help) << 0;
    QTest::newRow("help in capitals, more words") << "/HELP me" << int(Kind::Help) << 0;
    QTest::newRow("help mixed case") << "/Help" << int(Kind::Help) << 0;
    QTest::newRow("start in capitals") << "/START" << int(Kind::Start) << 0;
    QTest::newRow("menu") << "/menu" << int(Kind::Menu) << 0;
    QTest::newRow("stop and letters") << "/stopnow" << int(Kind::Stop) << 0;
    QTest::newRow("number") << "/10" << int(Kind::Count) << 10;
    QTest::newRow("space before number") << "/ 15" << int(Kind::Count) << 15;
    QTest::newRow("blanks around number") << "/\t7 \n" << int(Kind::Count) << 7;
    // Counts above 50 are cut to 50 as long as they fit 16 bits: "/100" and "/65535" both give 50,
    // while "/70000" below reads as nothing.
    QTest::newRow("above the list's size") << "/100" << int(Kind::Count) << 50;
    QTest::newRow("largest number") << "/65535" << int(Kind::Count) << 50;
    // Zero and a minus sign both read as nothing rather than as a count of 0.
    QTest::newRow("zero") << "/0" << int(Kind::None) << 0;
    QTest::newRow("negative") << "/-5" << int(Kind::None) << 0;
    QTest::newRow("letters") << "/abc" << int(Kind::None) << 0;
    QTest::newRow("beyond 16 bits") << "/70000" << int(Kind::None) << 0;
    // A number with a bot's name after it reads as nothing, though words after a named command
    // ("/HELP me") still leave it a help.
    QTest::newRow("number for a bot in a group") << "/10@test_bot" << int(Kind::None) << 0;
    QTest::newRow("slash alone") << "/" << int(Kind::None) << 0;
    QTest::newRow("no slash") << "hello" << int(Kind::None) << 0;
    // The slash must open the text; a command later in it reads as nothing.
    QTest::newRow("command later in the text") << "say /help" << int(Kind::None) << 0;
    QTest::newRow("empty") << "" << int(Kind::None) << 0;
}

void tst_BotInput::commands()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(int, count);
    const BotCommand command = BotCommand::parse(text);
    // The count is compared for every kind, so kinds other than Count must leave it at 0.
    QCOMPARE(int(command.kind), kind);
    QCOMPARE(int(command.count), count);
}

void tst_BotInput::callbacks_data()
{
    // Each row sends data as a button would and compares the parse through describe. The view
    // numbers in the expectations are the enum values the prefixes map to: MZT 0, MPT 1, MRT 2,
    // MZL 3, MRL 5, MZA 6, MDL 7 and MVC 8.
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("expected");
    QTest::newRow("main menu") << "MM"
                               << "main";
    QTest::newRow("main menu and more") << "MMX"
                                        << "none";
    QTest::newRow("zone grid") << "MZT"
                               << "view 0 p1";
    QTest::newRow("alarms") << "MZA"
                            << "view 6 p1";
    QTest::newRow("ADC values") << "MDL"
                                << "view 7 p1";
    QTest::newRow("cameras") << "MVC"
                             << "view 8 p1";
    QTest::newRow("page of a grid") << "MZTP3"
                                    << "view 0 p3";
    QTest::newRow("page of the cameras") << "MVCP2"
                                         << "view 8 p2";
    // Pages count from 1; page 0 reads as nothing rather than as the first page.
    QTest::newRow("page 0") << "MZTP0"
                            << "none";
    QTest::newRow("zone card") << "MZT7"
                               << "card 0 7 '7'";
    // Leading zeros stay in the number text while the number is 7, so a card can answer with the
    // data as it came.
    QTest::newRow("leading zeros kept") << "MZL007"
                                        << "card 3 7 '007'";
    QTest::newRow("card from alarms") << "MZA12"
                                      << "card 6 12 '12'";
    // With 57 zeros before the 7 the text is not kept as sent and comes back as the plain "7",
    // while the number still reads.
    QTest::newRow("too many zeros to repeat") << "MZL" + QString(57, '0') + "7"
                                              << "card 3 7 '7'";
    QTest::newRow("zone 0") << "MZT0"
                            << "none";
    QTest::newRow("zone letters") << "MZTx"
                                  << "none";
    // Zones are not cut to a byte: 513 lies beyond the 512 zones and reads as nothing, as does
    // 60000.
    QTest::newRow("zone beyond the panel") << "MZT513"
                                           << "none";
    QTest::newRow("zone far beyond") << "MZT60000"
                                     << "none";
    // Partitions are read by their low byte, 257 & 0xFF = 1, and must then lie in 1 to 64. "MPL65"
    // falls outside, while the text '257' is kept as it came.
    QTest::newRow("partition by its low byte") << "MPT257"
                                               << "card 1 1 '257'";
    QTest::newRow("partition beyond the panel") << "MPL65"
                                                << "none";
    // 256 & 0xFF is 0, which names no partition; the same holds for relays and for "PARM256"
    // below.
    QTest::newRow("partition low byte 0") << "MPT256"
                                          << "none";
    QTest::newRow("relay 255") << "MRL255"
                               << "card 5 255 '255'";
    // Relays take the low byte too: 513 = 2 × 256 + 1 gives relay 1, and 255 is the highest that
    // reads.
    QTest::newRow("relay by its low byte") << "MRT513"
                                           << "card 2 1 '513'";
    QTest::newRow("relay low byte 0") << "MRT256"
                                      << "none";
    // The ADC list is a view only; a number after MDL reads as nothing rather than as a card.
    QTest::newRow("ADC list has no cards") << "MDL5"
                                           << "none";
    QTest::newRow("arm zone") << "ZARM7"
                              << "zone 7 code 24";
    // Each command word gives its own code, with arm and disarm the same for zones and partitions.
    // The number drops its leading zeros: "ZOFF007" is zone 7.
    QTest::newRow("disarm zone") << "ZDISARM7"
                                 << "zone 7 code 109";
    QTest::newRow("monitoring on") << "ZON7"
                                   << "zone 7 code 111";
    QTest::newRow("monitoring off") << "ZOFF007"
                                    << "zone 7 code 112";
    // Zone commands follow the card's rule, so 513 reads as nothing here too.
    QTest::newRow("arm zone beyond the panel") << "ZARM513"
                                               << "none";
    QTest::newRow("arm partition") << "PARM1"
                                   << "part 1 code 24";
    // 300 - 256 = 44: the partition command uses the low byte like the card.
    QTest::newRow("disarm partition 300 is 44") << "PDISARM300"
                                                << "part 44 code 109";
    QTest::newRow("arm partition low byte 0") << "PARM256"
                                              << "none";
    QTest::newRow("relay on") << "RLON3"
                              << "relay 3 on";
    QTest::newRow("relay off") << "RLOFF3"
                               << "relay 3 off";
    QTest::newRow("relay 256") << "RLON256"
                               << "none";
    // The first two digits are days and the rest the zone: 07 days × 24 = 168 hours for zone 12.
    // 00 days, no zone after the days, or zone 60000 each read as nothing.
    QTest::newRow("chart of seven days") << "ZCHART0712"
                                         << "chart 12 168h";
    QTest::newRow("chart of one day") << "ZCHART015"
                                      << "chart 5 24h";
    QTest::newRow("chart of no days") << "ZCHART0012"
                                      << "none";
    QTest::newRow("chart without zone") << "ZCHART07"
                                        << "none";
    QTest::newRow("chart beyond the panel") << "ZCHART0760000"
                                            << "none";
    QTest::newRow("snapshot") << "MVC5"
                              << "camera 5";
    // Cameras also go by the low byte: 261 - 256 = 5; camera 0 names none.
    QTest::newRow("snapshot by the low byte") << "MVC261"
                                              << "camera 5";
    QTest::newRow("snapshot of camera 0") << "MVC0"
                                          << "none";
    // Prefixes are matched in capitals only.
    QTest::newRow("lower case") << "mzt"
                                << "none";
    QTest::newRow("unknown") << "XYZ"
                             << "none";
    QTest::newRow("empty") << ""
                           << "none";
}

void tst_BotInput::callbacks()
{
    QFETCH(QString, data);
    QFETCH(QString, expected);
    QCOMPARE(describe(BotCallback::parse(data)), expected);
}

void tst_BotInput::mainMenu_data()
{
    // Bit i of hideBits hides the i-th item in the order MZT MPT MRT MZL MPL MRL MZA MDL MVC, and
    // what is left is laid out three to a row. 0x004 hides MRT and the rest move up; 0x0FF leaves
    // only MVC, 0x1FF hides all nine, and bits from 0x200 up change nothing.
    QTest::addColumn<uint>("hideBits");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("nothing hidden")
        << 0u << QStringList{"MZT MPT MRT", "MZL MPL MRL", "MZA MDL MVC"};
    QTest::newRow("relays hidden")
        << 0x004u << QStringList{"MZT MPT MZL", "MPL MRL MZA", "MDL MVC"};
    QTest::newRow("all but cameras hidden") << 0x0FFu << QStringList{"MVC"};
    QTest::newRow("everything hidden") << 0x1FFu << QStringList();
    QTest::newRow("bits beyond the items")
        << 0xFFFFFE00u << QStringList{"MZT MPT MRT", "MZL MPL MRL", "MZA MDL MVC"};
}

void tst_BotInput::mainMenu()
{
    QFETCH(uint, hideBits);
    QFETCH(QStringList, rows);
    // The title follows from the menu alone: an empty menu gets the text saying the menu is turned
    // off in the bot's configurator.
    const TelegramBot::ButtonRows menu = TelegramMainMenu::tlgMainMenu(hideBits);
    QCOMPARE(codesOf(menu), rows);
    QCOMPARE(TelegramMainMenu::title(menu),
             rows.isEmpty() ? QStringLiteral("Меню отключено в конфигураторе бота")
                            : QStringLiteral("Выберите действие"));
    // Labels are checked only on the full menu, where the first and last buttons are known: zones
    // first, cameras last.
    if (hideBits == 0) {
        QCOMPARE(menu.first().first().first, QStringLiteral("Зоны"));
        QCOMPARE(menu.last().last().first, QStringLiteral("Видеокамеры"));
    }
}

void tst_BotInput::journalText_data()
{
    // Line breaks and control characters each become one space rather than being dropped: "\n" and
    // "\r" in the second row, ESC, NUL and U+0085 in the third, and the line and paragraph
    // separators in the fourth. The joiners inside the family emoji stay, and "%1" passes as plain
    // text.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("cleaned");
    QTest::newRow("plain") << QStringLiteral("/help 🔥 %1") << QStringLiteral("/help 🔥 %1");
    QTest::newRow("line breaks") << "/10\n[01.01.25, 00:00:00] [1] /stop\r"
                                 << "/10 [01.01.25, 00:00:00] [1] /stop ";
    QTest::newRow("controls") << QString("a\x1b[2Jb") + QChar(0) + QChar(0x85) + "c"
                              << "a [2Jb  c";
    QTest::newRow("unicode separators") << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) + "c"
                                        << "a b c";
    QTest::newRow("joined emoji stay whole")
        << QStringLiteral("👨‍👩‍👧") << QStringLiteral("👨‍👩‍👧");
}

void tst_BotInput::journalText()
{
    QFETCH(QString, text);
    QFETCH(QString, cleaned);
    QCOMPARE(BotJournal::cleaned(text), cleaned);
}

QTEST_GUILESS_MAIN(tst_BotInput)
#include "tst_botinput.moc"
