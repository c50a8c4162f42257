// Whom an event reaches by the recipients' filters: mail and SMS recipients
// by their active flag, excluded codes and zones; chats by their groups,
// excluded codes and hidden zones and relays; the cameras snapped for a
// chat. Numbers beyond the panel's range are looked up nowhere.
#include "notify/dispatch/EventFilter.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/MailSettings.h"
#include "settings/TelegramSettings.h"

#include <QtTest>

#include <algorithm>
#include <optional>

namespace {

// The one chat id every chat and camera case sets up; each chat map in the settings is keyed by
// it.
constexpr qint64 chatId = 77001;
// Key of the addressee maps in both MailSettings and GsmSettings, so one string serves as mailbox
// and phone; any other key has no entry at all.
const QString mailbox = QStringLiteral("a@test.local");

// Extra flags are OR-ed beside flagRelay: makeEvent(44, false, 5, flagStoredBeforeLink) carries
// only that bit, makeEvent(137, true, 5) only flagRelay. Fields not set keep their defaults.
EventC2000PP makeEvent(quint8 code, bool relay, quint16 number, quint8 flags = 0)
{
    EventC2000PP event;
    event.code = code;
    event.number = number;
    event.flags = quint8((relay ? EventC2000PP::flagRelay : 0) | flags);
    return event;
}

// One recipient's filters, written the same way for mail, SMS and a chat.
struct Filters {
    bool active = true;
    QSet<quint8> codes;
    QSet<quint16> zones;
};

// Works for any record with active, excludedCodes and excludedZones maps keyed by the address;
// used for MailSettings and GsmSettings. Empty code or zone sets are left out of the maps rather
// than stored empty, so the rows without a filter exercise the path where no entry exists.
template <typename Record> Record addresseeSettings(const Filters &filters)
{
    Record settings;
    // Written every time, so Filters{} yields a recipient that is present and active.
    settings.active.insert(mailbox, filters.active);
    if (!filters.codes.isEmpty())
        settings.excludedCodes.insert(mailbox, filters.codes);
    if (!filters.zones.isEmpty())
        settings.excludedZones.insert(mailbox, filters.zones);
    return settings;
}

// A chat's filters; a null group set means no entry at all.
struct ChatFilters {
    // nullopt leaves the chat out of groups; the rows show that this passes the alarm (44) but not
    // code 24, while an empty set, being an entry, passes nothing.
    std::optional<QSet<quint8>> groups;
    QSet<quint8> codes;
    QSet<quint16> hiddenZones;
    QSet<quint8> hiddenRelays;
    QSet<quint16> noControlZones;
};

// Unlike addresseeSettings, every set but groups is inserted even when empty, so only the groups
// entry can be missing.
TelegramSettings chatSettings(const ChatFilters &filters)
{
    TelegramSettings settings;
    // The chat is listed here as well as in each map the filter reads.
    settings.chats = {chatId};
    if (filters.groups)
        settings.groups.insert(chatId, *filters.groups);
    settings.excludedCodes.insert(chatId, filters.codes);
    settings.hiddenZones.insert(chatId, filters.hiddenZones);
    settings.hiddenRelays.insert(chatId, filters.hiddenRelays);
    settings.noControlZones.insert(chatId, filters.noControlZones);
    return settings;
}

} // namespace

// Lets QTest data columns carry the helper structs.
Q_DECLARE_METATYPE(Filters)
Q_DECLARE_METATYPE(ChatFilters)

class TestEventFilter : public QObject {
    Q_OBJECT

private slots:
    void addressee_data();
    void addressee();
    void chat_data();
    void chat();
    void cameras_data();
    void cameras();
};

// Each row gives an event, the filters stored for mailbox, and whether mailbox is sent the event.
void TestEventFilter::addressee_data()
{
    QTest::addColumn<EventC2000PP>("event");
    QTest::addColumn<Filters>("filters");
    QTest::addColumn<bool>("receives");

    const EventC2000PP fire = makeEvent(44, false, 5);
    QTest::newRow("active, no filter") << fire << Filters{} << true;
    QTest::newRow("inactive") << fire << Filters{false, {}, {}} << false;
    QTest::newRow("code excluded") << fire << Filters{true, {44}, {}} << false;
    QTest::newRow("other code excluded") << fire << Filters{true, {37}, {}} << true;
    QTest::newRow("zone excluded") << fire << Filters{true, {}, {5}} << false;
    QTest::newRow("other zone excluded")
        << makeEvent(44, false, 6) << Filters{true, {}, {5}} << true;
    // For mail and SMS one excluded-number set covers relays too: relay 5 is dropped by an
    // excluded 5, unlike chats, which hide zones and relays separately.
    QTest::newRow("relay 5 against zone 5")
        << makeEvent(137, true, 5) << Filters{true, {}, {5}} << false;
    // Code 250 with number 0 is a panel event: an excluded 0 does not stop it, so its number is
    // not taken as a zone.
    QTest::newRow("panel event") << makeEvent(250, false, 0) << Filters{true, {}, {0, 5}} << true;
    // The stored-before-link flag alone does not keep the event from an active recipient without
    // filters.
    QTest::newRow("stored before the link")
        << makeEvent(44, false, 5, EventC2000PP::flagStoredBeforeLink) << Filters{} << true;
    QTest::newRow("zone beyond the panel is never excluded")
        << makeEvent(44, false, 600) << Filters{true, {}, {600}} << true;
    // Relay 300, like zone 600, lies outside the panel's range, so the excluded set is not
    // consulted for it.
    QTest::newRow("relay beyond the panel is never excluded")
        << makeEvent(137, true, 300) << Filters{true, {}, {300}} << true;
}

// Mail and SMS recipients share their filters' form and rules.
void TestEventFilter::addressee()
{
    QFETCH(EventC2000PP, event);
    QFETCH(Filters, filters);
    QFETCH(bool, receives);
    // One filter built from the event answers for both settings types, so mail and SMS must agree
    // on every row.
    const EventFilter filter(event);
    QCOMPARE(filter.addresseeReceives(addresseeSettings<MailSettings>(filters), mailbox), receives);
    QCOMPARE(filter.addresseeReceives(addresseeSettings<GsmSettings>(filters), mailbox), receives);
    // An address absent from the maps never receives, even on rows where mailbox does: without an
    // active entry there is no delivery.
    QVERIFY(!filter.addresseeReceives(addresseeSettings<MailSettings>(filters),
                                      QStringLiteral("unknown@test.local")));
}

// Two answers per row: receives is whether the chat is sent the event, sees whether the event may
// be shown to it at all. Excluded codes and groups clear only receives; hidden zones and relays
// clear both.
void TestEventFilter::chat_data()
{
    QTest::addColumn<EventC2000PP>("event");
    QTest::addColumn<ChatFilters>("filters");
    QTest::addColumn<bool>("receives");
    QTest::addColumn<bool>("sees");

    const EventC2000PP fire = makeEvent(44, false, 5);
    const EventC2000PP armed = makeEvent(24, false, 5);
    // With no group entry only alarms get through: fire (44) passes, the arming code 24 does not,
    // and both stay visible.
    QTest::newRow("no group entry: alarm") << fire << ChatFilters{} << true << true;
    QTest::newRow("no group entry: no alarm") << armed << ChatFilters{} << false << true;
    QTest::newRow("empty group set: nothing, still seen")
        << fire << ChatFilters{QSet<quint8>{}, {}, {}, {}, {}} << false << true;
    // Group 5 holds code 24; the next row shows fire lies outside it, so a chat holding only group
    // 5 misses the alarm.
    QTest::newRow("group held") << armed << ChatFilters{QSet<quint8>{5}, {}, {}, {}, {}} << true
                                << true;
    QTest::newRow("alarm outside the groups")
        << fire << ChatFilters{QSet<quint8>{5}, {}, {}, {}, {}} << false << true;
    // Code 11 is in no listed group and counts as group 0; the text test shows it as an unknown
    // event.
    QTest::newRow("unlisted code is group 0")
        << makeEvent(11, false, 5) << ChatFilters{QSet<quint8>{0}, {}, {}, {}, {}} << true << true;
    QTest::newRow("code excluded, still seen")
        << fire << ChatFilters{std::nullopt, {44}, {}, {}, {}} << false << true;
    QTest::newRow("zone hidden") << fire << ChatFilters{std::nullopt, {}, {5}, {}, {}} << false
                                 << false;
    QTest::newRow("other zone hidden")
        << makeEvent(44, false, 6) << ChatFilters{std::nullopt, {}, {5}, {}, {}} << true << true;
    // noControlZones changes neither answer.
    QTest::newRow("zone without control still receives")
        << fire << ChatFilters{std::nullopt, {}, {}, {}, {5}} << true << true;
    QTest::newRow("relay hidden") << makeEvent(137, true, 5)
                                  << ChatFilters{std::nullopt, {}, {}, {5}, {}} << false << false;
    // Zones and relays are separate number spaces for chats: hidden zone 5 does not hide relay 5,
    // and the next row shows the reverse.
    QTest::newRow("relay 5 against hidden zone 5")
        << makeEvent(137, true, 5) << ChatFilters{std::nullopt, {}, {5}, {}, {}} << true << true;
    QTest::newRow("zone 5 against hidden relay 5")
        << fire << ChatFilters{std::nullopt, {}, {}, {5}, {}} << true << true;
    // Number 0 of a panel event is neither zone 0 nor relay 0, so hiding both leaves it untouched.
    QTest::newRow("panel event passes hidden objects")
        << makeEvent(250, false, 0) << ChatFilters{std::nullopt, {}, {0}, {0}, {}} << true << true;
    QTest::newRow("zone beyond the panel passes")
        << makeEvent(44, false, 600) << ChatFilters{std::nullopt, {}, {600}, {}, {}} << true
        << true;
}

void TestEventFilter::chat()
{
    QFETCH(EventC2000PP, event);
    QFETCH(ChatFilters, filters);
    QFETCH(bool, receives);
    QFETCH(bool, sees);
    const EventFilter filter(event);
    const TelegramSettings settings = chatSettings(filters);
    // Both questions go to the same filter and settings, each checked on its own.
    QCOMPARE(filter.chatReceives(settings, chatId), receives);
    QCOMPARE(filter.chatSees(settings, chatId), sees);
}

void TestEventFilter::cameras_data()
{
    QTest::addColumn<EventC2000PP>("event");
    QTest::addColumn<QSet<quint8>>("taken");
    QTest::addColumn<QList<quint8>>("expected");

    // Zone 5 has cameras 1 and 2, camera 2 for alarms only; zone 600 (beyond
    // the panel) has camera 3.
    QTest::newRow("alarm: both") << makeEvent(44, false, 5) << QSet<quint8>{1, 2, 3}
                                 << QList<quint8>{1, 2};
    // Camera 2 is alarm-only, so the arming code 24 snaps only camera 1.
    QTest::newRow("no alarm: not the alarm camera")
        << makeEvent(24, false, 5) << QSet<quint8>{1, 2} << QList<quint8>{1};
    // The result is cut down to the chat's taken set: with only 2 taken, camera 1 is dropped.
    QTest::newRow("only what the chat takes")
        << makeEvent(44, false, 5) << QSet<quint8>{2} << QList<quint8>{2};
    QTest::newRow("zone without cameras")
        << makeEvent(44, false, 6) << QSet<quint8>{1, 2} << QList<quint8>{};
    // A relay event gets no cameras even though its number 5 matches a zone with two, so the zone
    // map is not read for relays.
    QTest::newRow("relay event") << makeEvent(137, true, 5) << QSet<quint8>{1, 2}
                                 << QList<quint8>{};
    QTest::newRow("no zone") << makeEvent(250, false, 0) << QSet<quint8>{1, 2} << QList<quint8>{};
    // Zone 600 has camera 3 mapped and taken, yet beyond the panel the map is not read, so nothing
    // is snapped.
    QTest::newRow("zone beyond the panel")
        << makeEvent(44, false, 600) << QSet<quint8>{1, 2, 3} << QList<quint8>{};
}

void TestEventFilter::cameras()
{
    QFETCH(EventC2000PP, event);
    QFETCH(QSet<quint8>, taken);
    QFETCH(QList<quint8>, expected);
    CameraSettings cameraSettings;
    // Both inserts under zone 5 are kept, as the alarm row expects cameras 1 and 2; camera 3 gets
    // no alarmOnly entry.
    cameraSettings.zoneCameras.insert(5, 1);
    cameraSettings.zoneCameras.insert(5, 2);
    cameraSettings.zoneCameras.insert(600, 3);
    cameraSettings.alarmOnly.insert(1, false);
    cameraSettings.alarmOnly.insert(2, true);
    TelegramSettings settings;
    settings.cameras.insert(chatId, taken);
    QList<quint8> snapped = EventFilter(event).cameras(cameraSettings, settings, chatId);
    // Sorted first because the order the cameras come back in is not part of what is checked.
    std::sort(snapped.begin(), snapped.end());
    QCOMPARE(snapped, expected);
}

// Only QtCore is needed, so no GUI application is made.
QTEST_GUILESS_MAIN(TestEventFilter)
#include "tst_eventfilter.moc"
