// The settings records: their bytes are exactly what Qt's data stream writes
// for their fields in file order (the configuration tool reads them so), they
// come back equal, a fresh installation gets the documented defaults, secret
// files are owner-only, a file that ends at a field boundary (an older
// layout) keeps the fields it has, and a damaged or crafted file gives the
// defaults and a critical message instead of a crash, a huge allocation or a
// garbled record.
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "settings/CameraSettings.h"
#include "settings/GsmSettings.h"
#include "settings/HistorySettings.h"
#include "settings/MailSettings.h"
#include "settings/MqttSettings.h"
#include "settings/OpcUaSettings.h"
#include "settings/TelegramChatNames.h"
#include "settings/TelegramSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <tuple>
#include <utility>

using Check = std::function<bool()>;
// Registering the callable type lets a data row carry its own check closure, which the test
// function then fetches with QFETCH and calls.
Q_DECLARE_METATYPE(Check)

namespace {

// Holds the critical and fatal messages of the current test only, because init clears it before
// each run; the tests count its entries to tell a quiet read from a refused one.
QStringList g_messages;

// Installed by init: debug, info and warning messages are dropped, so g_messages counts only what
// a damaged or refused file reports.
void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        g_messages << text;
}

// Used as every sample's password, so a test can find its bytes inside a record and check that no
// message repeats it.
const QString secretPassword = QStringLiteral("секрет-42");

// What Qt's own writer makes of the given values, one after the other.
template <typename... Fields> QByteArray plainStream(const Fields &...fields)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // The stream version is pinned, so the bytes each record writes must match this version's
    // encoding of its fields.
    out.setVersion(QDataStream::Qt_5_13);
    (out << ... << fields);
    return data;
}

// Derives an index sequence from the tuple type that Record::fields returns, so the field count
// follows fields itself; declval keeps this in an unevaluated context, where no record is built.
template <typename Record> constexpr auto fieldIndexes()
{
    using Fields = decltype(Record::fields(std::declval<const Record &>()));
    return std::make_index_sequence<std::tuple_size_v<Fields>>();
}

// Each field's bytes, in file order.
template <typename Record, std::size_t... I>
QList<QByteArray> fieldBytes(const Record &record, std::index_sequence<I...>)
{
    // Streaming each tuple element on its own gives one byte array per field, and their
    // concatenation is the record's whole layout.
    const auto fields = Record::fields(record);
    return {plainStream(std::get<I>(fields))...};
}

// The first `count` fields of `source`, the others at their defaults.
template <typename Record, std::size_t... I>
Record leadingFields(const Record &source, int count, std::index_sequence<I...>)
{
    Record record;
    // Assigning through `to` changes `record` only if fields yields references into its argument,
    // which this helper relies on.
    auto to = Record::fields(record);
    const auto from = Record::fields(source);
    ((int(I) < count ? void(std::get<I>(to) = std::get<I>(from)) : void()), ...);
    return record;
}

// Returns only the permission bits (st_mode masked with 0777), or -1 when stat fails, so a
// comparison with 0600 fails both for wrong bits and for a missing file.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    // Parent directories are made first, since each test starts from an empty temporary base
    // directory.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

HistorySettings sampleHistory()
{
    HistorySettings history;
    // Every sample holds values that differ from its record's defaults; addRoundTrip checks this
    // for each of them.
    history.thresholds = {{1, 5}, {512, 100}};
    history.periods = {{1, 10}};
    return history;
}

MailSettings sampleMail()
{
    MailSettings mail;
    // The second address has an empty note, so an empty string has to survive the round trip as
    // well.
    mail.notes = {{"a@example.org", "бухгалтерия"}, {"b@example.org", ""}};
    mail.active = {{"a@example.org", true}, {"b@example.org", false}};
    mail.excludedCodes = {{"a@example.org", {1, 200}}};
    mail.excludedZones = {{"b@example.org", {5, 512}}};
    mail.enabled = true;
    mail.subject = "Склад №2";
    mail.sender = "alarm@example.net";
    mail.password = secretPassword;
    mail.host = "mail.example.net";
    mail.port = 587;
    // Zero differs from the mail default of 5 that freshInstallationDefaults checks, so a delay
    // that gets lost on the way shows up.
    mail.delay = 0;
    return mail;
}

GsmSettings sampleGsm()
{
    GsmSettings gsm;
    gsm.notes = {{"+79001234567", "охрана"}};
    gsm.active = {{"+79001234567", true}};
    gsm.excludedCodes = {{"+79001234567", {3}}};
    gsm.excludedZones = {{"+79001234567", {1, 2}}};
    gsm.enabled = true;
    gsm.port = "/dev/ttyUSB0";
    return gsm;
}

TelegramSettings sampleTelegram()
{
    TelegramSettings telegram;
    // One chat id is negative and wider than 32 bits, so the sign and the full width of each id
    // both have to survive.
    telegram.chats = {-1001234567890, 42};
    telegram.groups = {{42, {1, 2, 9}}};
    telegram.excludedCodes = {{42, {3}}};
    telegram.hiddenZones = {{42, {7}}};
    telegram.noControlZones = {{-1001234567890, {8, 9}}};
    telegram.hiddenRelays = {{42, {255}}};
    telegram.notify = true;
    telegram.botOn = true;
    telegram.token = "123456:ABC-DEF";
    telegram.proxy = true;
    telegram.proxyHost = "proxy.example.org";
    // Ports above 32767 travel as negative numbers.
    telegram.proxyPort = qint16(50000);
    telegram.proxyUser = "user";
    telegram.proxyPassword = secretPassword;
    telegram.cameras = {{42, {1, 2}}};
    telegram.menuBits = {{42, 5}};
    telegram.chatNotes = {{42, "дежурный"}};
    return telegram;
}

TelegramChatNames sampleChatNames()
{
    TelegramChatNames names;
    // Keys of both signs make the map order and the sign handling visible in the bytes.
    names.names = {{42, "Иван"}, {-1001234567890, "Группа"}};
    return names;
}

CameraSettings sampleCameras()
{
    CameraSettings cameras;
    cameras.names = {{1, "Вход"}, {2, "Склад"}};
    cameras.urls = {{1, QUrl("rtsp://admin:pw@192.0.2.10:554/stream1")}};
    cameras.widths = {{1, 640}, {2, 1920}};
    // Inserting zone 5 twice keeps both cameras, so the written form must hold repeated keys.
    cameras.zoneCameras.insert(5, 1);
    cameras.zoneCameras.insert(5, 2);
    cameras.zoneCameras.insert(7, 2);
    cameras.alarmOnly = {{2, true}};
    return cameras;
}

MqttSettings sampleMqtt()
{
    MqttSettings mqtt;
    mqtt.on = true;
    mqtt.tls = true;
    mqtt.port = 8883;
    mqtt.host = "broker.example.org";
    mqtt.clientId = "zelvan-1";
    mqtt.user = "mq";
    mqtt.password = secretPassword;
    // Kept as it stands: only the configuration command simplifies it.
    mqtt.baseTopic = "  site/pp ";
    mqtt.hiddenZones = {1, 2};
    mqtt.noControlZones = {3};
    mqtt.hiddenRelays = {4};
    return mqtt;
}

OpcUaSettings sampleOpcUa()
{
    OpcUaSettings opcua;
    opcua.on = true;
    opcua.anonymousAllowed = false;
    // 4841 differs from the default 4840 that freshInstallationDefaults checks.
    opcua.port = 4841;
    opcua.user = "operator";
    opcua.password = secretPassword;
    opcua.hiddenZones = {10};
    opcua.noControlZones = {11, 12};
    opcua.hiddenRelays = {1, 255};
    return opcua;
}

template <typename Record>
void addRoundTrip(const char *name, const Record &record, const QByteArray &plain)
{
    // The closure captures the record and the expected bytes by value, so it outlives this data
    // function; it checks that both fromBytes and fromRequest rebuild the sample from Qt's own
    // bytes.
    QTest::newRow(name) << record.toBytes() << plain << Check([record, plain] {
        Record read;
        Record requested;
        // A sample equal to the defaults would prove nothing.
        return !(read == record) && read.fromBytes(plain) && read == record &&
               requested.fromRequest(plain) && requested == record;
    });
}

// Loads into a record that holds other values than the defaults.
template <typename Record> Check loadGivesDefaults(Record start)
{
    // load changes the captured copy, so the lambda is mutable; each use calls the returned check
    // once, starting from the sample's values.
    return [start]() mutable {
        start.load();
        return start == Record();
    };
}

// Rows for the record's file and bytes ending after each of its fields but
// the last: the fields there are taken, the later ones get their defaults;
// the same bytes as a client's request are refused whole.
template <typename Record> void addFieldBoundaryCuts(const char *name, const Record &sample)
{
    // data grows by one field on each pass, so the row for count n holds exactly the first n
    // fields; the history record, with two fields, gets a single row that holds its thresholds
    // only.
    const QList<QByteArray> fields = fieldBytes(sample, fieldIndexes<Record>());
    QByteArray data;
    for (int count = 1; count < fields.size(); ++count) {
        data += fields.at(count - 1);
        const Record expected = leadingFields(sample, count, fieldIndexes<Record>());
        QTest::addRow("%s, %d of %d fields", name, count, int(fields.size()))
            << QString(Record::path) << data << Check([sample, expected, data] {
                   Record loaded = sample;
                   loaded.load();
                   Record received = sample;
                   Record requested = sample;
                   // expected must differ from the sample, or the cut would prove nothing: for
                   // mail at 10 of 11 fields, only the delay differs, 0 in the sample and 5 by
                   // default.
                   return !(expected == sample) && loaded == expected && received.fromBytes(data) &&
                          received == expected && !requested.fromRequest(data) &&
                          requested == sample;
               })
            << false;
    }
}

// Rows for the record's bytes cut in the last byte of each field that takes
// more than one: damaged, not merely short, so refused whole.
template <typename Record> void addCutsInsideFields(const char *name, const Record &sample)
{
    // Each cut keeps the earlier fields whole and drops the last byte of field i, so it ends
    // inside that field, never on a boundary.
    const QList<QByteArray> fields = fieldBytes(sample, fieldIndexes<Record>());
    QByteArray data;
    for (int i = 0; i < fields.size(); ++i) {
        const QByteArray cut = data + fields.at(i).chopped(1);
        // A one-byte field, such as a bool, would leave nothing but a boundary once chopped, so it
        // gets no row.
        if (fields.at(i).size() > 1)
            QTest::addRow("%s, field %d of %d cut", name, i + 1, int(fields.size()))
                << QString(Record::path) << cut << Check([sample, cut] {
                       Record loaded = sample;
                       loaded.load();
                       Record received = sample;
                       // The file gives the plain defaults, not the sample, while the rejected
                       // decode leaves the sample untouched.
                       return loaded == Record() && !received.fromBytes(cut) && received == sample;
                   })
                << true;
        // The field is added whole after its row, so the next cut has it complete.
        data += fields.at(i);
    }
}

template <typename Record> Check saveThenLoad(const Record &record)
{
    // A failed save fails the check at once; otherwise a fresh default record loads the file back
    // and must equal the saved one.
    return [record] {
        if (!record.save())
            return false;
        Record read;
        read.load();
        return read == record;
    };
}

QString pathOf(const char *relative)
{
    // Joined by plain concatenation, with no separator added.
    return baseDir() + QLatin1String(relative);
}

} // namespace

class TestSettingsRecords : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void sameBytesAsPlainStream_data();
    void sameBytesAsPlainStream();
    void wireFormOfDefaults();
    void telegramMessageCarriesInsert();
    void freshInstallationDefaults();
    void missingOrEmptyFiles();
    void fileRoundTripAndMode_data();
    void fileRoundTripAndMode();
    void cutRecords_data();
    void cutRecords();
    void damagedFileGivesDefaults_data();
    void damagedFileGivesDefaults();
    void oversizedFileRefused();
    void failedDecodeKeepsRecord_data();
    void failedDecodeKeepsRecord();

private:
    // init replaces this pointer for every run, so the previous temporary directory is destroyed,
    // and with it removed, before the next one is made.
    std::unique_ptr<QTemporaryDir> dir;
};

// QtTest runs this before each test function and each data row, so every run gets an empty base
// directory and an empty message list.
void TestSettingsRecords::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The base directory is set before any record loads or saves, so every record file is placed
    // inside the temporary directory.
    AppGlobals::setBaseDir(dir->path());
    g_messages.clear();
    qInstallMessageHandler(collect);
}

void TestSettingsRecords::cleanup()
{
    // Restores Qt's default handler, so messages outside a test are printed again.
    qInstallMessageHandler(nullptr);
}

void TestSettingsRecords::sameBytesAsPlainStream_data()
{
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<Check>("readsBackEqual");

    const HistorySettings h = sampleHistory();
    // The fields are passed in file order: the comparison fails if the record writes them in any
    // other order.
    addRoundTrip("history", h, plainStream(h.thresholds, h.periods));

    const MailSettings m = sampleMail();
    addRoundTrip("mail", m,
                 plainStream(m.notes, m.active, m.excludedCodes, m.excludedZones, m.enabled,
                             m.subject, m.sender, m.password, m.host, m.port, m.delay));

    const GsmSettings g = sampleGsm();
    addRoundTrip(
        "gsm", g,
        plainStream(g.notes, g.active, g.excludedCodes, g.excludedZones, g.enabled, g.port));

    const TelegramSettings t = sampleTelegram();
    addRoundTrip("telegram", t,
                 plainStream(t.chats, t.groups, t.excludedCodes, t.hiddenZones, t.noControlZones,
                             t.hiddenRelays, t.notify, t.botOn, t.token, t.proxy, t.proxyHost,
                             t.proxyPort, t.proxyUser, t.proxyPassword, t.cameras, t.menuBits,
                             t.chatNotes));

    const TelegramChatNames n = sampleChatNames();
    addRoundTrip("chat names", n, plainStream(n.names));

    // Zone 5 has two cameras: both values are written and come back in order.
    const CameraSettings c = sampleCameras();
    addRoundTrip("cameras", c, plainStream(c.names, c.urls, c.widths, c.zoneCameras, c.alarmOnly));

    const MqttSettings q = sampleMqtt();
    addRoundTrip("mqtt", q,
                 plainStream(q.on, q.tls, q.port, q.host, q.clientId, q.user, q.password,
                             q.baseTopic, q.hiddenZones, q.noControlZones, q.hiddenRelays));

    // A set of a one-byte type may hold every value the type has.
    MqttSettings everyRelay;
    // The loop variable is an int: a quint8 counter would wrap after 255 and never end.
    for (int relay = 0; relay <= 255; ++relay)
        everyRelay.hiddenRelays.insert(quint8(relay));
    const MqttSettings &e = everyRelay;
    addRoundTrip("mqtt, every relay hidden", e,
                 plainStream(e.on, e.tls, e.port, e.host, e.clientId, e.user, e.password,
                             e.baseTopic, e.hiddenZones, e.noControlZones, e.hiddenRelays));

    const OpcUaSettings o = sampleOpcUa();
    addRoundTrip("opcua", o,
                 plainStream(o.on, o.anonymousAllowed, o.port, o.user, o.password, o.hiddenZones,
                             o.noControlZones, o.hiddenRelays));
}

void TestSettingsRecords::sameBytesAsPlainStream()
{
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, plain);
    QFETCH(Check, readsBackEqual);
    // The bytes are compared first, so a layout difference is reported as such before the decoding
    // check runs.
    QCOMPARE(written, plain);
    QVERIFY(readsBackEqual());
}

// The layout pinned independently of Qt's writer: one byte per bool,
// big-endian integers, a null string as FFFFFFFF, an empty set as its count.
void TestSettingsRecords::wireFormOfDefaults()
{
    // Each adjacent literal is one field, in the record's order: on, anonymousAllowed, port, user,
    // password, then the three sets.
    QCOMPARE(OpcUaSettings().toBytes().toHex(), QByteArray("00"
                                                           "01"
                                                           "12e8"
                                                           "ffffffff"
                                                           "ffffffff"
                                                           "00000000"
                                                           "00000000"
                                                           "00000000"));
    // The two empty maps are each written as a four-byte count of zero.
    QCOMPARE(HistorySettings().toBytes().toHex(), QByteArray("00000000"
                                                             "00000000"));
}

void TestSettingsRecords::telegramMessageCarriesInsert()
{
    const TelegramSettings t = sampleTelegram();
    const TelegramChatNames names = sampleChatNames();
    // The inserted block is three values and the chat-names record; its bytes equal
    // plainStream(names.names), as the chat-names round-trip row checks.
    const QByteArray inserted =
        plainStream(true, QString(), QString("zelvan_bot")) + names.toBytes();
    // The expected message places the insert between proxyPassword and cameras, with every other
    // field in file order.
    const QByteArray expected = plainStream(
        t.chats, t.groups, t.excludedCodes, t.hiddenZones, t.noControlZones, t.hiddenRelays,
        t.notify, t.botOn, t.token, t.proxy, t.proxyHost, t.proxyPort, t.proxyUser, t.proxyPassword,
        true, QString(), QString("zelvan_bot"), names.names, t.cameras, t.menuBits, t.chatNotes);
    QCOMPARE(t.toMessageBytes(inserted), expected);
}

void TestSettingsRecords::freshInstallationDefaults()
{
    // Each record starts from its sample and no file exists yet, so load must replace every field
    // with its default.
    MailSettings mail = sampleMail();
    mail.load();
    QVERIFY(!mail.enabled);
    QCOMPARE(mail.subject, QStringLiteral("Название объекта"));
    QCOMPARE(mail.port, qint16(465));
    QCOMPARE(mail.delay, qint8(5));
    QVERIFY(mail.notes.isEmpty() && mail.password.isEmpty());

    GsmSettings gsm = sampleGsm();
    gsm.load();
    QVERIFY(!gsm.enabled);
    QVERIFY(gsm.port.isEmpty() && gsm.active.isEmpty());

    TelegramSettings telegram = sampleTelegram();
    telegram.load();
    QVERIFY(!telegram.botOn && !telegram.notify && !telegram.proxy);
    QVERIFY(telegram.chats.isEmpty() && telegram.token.isEmpty());

    MqttSettings mqtt = sampleMqtt();
    mqtt.load();
    QVERIFY(!mqtt.on && !mqtt.tls);
    QCOMPARE(mqtt.port, qint16(1883));
    QCOMPARE(mqtt.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(mqtt.baseTopic, QStringLiteral("pp"));

    OpcUaSettings opcua = sampleOpcUa();
    opcua.load();
    QVERIFY(!opcua.on);
    QVERIFY(opcua.anonymousAllowed);
    QCOMPARE(opcua.port, qint16(4840));

    CameraSettings cameras = sampleCameras();
    cameras.load();
    QCOMPARE(cameras, CameraSettings());
    TelegramChatNames names = sampleChatNames();
    names.load();
    QVERIFY(names.names.isEmpty());

    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
    // Loading with no files must not create the Base directory.
    QVERIFY(!QDir(dir->path() + "/Base").exists());
}

// Missing and empty files give the defaults without a message; the history
// settings alone stay as they were, since a restore writes an empty file when
// the backup had none.
void TestSettingsRecords::missingOrEmptyFiles()
{
    // The first pass runs with no files, the second with empty files for history, mail and OPC UA.
    for (const bool empty : {false, true}) {
        if (empty)
            for (const char *path : {Paths::configADC, Paths::mail, Paths::opcua})
                writeFile(pathOf(path), QByteArray());
        HistorySettings history = sampleHistory();
        history.load();
        // The history record keeps the sample's values rather than taking the defaults.
        QCOMPARE(history, sampleHistory());
        QVERIFY(loadGivesDefaults(sampleMail())());
        QVERIFY(loadGivesDefaults(sampleOpcUa())());
    }
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestSettingsRecords::fileRoundTripAndMode_data()
{
    QTest::addColumn<Check>("saveThenLoad");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("secret");

    // The third column marks the files whose mode must be 0600 after a save.
    QTest::newRow("history") << saveThenLoad(sampleHistory()) << QString(Paths::configADC) << false;
    QTest::newRow("mail") << saveThenLoad(sampleMail()) << QString(Paths::mail) << true;
    QTest::newRow("gsm") << saveThenLoad(sampleGsm()) << QString(Paths::gsm) << false;
    QTest::newRow("telegram") << saveThenLoad(sampleTelegram()) << QString(Paths::tlgBot) << true;
    QTest::newRow("chat names") << saveThenLoad(sampleChatNames()) << QString(Paths::tlgBotId)
                                << false;
    QTest::newRow("cameras") << saveThenLoad(sampleCameras()) << QString(Paths::tlgBotRTSP) << true;
    QTest::newRow("mqtt") << saveThenLoad(sampleMqtt()) << QString(Paths::mqtt) << true;
    QTest::newRow("opcua") << saveThenLoad(sampleOpcUa()) << QString(Paths::opcua) << true;
}

void TestSettingsRecords::fileRoundTripAndMode()
{
    QFETCH(Check, saveThenLoad);
    QFETCH(QString, path);
    QFETCH(bool, secret);
    // A file left readable by an older version is narrowed by the next write.
    writeFile(baseDir() + path, "old");
    // The old file is made readable by others, 0604, so the save has to narrow it to 0600.
    QVERIFY(QFile::setPermissions(baseDir() + path, QFileDevice::ReadOwner |
                                                        QFileDevice::WriteOwner |
                                                        QFileDevice::ReadOther));
    QVERIFY(saveThenLoad());
    // The mode of non-secret files is not checked.
    if (secret)
        QCOMPARE(modeOf(baseDir() + path), 0600);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

// What every table of whole-record cases covers, record by record.
template <typename AddRows> void forEachSample(AddRows add)
{
    // Every record type appears once, each with its sample, so every table built through this
    // covers all eight records.
    add("history", sampleHistory());
    add("mail", sampleMail());
    add("gsm", sampleGsm());
    add("telegram", sampleTelegram());
    add("chat names", sampleChatNames());
    add("cameras", sampleCameras());
    add("mqtt", sampleMqtt());
    add("opcua", sampleOpcUa());
}

void TestSettingsRecords::cutRecords_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Check>("readAsExpected");
    QTest::addColumn<bool>("damaged");
    // The generic lambda is instantiated once per record type, so each call adds rows typed for
    // that record.
    forEachSample([](const char *name, const auto &sample) {
        addFieldBoundaryCuts(name, sample);
        addCutsInsideFields(name, sample);
    });
}

// A file of an older layout, or one restored from an older server's backup,
// keeps the fields it has, and so does the same record in a message; a field
// cut short is damage and refuses the record, with a critical message.
void TestSettingsRecords::cutRecords()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(Check, readAsExpected);
    QFETCH(bool, damaged);
    // The full path, because a refusal's message must name the file it read.
    const QString fileName = baseDir() + path;
    writeFile(fileName, content);
    QVERIFY(readAsExpected());
    // A cut on a field boundary is read quietly; a cut inside a field gives exactly one message.
    QCOMPARE(g_messages.size(), damaged ? 1 : 0);
    if (damaged)
        QVERIFY(g_messages.first().contains(fileName));
}

void TestSettingsRecords::damagedFileGivesDefaults_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Check>("loadGivesDefaults");

    // The sample mail bytes, on which the first three rows are built.
    const QByteArray mail = sampleMail().toBytes();
    // The last field, the delay, is a single byte: its port is the last
    // field that can be cut short.
    QTest::newRow("mail cut in its port")
        << QString(Paths::mail) << mail.chopped(2) << loadGivesDefaults(sampleMail());
    // indexOf finds where the password's stream form begins; 10 more bytes keep its four-byte
    // length and 6 of its 18 bytes of text.
    QTest::newRow("mail cut in its password")
        << QString(Paths::mail) << mail.left(mail.indexOf(plainStream(secretPassword)) + 10)
        << loadGivesDefaults(sampleMail());
    // One zero byte after a complete record is enough to make the file damaged.
    QTest::newRow("mail with a byte after the record")
        << QString(Paths::mail) << mail + '\0' << loadGivesDefaults(sampleMail());
    // A count that the two short strings after it can never back, which must be refused without
    // reading or reserving that many entries.
    QTest::newRow("mail notes counting 4294967295 entries")
        << QString(Paths::mail) << plainStream(quint32(0xFFFFFFFF), QString("a"), QString("b"))
        << loadGivesDefaults(sampleMail());
    // One note whose address claims 0x7FFFFFFE bytes, with no bytes of it present.
    QTest::newRow("mail address of 2 GiB")
        << QString(Paths::mail) << plainStream(quint32(1), quint32(0x7FFFFFFE))
        << loadGivesDefaults(sampleMail());

    // Qt's own list reader reserves room for the claimed count at once.
    QTest::newRow("telegram chat list of 2^31 - 1 chats")
        << QString(Paths::tlgBot) << plainStream(quint32(0x7FFFFFFF), qint64(42))
        << loadGivesDefaults(sampleTelegram());
    // All 65537 eight-byte ids are present, and the file ends on the boundary after the chat list,
    // which a cut record accepts; so the refusal here rests on the count alone.
    QTest::newRow("telegram chat list of 65537 chats")
        << QString(Paths::tlgBot) << plainStream(quint32(65537)) + QByteArray(65537 * 8, '\1')
        << loadGivesDefaults(sampleTelegram());

    // Two threshold entries for zone 1, 5 and then 6, followed by an empty period map: a duplicate
    // key is refused, not resolved in favour of one value.
    QTest::newRow("history with a threshold twice for one zone")
        << QString(Paths::configADC)
        << plainStream(quint32(2), quint16(1), quint16(5), quint16(1), quint16(6),
                       QMap<quint16, quint16>())
        << loadGivesDefaults(sampleHistory());

    const MqttSettings q;
    // A set written with a count of 2 and zone 3 twice is refused rather than read as one zone.
    QTest::newRow("mqtt hidden zone listed twice")
        << QString(Paths::mqtt)
        << plainStream(q.on, q.tls, q.port, q.host, q.clientId, q.user, q.password, q.baseTopic,
                       quint32(2), quint16(3), quint16(3), q.noControlZones, q.hiddenRelays)
        << loadGivesDefaults(sampleMqtt());
    // A one-byte element has only 256 distinct values, so 257 relays cannot form a set, even with
    // every byte present.
    QTest::newRow("mqtt with 257 hidden relays")
        << QString(Paths::mqtt)
        << plainStream(q.on, q.tls, q.port, q.host, q.clientId, q.user, q.password, q.baseTopic,
                       q.hiddenZones, q.noControlZones, quint32(257)) +
               QByteArray(257, '\0')
        << loadGivesDefaults(sampleMqtt());
    // A string length of 3 is an odd byte count, which no string written as UTF-16 can have.
    QTest::newRow("mqtt host of an odd byte count")
        << QString(Paths::mqtt) << plainStream(q.on, q.tls, q.port, quint32(3)) + "abc"
        << loadGivesDefaults(sampleMqtt());
    // The leading fields of the two records have the same types, so the failure has to be caught
    // further in, where the layouts part.
    QTest::newRow("mqtt file holding the OPC UA record")
        << QString(Paths::mqtt) << sampleOpcUa().toBytes() << loadGivesDefaults(sampleMqtt());
}

void TestSettingsRecords::damagedFileGivesDefaults()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(Check, loadGivesDefaults);
    const QString fileName = baseDir() + path;
    writeFile(fileName, content);
    QVERIFY(loadGivesDefaults());
    // Exactly one message, naming the file and never holding the password.
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().contains(fileName));
    QVERIFY(!g_messages.first().contains(secretPassword));
}

// Refused by its size alone, before it is read into memory.
void TestSettingsRecords::oversizedFileRefused()
{
    const QString fileName = pathOf(Paths::opcua);
    writeFile(fileName, sampleOpcUa().toBytes());
    // Sparse: it takes no disk space.
    QVERIFY(QFile(fileName).resize(64 * 1024 * 1024));
    // The valid record at the head does not help: the file gives the defaults.
    QVERIFY(loadGivesDefaults(sampleOpcUa())());
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().contains(fileName));
}

void TestSettingsRecords::failedDecodeKeepsRecord_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // A complete OPC UA record; each row alters it or replaces it.
    const QByteArray sound = sampleOpcUa().toBytes();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut") << sound.chopped(1);
    QTest::newRow("longer") << sound + "x";
    // The record's last four bytes are replaced by all-ones bytes.
    QTest::newRow("huge set count")
        << sound.left(sound.size() - 4) + QByteArray::fromHex("ffffffff");
}

// A configuration message that does not decode must leave the record in
// force untouched.
void TestSettingsRecords::failedDecodeKeepsRecord()
{
    QFETCH(QByteArray, bytes);
    OpcUaSettings opcua = sampleOpcUa();
    QVERIFY(!opcua.fromBytes(bytes));
    QCOMPARE(opcua, sampleOpcUa());
    TelegramSettings telegram = sampleTelegram();
    // The Telegram record gets the same bytes: it too must refuse them and stay as it was.
    QVERIFY(!telegram.fromBytes(bytes));
    QCOMPARE(telegram, sampleTelegram());
}

// Runs the tests under a core application, with no GUI.
QTEST_GUILESS_MAIN(TestSettingsRecords)
#include "tst_settingsrecords.moc"
