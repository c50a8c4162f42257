// The one text form of an event, in each caller's form: which pieces appear,
// in which order and with which separators, for zone, relay and panel events
// with and without names, and the time mark of an event whose time came
// flagged.
#include "notify/dispatch/EventText.h"
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "tests/support/NamedPanelConfig.h"

#include <QtTest>

#include <ctime>

namespace {

// Each value picks one EventText entry point in textOf; DateOnly and NumberOnly call eventToString
// directly with switch sets the named forms do not cover.
enum class Form { Mail, Sms, Telegram, ListLine, ShortListLine, DateOnly, NumberOnly };

// Copied into an event by makeEvent; timeFlags is OR-ed with flagRelay, so one row can set both.
struct Sample {
    quint8 code;
    bool relay;
    quint16 number;
    quint8 part;
    quint16 user;
    quint8 timeFlags;
};

// 15.06.2025 14:05:09, read in UTC.
const QDateTime eventTime(QDate(2025, 6, 15), QTime(14, 5, 9), Qt::UTC);

// Every event carries the same moment, so all expected strings share one date and time mark.
EventC2000PP makeEvent(const Sample &sample)
{
    EventC2000PP event;
    event.code = sample.code;
    event.flags = quint8((sample.relay ? EventC2000PP::flagRelay : 0) | sample.timeFlags);
    event.number = sample.number;
    event.part = sample.part;
    event.user = sample.user;
    event.time = quint32(eventTime.toSecsSinceEpoch());
    return event;
}

QString textOf(Form form, const EventC2000PP &event, const ConfigC2000PP &config)
{
    switch (form) {
    case Form::Mail:
        return EventText::mailText(event, config);
    case Form::Sms:
        return EventText::smsText(event, config);
    case Form::Telegram:
        return EventText::telegramText(event, config);
    case Form::ListLine:
        return EventText::listLine(event, config);
    case Form::ShortListLine:
        return EventText::shortListLine(event, config);
    case Form::DateOnly:
        // The rows show this switch set gives the icon and date without the time, and the next one
        // gives neither icon nor time mark.
        return EventText::eventToString(event, config, true, true, false, true);
    case Form::NumberOnly:
        return EventText::eventToString(event, config, false, false, false, true);
    }
    // Reached only for a value outside the enum.
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(Form)
Q_DECLARE_METATYPE(Sample)

class TestEventText : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void text_data();
    void text();
};

// The expected time marks assume UTC, so TZ is set and re-read by tzset before any row formats a
// time; otherwise the hour would depend on the machine's zone.
void TestEventText::initTestCase()
{
    qputenv("TZ", "UTC");
    tzset();
}

void TestEventText::text_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<Sample>("sample");
    QTest::addColumn<QString>("expected");

    // Zone 5, partition 1 and user 1 all carry names in namedPanelConfig, so every piece appears
    // and the forms differ only in icon, date, time and the zone number.
    const Sample named{44, false, 5, 1, 1, 0};
    QTest::newRow("mail, every piece")
        << Form::Mail << named
        << "🔥[15.06.2025][14:05:09] Внимание! Опасность пожара, Офис, Склад, Раздел 1, ШС 5, "
           "Иванов";
    // SMS has no icon or time mark, keeps the leading space, and drops the zone number when the
    // zone is named.
    QTest::newRow("sms, words only")
        << Form::Sms << named << " Внимание! Опасность пожара, Офис, Склад, Раздел 1, Иванов";
    QTest::newRow("telegram, no date")
        << Form::Telegram << named
        << "🔥[14:05:09] Внимание! Опасность пожара, Офис, Склад, Раздел 1, ШС 5, Иванов";
    QTest::newRow("list line with date")
        << Form::ListLine << named
        << "🔥[15.06.2025][14:05:09] Внимание! Опасность пожара, Офис, Склад, Раздел 1, ШС 5, "
           "Иванов";
    QTest::newRow("list line without date")
        << Form::ShortListLine << named
        << "🔥[14:05:09] Внимание! Опасность пожара, Офис, Склад, Раздел 1, ШС 5, Иванов";
    QTest::newRow("date without time")
        << Form::DateOnly << named
        << "🔥[15.06.2025] Внимание! Опасность пожара, Офис, Склад, Раздел 1, ШС 5, Иванов";
    QTest::newRow("number without icon or time")
        << Form::NumberOnly << named
        << " Внимание! Опасность пожара, Офис, Склад, Раздел 1, ШС 5, Иванов";

    // Zone 6 has no name: its number stands in, even in an SMS.
    const Sample unnamed{24, false, 6, 3, 0, EventC2000PP::flagTimeBit0};
    // flagTimeBit0 adds an asterisk after the icon; partition 3 shows the panel's number 12 in
    // brackets after its name.
    QTest::newRow("own emoji, time flag, panel's partition number")
        << Form::Telegram << unnamed
        << "🟢*[14:05:09] Взятие ШС на охрану, Раздел 3 (12), ШС 6";
    // With no time mark in an SMS the time flag leaves no asterisk.
    QTest::newRow("sms of an unnamed zone shows its number, no time flag")
        << Form::Sms << unnamed << " Взятие ШС на охрану, Раздел 3 (12), ШС 6";
    // flagTimeBit1 marks the time the same way as bit 0; partition 0 adds no partition piece.
    QTest::newRow("second time flag in mail")
        << Form::Mail << Sample{24, false, 6, 0, 0, EventC2000PP::flagTimeBit1}
        << "🟢*[15.06.2025][14:05:09] Взятие ШС на охрану, ШС 6";

    // A relay shows its name with its state in angle brackets, then its number.
    QTest::newRow("relay with name and state")
        << Form::Mail << Sample{137, true, 3, 1, 0, 0}
        << "💡[15.06.2025][14:05:09] Пуск выхода (реле), Сирена<Вкл.>, Рл 3";
    QTest::newRow("sms of a named relay")
        << Form::Sms << Sample{137, true, 3, 1, 0, 0} << " Пуск выхода (реле), Сирена<Вкл.>";
    // Relay 0 has no name, yet the state piece still appears on its own.
    QTest::newRow("relay event without a relay")
        << Form::Telegram << Sample{128, true, 0, 0, 0, 0}
        << "💡[14:05:09] Изменение состояния выхода (вкл./выкл. реле), <Выкл.>";

    // User 70 is shown by number after the access icon's text.
    QTest::newRow("panel event, access emoji") << Form::Telegram << Sample{26, false, 0, 0, 70, 0}
                                               << "⛔[14:05:09] Доступ отклонён, Хозорган №70";
    // An unlisted code gets the question-mark icon and its number in the text.
    QTest::newRow("unlisted code")
        << Form::Telegram << Sample{11, false, 0, 0, 0, 0} << "❓[14:05:09] Неизвестное событие 11";
    QTest::newRow("sms of a panel event")
        << Form::Sms << Sample{250, false, 0, 0, 0, 0} << " Потеряна связь с прибором";
    // Numbers beyond the panel's name nothing; they are shown as they came.
    QTest::newRow("zone, partition and user beyond the panel")
        << Form::Mail << Sample{44, false, 600, 200, 300, 0}
        << "🔥[15.06.2025][14:05:09] Внимание! Опасность пожара, Раздел 200, ШС 600, Хозорган №300";
}

void TestEventText::text()
{
    QFETCH(Form, form);
    QFETCH(Sample, sample);
    QFETCH(QString, expected);
    // Every row formats against the same named configuration.
    QCOMPARE(textOf(form, makeEvent(sample), namedPanelConfig()), expected);
}

QTEST_GUILESS_MAIN(TestEventText)
#include "tst_eventtext.moc"
