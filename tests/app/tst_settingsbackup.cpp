// Every setting in one blob and back: the blob's form, the scenario's stored
// form, and the composition root answering a backup and writing a restore
// back before it loads everything again.

#include "app/OrvikConfig.h"
#include "config/SettingsBackup.h"
#include "core/AppGlobals.h"
#include "core/Paths.h"
#include "settings/ScenarioFile.h"
#include "settings/SettingsBlock.h"
#include "tests/support/AppFixture.h"
#include "tests/support/FakeClock.h"
#include "tools/fixtures/FixtureImage.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr qintptr client = 7;
constexpr int streamVersion = QDataStream::Qt_5_13;

template <typename... Fields> QByteArray stream(const Fields &...fields)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(streamVersion);
    ((out << fields), ...);
    return bytes;
}

// Each part different from every other, so that a part landing in the
// wrong place shows.
SettingsBackup sampleParts()
{
    SettingsBackup parts;
    parts.serverSettings = stream(QStringLiteral("Connection/Port"), QVariant(40000));
    parts.portSettings = stream(QStringLiteral("Port/AddressPP"), QVariant(QStringLiteral("7")));
    parts.panelConfig = FixtureImage().config();
    parts.descriptions = "descriptions";
    parts.history = "history";
    parts.mail = "mail";
    parts.gsm = "gsm";
    parts.telegram = "telegram";
    parts.chatNames = "chat names";
    parts.scenario = QStringLiteral("// сценарий\nlet a = 1;\n");
    parts.cameras = "cameras";
    parts.mqtt = "mqtt";
    parts.opcua = "opcua";
    return parts;
}

QByteArray fileParts(const SettingsBackup &parts)
{
    QByteArray all;
    for (const auto &part : SettingsBackup::filesBeforeScenario)
        all += parts.*part.second + '|';
    for (const auto &part : SettingsBackup::filesAfterScenario)
        all += parts.*part.second + '|';
    return all;
}

} // namespace

class TestSettingsBackup : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void scenarioForm_data();
    void scenarioForm();
    void blobForm();
    void blobRefused_data();
    void blobRefused();
    void backupOfBareServer();
    void backupCarriesFiles();
    void restoreWritesThenLoads();
    void restoreRefusedWritesNothing_data();
    void restoreRefusedWritesNothing();

private:
    QByteArray request(quint8 code, const QByteArray &fields = QByteArray());
    void send(const QByteArray &data);
    // Returns once every delivery queued on the root before it is over.
    void settle();

    std::unique_ptr<AppFixture> app;
    FakeClock clock;
    std::unique_ptr<OrvikConfig> config;
    QList<QByteArray> sent;
};

void TestSettingsBackup::initTestCase()
{
    qRegisterMetaType<qintptr>("qintptr");
    AppGlobals::setAppVersion(3 << 16 | 2 << 8 | 0);
}

void TestSettingsBackup::init()
{
    app = std::make_unique<AppFixture>();
    QVERIFY(app->isValid());
    sent.clear();
    config = std::make_unique<OrvikConfig>(clock);
    connect(&config->protocol.local.link, &ServerLink::sendData, this,
            [this](qintptr, const QByteArray &data) { sent.append(data); });
    emit config->protocol.local.link.newConnection(client);
}

void TestSettingsBackup::cleanup()
{
    config.reset();
    app.reset();
}

QByteArray TestSettingsBackup::request(quint8 code, const QByteArray &fields)
{
    return stream(code) + fields;
}

void TestSettingsBackup::send(const QByteArray &data)
{
    emit config->protocol.local.link.readyRead(client, data);
}

// Queued deliveries to one receiver come in the order they were posted, so
// a marker posted now runs after whatever the request left queued.
void TestSettingsBackup::settle()
{
    bool reached = false;
    QMetaObject::invokeMethod(
        config.get(), [&reached] { reached = true; }, Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(reached, 5000);
}

void TestSettingsBackup::scenarioForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QString>("readBack");
    QTest::newRow("empty") << QString() << QByteArray() << QString();
    QTest::newRow("lf") << "a\nb\n" << QByteArray("a\r\nb\r\n") << "a\nb\n";
    QTest::newRow("crlf kept single") << "a\r\nb" << QByteArray("a\r\nb") << "a\nb";
    QTest::newRow("mixed") << "a\r\nb\nc" << QByteArray("a\r\nb\r\nc") << "a\nb\nc";
    QTest::newRow("lone cr") << "a\rb\r\r\nc" << QByteArray("a\r\nb\r\n\r\nc") << "a\nb\n\nc";
    QTest::newRow("utf-8") << QStringLiteral("// тревога\n")
                           << QStringLiteral("// тревога\r\n").toUtf8()
                           << QStringLiteral("// тревога\n");
}

void TestSettingsBackup::scenarioForm()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    QFETCH(QString, readBack);
    QCOMPARE(ScenarioFile::encode(text), stored);
    QCOMPARE(ScenarioFile::decode(stored), readBack);
}

// The parts back to back in their fixed order, nothing around them; a lone
// CR of a stored scenario ends a line, and everything after a zero byte is
// not part of it.
void TestSettingsBackup::blobForm()
{
    const SettingsBackup parts = sampleParts();
    const QByteArray blob = parts.toByteArray();
    const QByteArray expected =
        stream(parts.serverSettings, parts.portSettings, parts.panelConfig,
               QByteArray("descriptions"), QByteArray("history"), QByteArray("mail"),
               QByteArray("gsm"), QByteArray("telegram"), QByteArray("chat names"), parts.scenario,
               QByteArray("cameras"), QByteArray("mqtt"), QByteArray("opcua"));
    QCOMPARE(blob, expected);

    const std::optional<SettingsBackup> back = SettingsBackup::fromByteArray(blob);
    QVERIFY(back);
    QCOMPARE(back->serverSettings, parts.serverSettings);
    QCOMPARE(back->portSettings, parts.portSettings);
    QCOMPARE(back->panelConfig.image, parts.panelConfig.image);
    QCOMPARE(back->scenario, parts.scenario);
    QCOMPARE(fileParts(*back), fileParts(parts));

    QCOMPARE(ScenarioFile::decode(QByteArray("a\rb\0c", 5)), QStringLiteral("a\nb"));
}

void TestSettingsBackup::blobRefused_data()
{
    QTest::addColumn<QByteArray>("blob");
    const QByteArray whole = sampleParts().toByteArray();
    const int afterConfig =
        stream(sampleParts().serverSettings, sampleParts().portSettings, sampleParts().panelConfig)
            .size();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("ends in the first part") << whole.left(6);
    QTest::newRow("ends in the configuration") << whole.left(afterConfig - 1);
    QTest::newRow("ends after the configuration") << whole.left(afterConfig);
    QTest::newRow("ends in the last part") << whole.left(whole.size() - 1);
    QTest::newRow("a byte left over") << whole + '\0';
    QTest::newRow("huge first part") << QByteArray::fromHex("7ffffff0") + QByteArray(32, 'x');
    QTest::newRow("image beyond any configuration")
        << stream(QByteArray(), QByteArray(), quint16(310), quint16(1), quint32(0x7fffffff)) +
               QByteArray(64, 'x');
}

void TestSettingsBackup::blobRefused()
{
    QFETCH(QByteArray, blob);
    QVERIFY(!SettingsBackup::fromByteArray(blob));
}

// A server without settings files: the settings blocks as they stand, no
// configuration image, every file part empty and no scenario.
void TestSettingsBackup::backupOfBareServer()
{
    config->loadSettings();
    send(request(20));
    QCOMPARE(sent.size(), 1);
    QDataStream in(sent.first());
    in.setVersion(streamVersion);
    qint8 code = 0;
    QByteArray blob;
    in >> code >> blob;
    QCOMPARE(code, qint8(20));
    QVERIFY(in.atEnd());
    const std::optional<SettingsBackup> parts = SettingsBackup::fromByteArray(blob);
    QVERIFY(parts);
    QCOMPARE(parts->serverSettings,
             SettingsBlock::settingsToByteArray(config->serverSettings.settings()));
    QCOMPARE(parts->portSettings, SettingsBlock::settingsToByteArray(&config->modbus.settings));
    QVERIFY(parts->panelConfig.image.isEmpty());
    QCOMPARE(fileParts(*parts), QByteArray(9, '|'));
    QVERIFY(parts->scenario.isEmpty());
    // Reading only: nothing was created for the backup.
    QVERIFY(!QFile::exists(app->path(Paths::configPP)));
    QVERIFY(!QFile::exists(app->path(Paths::scenario)));
}

void TestSettingsBackup::backupCarriesFiles()
{
    const SettingsBackup files = sampleParts();
    for (const auto &part : SettingsBackup::filesBeforeScenario)
        QVERIFY(app->write(part.first, files.*part.second));
    for (const auto &part : SettingsBackup::filesAfterScenario)
        QVERIFY(app->write(part.first, files.*part.second));
    QVERIFY(app->write(Paths::scenario, "a = 1;\r\nb = 2;\r\n"));
    config->loadSettings();
    config->c2000pp.config = FixtureImage().config();

    const std::optional<SettingsBackup> parts =
        SettingsBackup::fromByteArray(config->protocol.archive.backup());
    QVERIFY(parts);
    QCOMPARE(fileParts(*parts), fileParts(files));
    QCOMPARE(parts->scenario, QStringLiteral("a = 1;\nb = 2;\n"));
    QCOMPARE(parts->panelConfig.image, FixtureImage().image());
}

// Every part lands in its file, the settings blocks in their settings with
// the keys the blob does not name kept, and only then, after the current
// delivery, everything is loaded again.
void TestSettingsBackup::restoreWritesThenLoads()
{
    config->loadSettings();
    QSettings *server = config->serverSettings.settings();
    server->setValue("Extra/Kept", "yes");
    server->sync();
    QSignalSpy addresses(config.get(), &OrvikConfig::setAddress);
    const SettingsBackup parts = sampleParts();

    send(request(19, stream(parts.toByteArray())));
    QVERIFY(sent.isEmpty());
    QCOMPARE(addresses.size(), 0);
    for (const auto &part : SettingsBackup::filesBeforeScenario)
        QCOMPARE(app->read(part.first), parts.*part.second);
    for (const auto &part : SettingsBackup::filesAfterScenario)
        QCOMPARE(app->read(part.first), parts.*part.second);
    QCOMPARE(QFile(app->path(Paths::mail)).permissions() & 0x0077, QFileDevice::Permissions());
    QCOMPARE(app->read(Paths::scenario), QStringLiteral("// сценарий\r\nlet a = 1;\r\n").toUtf8());
    ConfigC2000PP stored;
    QVERIFY(stored.load(app->path(Paths::configPP)));
    QCOMPARE(stored.image, FixtureImage().image());
    QSettings serverIni(app->path(Paths::serverIni), QSettings::IniFormat);
    QCOMPARE(serverIni.value("Connection/Port").toInt(), 40000);
    QCOMPARE(serverIni.value("Extra/Kept").toString(), QStringLiteral("yes"));
    QCOMPARE(
        QSettings(app->path(Paths::portIni), QSettings::IniFormat).value("Port/AddressPP").toInt(),
        7);

    QTRY_COMPARE_WITH_TIMEOUT(addresses.size(), 1, 2000);
    QCOMPARE(addresses.first().at(1).value<ushort>(), ushort(40000));
    QCOMPARE(config->modbus.addressPP, quint8(7));
    QCOMPARE(config->c2000pp.config.image, FixtureImage().image());
    QVERIFY(sent.isEmpty());
}

void TestSettingsBackup::restoreRefusedWritesNothing_data()
{
    QTest::addColumn<QByteArray>("fields");
    const QByteArray blob = sampleParts().toByteArray();
    SettingsBackup badBlock = sampleParts();
    // A list type inside a settings value is not what a settings file holds.
    badBlock.portSettings = stream(QStringLiteral("Port/On"), QVariant(QVariantList{1, 2}));
    QTest::newRow("no blob") << QByteArray();
    QTest::newRow("blob cut short") << stream(blob.left(blob.size() - 3));
    QTest::newRow("bytes after the blob") << stream(blob) + '\0';
    QTest::newRow("blob length beyond the request") << QByteArray::fromHex("7fffffff00");
    QTest::newRow("settings block of another kind") << stream(badBlock.toByteArray());
}

void TestSettingsBackup::restoreRefusedWritesNothing()
{
    QFETCH(QByteArray, fields);
    config->loadSettings();
    QSignalSpy addresses(config.get(), &OrvikConfig::setAddress);
    const QMap<QString, QByteArray> before = app->tree();

    send(request(19, fields));
    settle();

    QCOMPARE(app->tree(), before);
    QCOMPARE(addresses.size(), 0);
    QVERIFY(sent.isEmpty());
}

QTEST_GUILESS_MAIN(TestSettingsBackup)
#include "tst_settingsbackup.moc"
