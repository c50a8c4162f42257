/*
 * Checks the EventWording functions that turn a panel event into four texts: object, partition,
 * object number and user. The data-driven case builds one event per row with makeEvent, pairs it
 * with the named fixture configuration, and compares all four texts at once. A separate case uses
 * a default-constructed configuration. The rows cover relay and zone events, named and unnamed
 * zones, partitions and users, numbers past the configured lists, and a relay number with its high
 * byte set.
 */
#include "panel/model/ConfigC2000PP.h"
#include "panel/model/EventC2000PP.h"
#include "panel/model/EventWording.h"
#include "tests/support/NamedPanelConfig.h"

#include <QtTest>

using namespace EventWording;

namespace {

// Fills only the fields the wording reads. The relay flag is the only flag that can be set, and
// everything else keeps the EventC2000PP defaults. The casts truncate: quint8(part) keeps only the
// low 8 bits of part.
EventC2000PP makeEvent(bool relay, int number, int part, int user)
{
    EventC2000PP event;
    // With relay false the flags byte stays 0, so the event is read as a zone event.
    event.flags = relay ? EventC2000PP::flagRelay : 0;
    event.number = quint16(number);
    event.part = quint8(part);
    event.user = quint16(user);
    return event;
}

} // namespace

class TestEventWording : public QObject {
    Q_OBJECT

private slots:
    void wording_data();
    void wording();
    void emptyConfiguration();
};

// Each row gives the event's relay flag, number, partition and user, then the four expected texts.
// An empty string means the function must return nothing for that row.
void TestEventWording::wording_data()
{
    QTest::addColumn<bool>("relay");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("part");
    QTest::addColumn<int>("user");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("partText");
    QTest::addColumn<QString>("objectNumber");
    QTest::addColumn<QString>("userText");

    // For a relay the part field carries its state: 1 gives the on suffix and 0 the off suffix,
    // with the relay's configured name in front. The partition text of a relay stays empty.
    QTest::newRow("relay on") << true << 3 << 1 << 0 << "Сирена<Вкл.>"
                              << ""
                              << "Рл 3"
                              << "";
    QTest::newRow("relay off") << true << 3 << 0 << 0 << "Сирена<Выкл.>"
                               << ""
                               << "Рл 3"
                               << "";
    // Relay 0 has neither a name nor an object number, so only the state suffix remains.
    QTest::newRow("relay 0") << true << 0 << 0 << 0 << "<Выкл.>"
                             << ""
                             << ""
                             << "";
    // Relay 7 has no name in the fixture, so the suffix stands alone while its number still shows.
    QTest::newRow("unnamed relay") << true << 7 << 1 << 0 << "<Вкл.>"
                                   << ""
                                   << "Рл 7"
                                   << "";
    // 0x0103 is 259, yet the expected name and "Рл 3" show that only the low byte, 3, selects the
    // relay.
    QTest::newRow("relay number high byte") << true << 0x0103 << 1 << 0 << "Сирена<Вкл.>"
                                            << ""
                                            << "Рл 3"
                                            << "";
    // For a zone the object text is the zone name, a comma, then the partition name. The partition
    // text is the partition number.
    QTest::newRow("named zone, named partition") << false << 5 << 1 << 0 << "Офис, Склад"
                                                 << "1"
                                                 << "ШС 5"
                                                 << "";
    QTest::newRow("unnamed zone, named partition") << false << 6 << 1 << 0 << "Офис"
                                                   << "1"
                                                   << "ШС 6"
                                                   << "";
    QTest::newRow("named zone, unnamed partition") << false << 5 << 2 << 0 << "Склад"
                                                   << "2"
                                                   << "ШС 5"
                                                   << "";
    // The number in parentheses comes from the configuration, which numbers partition 3
    // differently from its index.
    QTest::newRow("partition numbered otherwise") << false << 5 << 3 << 0 << "Склад"
                                                  << "3 (12)"
                                                  << "ШС 5"
                                                  << "";
    QTest::newRow("partition without number") << false << 5 << 4 << 0 << "Склад"
                                              << "4"
                                              << "ШС 5"
                                              << "";
    // Part 0 means no partition, so the partition text is empty and the object text falls back to
    // the zone name.
    QTest::newRow("no partition") << false << 5 << 0 << 0 << "Склад"
                                  << ""
                                  << "ШС 5"
                                  << "";
    // Number 0 means no zone: the object text is the partition name alone and the object number is
    // empty.
    QTest::newRow("partition only") << false << 0 << 1 << 0 << "Офис"
                                    << "1"
                                    << ""
                                    << "";
    // Zone 600 lies past the fixture's list, so there is no name, but the number still shows.
    QTest::newRow("zone beyond the list") << false << 600 << 0 << 0 << ""
                                          << ""
                                          << "ШС 600"
                                          << "";
    QTest::newRow("named user") << false << 5 << 0 << 1 << "Склад"
                                << ""
                                << "ШС 5"
                                << "Иванов";
    // A user without a name, or past the list, falls back to the fixed prefix followed by the
    // user's number.
    QTest::newRow("unnamed user") << false << 5 << 0 << 2 << "Склад"
                                  << ""
                                  << "ШС 5"
                                  << "Хозорган №2";
    QTest::newRow("user beyond the list") << false << 5 << 0 << 70 << "Склад"
                                          << ""
                                          << "ШС 5"
                                          << "Хозорган №70";
    // The user text is the same for relay events as for zone events.
    QTest::newRow("relay with user") << true << 3 << 1 << 1 << "Сирена<Вкл.>"
                                     << ""
                                     << "Рл 3"
                                     << "Иванов";
}

void TestEventWording::wording()
{
    QFETCH(bool, relay);
    QFETCH(int, number);
    QFETCH(int, part);
    QFETCH(int, user);
    // Each row gets a fresh fixture, so no row can affect the next.
    const ConfigC2000PP config = namedPanelConfig();
    const EventC2000PP event = makeEvent(relay, number, part, user);

    QTEST(eventObjectText(event, config), "object");
    QTEST(eventPartText(event, config), "partText");
    // eventObjectNumber takes no configuration, so the object number depends on the event alone.
    QTEST(eventObjectNumber(event), "objectNumber");
    QTEST(eventUserText(event, config), "userText");
}

// Before any configuration is known the panel's partition numbers are not
// either; the partition shows as its plain number.
void TestEventWording::emptyConfiguration()
{
    const ConfigC2000PP config;
    const EventC2000PP event = makeEvent(false, 5, 3, 5);
    // With no names known, the object text is empty even though zone 5 is set.
    QCOMPARE(eventObjectText(event, config), QString());
    QCOMPARE(eventPartText(event, config), QStringLiteral("3"));
    // The user text falls back to the numbered form without any configuration.
    QCOMPARE(eventUserText(event, config), QStringLiteral("Хозорган №5"));
}

// QTEST_APPLESS_MAIN runs the slots without constructing any application object.
QTEST_APPLESS_MAIN(TestEventWording)
#include "tst_eventwording.moc"
