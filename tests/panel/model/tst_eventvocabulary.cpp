/*
 * Checks the event-code look-ups against fixed expectations over all 256 codes. A SHA-256 digest
 * of one text row per listed code catches any change in the table, and the other tests say where
 * it lies: unlisted codes, the priority ladder, the alarm list, the fallback from state text to
 * event text, selected codes, and group and own emojis. concurrentLookups first computes reference
 * answers on one thread, then has eight threads repeat every look-up and compare.
 */
#include "panel/model/EventVocabulary.h"

#include <QCryptographicHash>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace EventVocabulary;

namespace {

// Every code from 0 to 255 for which isListed is true, in ascending order.
QList<int> listedCodes()
{
    QList<int> codes;
    for (int code = 0; code < 256; ++code)
        if (isListed(EventCode(code)))
            codes << code;
    return codes;
}

// One line per listed code: code|event|state|group|priority|emoji|alarm.
QByteArray tableRows()
{
    QByteArray rows;
    for (int code : listedCodes()) {
        const EventCode c = EventCode(code);
        // The two-argument arg fills %2 and %3 at once, and each later arg fills the lowest marker
        // left, so the fields keep the order given above; rows are UTF-8 and newline-terminated.
        rows += QStringLiteral("%1|%2|%3|%4|%5|%6|%7\n")
                    .arg(code)
                    .arg(eventText(c), stateText(c))
                    .arg(convertStateToGroup(c))
                    .arg(convertStateToPriority(c))
                    .arg(ownEmoji(c))
                    .arg(isAlarmCode(c) ? 1 : 0)
                    .toUtf8();
    }
    return rows;
}

// U+FE0F is the Unicode variation selector that asks for emoji presentation.
bool endsWithVariationSelector(const QString &text)
{
    return !text.isEmpty() && text.back() == QChar(0xFE0F);
}

// Everything a look-up returns for one code, to compare across threads.
struct CodeAnswers {
    QString event, state, shown, groupIcon, icon;
    EventGroup group = 0;
    quint8 priority = 0;
    bool alarm = false;

    // Brace initialisation follows field order: shown is convertStateToString, groupIcon is
    // groupEmoji and icon is ownEmoji.
    static CodeAnswers of(EventCode code)
    {
        return {eventText(code),
                stateText(code),
                convertStateToString(code),
                groupEmoji(code),
                ownEmoji(code),
                convertStateToGroup(code),
                convertStateToPriority(code),
                isAlarmCode(code)};
    }
    bool operator==(const CodeAnswers &o) const
    {
        return event == o.event && state == o.state && shown == o.shown &&
               groupIcon == o.groupIcon && icon == o.icon && group == o.group &&
               priority == o.priority && alarm == o.alarm;
    }
};

} // namespace

class TestEventVocabulary : public QObject {
    Q_OBJECT

private slots:
    void wholeTableDigest();
    void unlistedCodes();
    void priorities();
    void alarmCodeList();
    void stateTexts();
    void spotChecks_data();
    void spotChecks();
    void groupEmojis_data();
    void groupEmojis();
    void ownEmojis();
    void concurrentLookups();
};

// The digest was taken from the reference table when it was entered, so any
// slip in a text, a letter ё, a group, a priority, an emoji or an alarm flag
// of any code shows here; the other tests say where.
void TestEventVocabulary::wholeTableDigest()
{
    // 184 listed codes; adding or removing a code fails here, before the digest is checked.
    QCOMPARE(listedCodes().size(), 184);
    QCOMPARE(QCryptographicHash::hash(tableRows(), QCryptographicHash::Sha256).toHex(),
             QByteArray("4add0021711b6c87e8dfa5d4b24daef5f23b3a9ec11463267bbef2590df7e0eb"));
}

void TestEventVocabulary::unlistedCodes()
{
    // Code 0 is unlisted, so it must also obey the rules below.
    QVERIFY(!isListed(0));
    for (int code = 0; code < 256; ++code) {
        const EventCode c = EventCode(code);
        if (isListed(c))
            continue;
        QCOMPARE(convertStateToGroup(c), EventGroup(0));
        QCOMPARE(convertStateToPriority(c), quint8(0));
        QVERIFY(stateText(c).isEmpty());
        QVERIFY(ownEmoji(c).isNull());
        QVERIFY(!isAlarmCode(c));
        // Unlisted codes still get a group emoji, the question mark, while their own emoji is
        // null.
        QCOMPARE(groupEmoji(c), QStringLiteral("❓"));
    }
}

void TestEventVocabulary::priorities()
{
    QMap<int, QList<int>> codesByPriority;
    for (int code : listedCodes())
        codesByPriority[convertStateToPriority(EventCode(code))] << code;

    // Priorities 1 to 94 each belong to exactly one code.
    for (int priority = 1; priority <= 94; ++priority)
        QCOMPARE(codesByPriority.value(priority).size(), 1);
    QCOMPARE(codesByPriority.value(252), QList<int>{112});
    QCOMPARE(codesByPriority.value(253), QList<int>{114});
    // The other 88 codes (184 minus 94 minus codes 112 and 114) share 254, which makes 97 distinct
    // priorities in all, none of them 0.
    QCOMPARE(codesByPriority.value(254).size(), 184 - 94 - 2);
    QCOMPARE(codesByPriority.size(), 94 + 3);
    QCOMPARE(codesByPriority.value(1), QList<int>{144});
    QVERIFY(!codesByPriority.contains(0));
}

void TestEventVocabulary::alarmCodeList()
{
    const std::vector<int> expected{3,   18,  27,  33,  37,  40,  43,  44,  45,  58,
                                    79,  137, 138, 139, 141, 144, 145, 146, 147, 149,
                                    150, 159, 161, 162, 214, 229, 230, 250, 252};
    // alarmCodes must hold exactly these 29 codes in this order, and isAlarmCode must be true for
    // them and for no other code from 0 to 255.
    QVERIFY(std::equal(alarmCodes.begin(), alarmCodes.end(), expected.begin(), expected.end()));

    std::vector<int> flagged;
    for (int code = 0; code < 256; ++code)
        if (isAlarmCode(EventCode(code)))
            flagged.push_back(code);
    QCOMPARE(flagged, expected);
}

void TestEventVocabulary::stateTexts()
{
    QList<int> withState;
    for (int code : listedCodes()) {
        const EventCode c = EventCode(code);
        if (stateText(c).isEmpty()) {
            // With no state text, the shown text falls back to the event text; otherwise it is the
            // state text.
            QCOMPARE(convertStateToString(c), eventText(c));
        } else {
            withState << code;
            QCOMPARE(convertStateToString(c), stateText(c));
        }
    }
    QCOMPARE(withState, (QList<int>{1,   7,   8,   9,   10,  23,  24,  35,  36,  47,  80,  83,  91,
                                    109, 111, 112, 113, 114, 117, 119, 123, 127, 130, 131, 136, 152,
                                    158, 188, 191, 192, 193, 195, 197, 199, 201, 206, 218}));
}

void TestEventVocabulary::spotChecks_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("priority");

    // Code 0 expects empty texts, while other unlisted codes get a generated text that carries
    // their number.
    QTest::newRow("no event") << 0 << QString() << QString() << 0 << 0;
    QTest::newRow("unlisted") << 11 << QStringLiteral("Неизвестное событие 11")
                              << QStringLiteral("Неизвестное событие 11") << 0 << 0;
    QTest::newRow("unlisted high") << 240 << QStringLiteral("Неизвестное событие 240")
                                   << QStringLiteral("Неизвестное событие 240") << 0 << 0;
    QTest::newRow("armed") << 24 << QStringLiteral("Взятие ШС на охрану") << QStringLiteral("Взят")
                           << 5 << 69;
    QTest::newRow("disarmed") << 109 << QStringLiteral("Снятие ШС с охраны")
                              << QStringLiteral("Снят") << 5 << 54;
    QTest::newRow("arming") << 23 << QStringLiteral("Задержка взятия")
                            << QStringLiteral("Идёт взятие") << 5 << 56;
    QTest::newRow("fire, no state text")
        << 37 << QStringLiteral("Пожар") << QStringLiteral("Пожар") << 1 << 11;
    QTest::newRow("extinguishing")
        << 144 << QStringLiteral("Тушение") << QStringLiteral("Тушение") << 1 << 1;
    // The shown text here is the longer state text, and the priorities 252 and 253 match those in
    // the priorities test.
    QTest::newRow("input off") << 112 << QStringLiteral("Вход отключен")
                               << QStringLiteral("Отключен контроль состояния входа (ШС)") << 3
                               << 252;
    QTest::newRow("output off") << 114 << QStringLiteral("Выход отключен")
                                << QStringLiteral("Отключен контроль состояния выхода (реле)") << 3
                                << 253;
    QTest::newRow("abbreviated") << 220 << QStringLiteral("Срабатывание датчика вых. огнетуш. в-ва")
                                 << QStringLiteral("Срабатывание датчика вых. огнетуш. в-ва") << 6
                                 << 58;
    // Codes 18 and 255 fall in the shared priority 254.
    QTest::newRow("duress") << 18 << QStringLiteral("Предъявлен код принуждения")
                            << QStringLiteral("Предъявлен код принуждения") << 2 << 254;
    QTest::newRow("last code") << 255 << QStringLiteral("Отметка времени")
                               << QStringLiteral("Отметка времени") << 6 << 254;
}

void TestEventVocabulary::spotChecks()
{
    QFETCH(int, code);
    const EventCode c = EventCode(code);
    QTEST(eventText(c), "event");
    QTEST(convertStateToString(c), "shown");
    QTEST(int(convertStateToGroup(c)), "group");
    QTEST(int(convertStateToPriority(c)), "priority");
}

void TestEventVocabulary::groupEmojis_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("emoji");

    QTest::newRow("fire") << 37 << QStringLiteral("🔥");
    QTest::newRow("intrusion") << 3 << QStringLiteral("🚨");
    // The row names say whether the code's own emoji matches its group emoji.
    QTest::newRow("fault with the same own emoji") << 45 << QStringLiteral("⚠");
    QTest::newRow("control, own emoji differs") << 17 << QStringLiteral("✔");
    QTest::newRow("arming") << 24 << QStringLiteral("🔹");
    QTest::newRow("service") << 5 << QStringLiteral("⚙️");
    QTest::newRow("technological") << 9 << QStringLiteral("🚧");
    QTest::newRow("access") << 15 << QStringLiteral("🔑");
    QTest::newRow("actuators") << 130 << QStringLiteral("💡");
    QTest::newRow("access refused") << 26 << QStringLiteral("⛔");
    QTest::newRow("door broken") << 27 << QStringLiteral("🥊");
    QTest::newRow("access denied") << 29 << QStringLiteral("🚫");
    QTest::newRow("door blocked") << 33 << QStringLiteral("📛");
    QTest::newRow("unlisted") << 11 << QStringLiteral("❓");
    // Code 0 gets the question mark, like other unlisted codes.
    QTest::newRow("no event") << 0 << QStringLiteral("❓");
}

void TestEventVocabulary::groupEmojis()
{
    QFETCH(int, code);
    QTEST(groupEmoji(EventCode(code)), "emoji");
}

void TestEventVocabulary::ownEmojis()
{
    QList<int> withEmoji, withSelector;
    for (int code = 0; code < 256; ++code) {
        const QString emoji = ownEmoji(EventCode(code));
        if (emoji.isNull())
            continue;
        withEmoji << code;
        if (endsWithVariationSelector(emoji))
            withSelector << code;
    }
    // 69 codes have their own emoji, and five of them end with the selector.
    QCOMPARE(withEmoji.size(), 69);
    QCOMPARE(withSelector, (QList<int>{35, 76, 78, 83, 206}));
    QCOMPARE(ownEmoji(35), QString::fromUtf16(u"\u267B\uFE0F"));
    QCOMPARE(ownEmoji(206), QString::fromUtf16(u"\u2744\uFE0F"));
    QCOMPARE(ownEmoji(78), ownEmoji(83));
    // The group emoji of code 5 carries the selector, while the own emoji of code 45 is the bare
    // sign without one.
    QCOMPARE(groupEmoji(5), QString::fromUtf16(u"\u2699\uFE0F"));
    QCOMPARE(ownEmoji(45), QString::fromUtf16(u"\u26A0"));
    QVERIFY(ownEmoji(4).isNull());
}

// The worker thread and the OPC UA thread look codes up at the same time.
void TestEventVocabulary::concurrentLookups()
{
    // Reference answers are computed before any thread starts, so they come from a single-threaded
    // run.
    std::vector<CodeAnswers> reference;
    for (int code = 0; code < 256; ++code)
        reference.push_back(CodeAnswers::of(EventCode(code)));

    constexpr int threadCount = 8;
    constexpr int rounds = 200;
    std::atomic<bool> go{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Each thread spins until go is set, so all eight begin their look-ups together.
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            // The offsets t*37 for t from 0 to 7 are 0, 37, 74, 111, 148, 185, 222 and 259 mod 256
            // = 3, all different, so threads hit different codes at the same moment; 8 × 200 × 256
            // = 409600 look-ups in all.
            for (int round = 0; round < rounds; ++round)
                for (int i = 0; i < 256; ++i) {
                    // Each thread walks the codes from another start.
                    const int code = (i + t * 37) % 256;
                    if (!(CodeAnswers::of(EventCode(code)) == reference[code]))
                        ++mismatches;
                }
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    // Mismatches are counted atomically and checked only after every thread has joined.
    QCOMPARE(mismatches.load(), 0);
}

QTEST_APPLESS_MAIN(TestEventVocabulary)
#include "tst_eventvocabulary.moc"
