// Configuration command 11 through the configuration canal of both channel
// servers, with the mail component behind it speaking to a real SMTP server
// with TLS (aiosmtpd): the record read, stored and applied, the test mail,
// the journal "smtp.log" with its count, lines and pushes, the password kept
// out of every status, and requests of a wrong shape that change nothing.
#include "config/MailCommands.h"
#include "core/AppGlobals.h"
#include "core/LogFile.h"
#include "core/Paths.h"
#include "notify/mail/Smtp.h"
#include "settings/MailSettings.h"
#include "settings/TlsTrust.h"
#include "tests/config/ConfigCanalRig.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The TLS certificates and the shared SMTP test server are made once per run in initTestCase. Each
// test gets a fresh base directory, a canal rig, empty mail settings, an Smtp client on a fake
// clock that trusts the test CA, the smtp.log journal and the MailCommands under test. That object
// is registered with the rig's protocol for the mail command and fed Smtp's status signal.
// Requests go through rig->send, and results are read from the sent list, the settings object, the
// stored file, the journal and the mails the server received.
constexpr int waitMs = 15000;
constexpr quint8 mailCode = 11;
const QString loopback = QStringLiteral("127.0.0.1");
const QString recipient = QStringLiteral("dispatcher@test.local");
// The stamp every journal line begins with.
const QRegularExpression
    stamped(QStringLiteral("^\\[\\d\\d\\.\\d\\d\\.\\d\\d, \\d\\d:\\d\\d:\\d\\d\\] "));

using SentList = ConfigCanalRig::SentList;
using Sub = MailCommands::MailCommand;

// Passes the mail code and the sub-command as one byte, with the fields, to the rig's encoder.
template <typename... Fields> QByteArray message(Sub sub, const Fields &...fields)
{
    return ConfigCanalRig::message(mailCode, quint8(sub), fields...);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The record field by field, as the tool writes it.
QByteArray recordBytes(bool enabled, quint16 port, qint8 delay)
{
    // Field order: four maps keyed by recipient, enabled, object name, login, password, host, port
    // and delay.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << QMap<QString, QString>{{recipient, QStringLiteral("дежурный")}}
        << QMap<QString, bool>{{recipient, true}} << QMap<QString, QSet<quint8>>{{recipient, {24}}}
        << QMap<QString, QSet<quint16>>{{recipient, {7}}} << enabled << QStringLiteral("Склад №3")
        << SmtpTestServer::user << SmtpTestServer::password << loopback << port << delay;
    return bytes;
}

QByteArray bodyOf(const QByteArray &content)
{
    // The body follows the first blank line. With no blank line, indexOf gives -1 and mid(3) drops
    // only the first three bytes.
    return content.mid(content.indexOf("\r\n\r\n") + 4);
}

bool waitFor(const std::function<bool()> &condition)
{
    // Spins the event loop until the condition holds or waitMs passes.
    return QTest::qWaitFor(condition, waitMs);
}

} // namespace

class TestMailCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void setStoresAppliesAndBroadcasts_data();
    void setStoresAppliesAndBroadcasts();
    void testMailAndItsStatus();
    void passwordNeverInStatus();
    void journalLines_data();
    void journalLines();
    void clearLog();
    void malformedChangesNothing_data();
    void malformedChangesNothing();

private:
    QByteArray testRequest(const QString &password, quint16 port) const;

    // certificateDir, certificates and server are made once in initTestCase and are never reset,
    // so they are shared by every test.
    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<QTemporaryDir> serverDir;
    std::unique_ptr<SmtpTestServer> server;
    std::unique_ptr<QTemporaryDir> appDir;
    std::unique_ptr<ConfigCanalRig> rig;
    // cleanup resets commands before the settings, Smtp client and journal it was built from.
    std::unique_ptr<MailSettings> settings;
    FakeClock clock;
    std::unique_ptr<Smtp> smtp;
    std::unique_ptr<LogFile> journal;
    std::unique_ptr<MailCommands> commands;
};

void TestMailCommands::initTestCase()
{
    qRegisterMetaType<qintptr>("qintptr");
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
    serverDir = std::make_unique<QTemporaryDir>();
    server = std::make_unique<SmtpTestServer>(serverDir->path(), *certificates);
    QVERIFY(server->start());
}

void TestMailCommands::init()
{
    appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir->isValid());
    AppGlobals::setBaseDir(appDir->path());
    QVERIFY(QDir(appDir->path()).mkpath("Base"));
    rig = std::make_unique<ConfigCanalRig>();
    settings = std::make_unique<MailSettings>();
    smtp = std::make_unique<Smtp>(clock);
    // Trusting the test CA lets the TLS handshake with the test server succeed.
    smtp->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    journal = std::make_unique<LogFile>();
    QVERIFY(journal->open(QStringLiteral("smtp.log"), true));
    commands = std::make_unique<MailCommands>(rig->protocol, *settings, *smtp, *journal);
    // Connecting status to smtpStatusRelay sends Smtp outcomes into the journal and the pushes;
    // the journal tests call the relay directly.
    rig->protocol.addChannelCommand(ConfigProtocol::ConfigCommand::Mail, *commands);
    connect(smtp.get(), &Smtp::status, commands.get(), &MailCommands::smtpStatusRelay);
}

void TestMailCommands::cleanup()
{
    commands.reset();
    journal.reset();
    smtp.reset();
    settings.reset();
    rig.reset();
    appDir.reset();
}

QByteArray TestMailCommands::testRequest(const QString &password, quint16 port) const
{
    // Fields in order: text, recipient, login, password, host and port.
    return message(Sub::Test, QStringLiteral("Проверка"), recipient, SmtpTestServer::user, password,
                   loopback, port);
}

void TestMailCommands::replies_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<SentList>("expected");

    // The port and delay are streamed with the same 16- and 8-bit widths as in recordBytes, and
    // the password field is empty.
    const MailSettings defaults;
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_13);
    out << QMap<QString, QString>() << QMap<QString, bool>() << QMap<QString, QSet<quint8>>()
        << QMap<QString, QSet<quint16>>() << false << QStringLiteral("Название объекта")
        << defaults.sender << QString() << defaults.host << qint16(465) << qint8(5);
    QTest::newRow("get, tcp") << false << message(Sub::Get)
                              << ConfigCanalRig::toRequester(false,
                                                             message(Sub::Settings) + record);
    QTest::newRow("get, local") << true << message(Sub::Get)
                                << ConfigCanalRig::toRequester(true,
                                                               message(Sub::Settings) + record);
    QTest::newRow("log count") << true << message(Sub::GetLogCount)
                               << ConfigCanalRig::toRequester(true, message(Sub::LogCount, 0));
    QTest::newRow("lines of an empty journal")
        << false << message(Sub::GetLogLines, qint32(0), quint8(10))
        << ConfigCanalRig::toRequester(false, message(Sub::LogLines));
    // Sub-command numbers outside the handled set get no reply.
    for (quint8 sub : {0, 3, 7, 9, 10, 11, 200})
        QTest::addRow("sub-command %u ignored", sub)
            << true << ConfigCanalRig::message(mailCode, sub) << SentList{};
}

void TestMailCommands::replies()
{
    QFETCH(bool, local);
    QFETCH(QByteArray, request);
    QFETCH(SentList, expected);
    rig->send(local, request);
    QCOMPARE(rig->sent, expected);
}

void TestMailCommands::setStoresAppliesAndBroadcasts_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<qint8>("delay");
    QTest::addColumn<uchar>("appliedDelay");
    // The Smtp delay is preset to 9. A record with mail on replaces it, with -1 becoming 0, while
    // a record with mail off leaves 9 in place.
    QTest::newRow("on") << true << qint8(3) << uchar(3);
    QTest::newRow("on, negative delay sends at once") << true << qint8(-1) << uchar(0);
    QTest::newRow("off leaves the account alone") << false << qint8(3) << uchar(9);
}

// Stored owner-only (the record holds the password), sent to every client,
// and handed to the mail component while mail is on: a mail then leaves
// with the stored account.
void TestMailCommands::setStoresAppliesAndBroadcasts()
{
    QFETCH(bool, enabled);
    QFETCH(qint8, delay);
    QFETCH(uchar, appliedDelay);
    smtp->setDelay(9);
    const QByteArray record = recordBytes(enabled, server->port(), delay);
    rig->send(false, message(Sub::Set) + record);

    QCOMPARE(rig->all(), ConfigCanalRig::toAll(message(Sub::Settings) + record));
    QCOMPARE(settings->toBytes(), record);
    QCOMPARE(readFile(baseDir() + Paths::mail), record);
    // The file is readable and writable only by its owner; QFile reports the User bits next to the
    // Owner bits for the current user.
    QCOMPARE(QFile::permissions(baseDir() + Paths::mail),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QCOMPARE(smtp->getDelay(), appliedDelay);
    if (!enabled)
        return;
    // A mail sent after the record must log in with the stored account and reach only the
    // recipient.
    const int before = server->mails().size();
    smtp->sendTo(QStringLiteral("тревога"), recipient);
    QVERIFY(waitFor([&] { return server->mails().size() == before + 1; }));
    const SmtpTestServer::Mail mail = server->mails().last();
    QCOMPARE(mail.login, SmtpTestServer::user);
    QCOMPARE(mail.to, QStringList{recipient});
}

// A test mail with a field missing sends nothing; the one after it arrives,
// and its outcome is the first journal line, pushed to every client.
void TestMailCommands::testMailAndItsStatus()
{
    const int before = server->mails().size();
    // The first request has no password and the second no port; the single new mail counted below
    // shows that only the third was sent.
    rig->send(true, testRequest(QString(), server->port()));
    rig->send(true, testRequest(SmtpTestServer::password, 0));
    rig->send(true, testRequest(SmtpTestServer::password, server->port()));
    QVERIFY(waitFor([this] { return !rig->of(mailCode, quint8(Sub::Status)).isEmpty(); }));

    QCOMPARE(server->mails().size(), before + 1);
    // The body arrives with CRLF line ends and one trailing CRLF.
    QCOMPARE(bodyOf(server->mails().last().content),
             (MailCommands::testText().replace('\n', "\r\n") + "\r\n").toUtf8());
    QVERIFY(MailCommands::testText().startsWith(
        QStringLiteral("Проверка отправки почты программой ZELVAN.\n")));
    QCOMPARE(journal->lines().size(), 1);
    const QString line = journal->lines().first();
    QVERIFY(line.contains(stamped));
    QVERIFY(line.endsWith(QStringLiteral("Отправлено: ") + recipient));
    QCOMPARE(rig->of(mailCode, quint8(Sub::Status)),
             ConfigCanalRig::toAll(message(Sub::Status, qint32(0), line)));
    // The journal file holds exactly that line and a newline.
    QCOMPARE(QString::fromUtf8(readFile(journal->fileName())), line + "\n");
}

// A server that quotes the credentials it refuses: neither the push nor the
// journal shows the password.
void TestMailCommands::passwordNeverInStatus()
{
    QTemporaryDir dir;
    SmtpTestServer quoting(dir.path(), *certificates);
    // The second server answers AUTH with a 535 reply that quotes the decoded credentials, so the
    // refusal text would carry the password.
    QVERIFY(quoting.start({"--at", "auth=reply:535 5.7.8 refused {decoded}"}));
    rig->send(false, testRequest(SmtpTestServer::password, quoting.port()));
    QVERIFY(waitFor([this] { return !rig->of(mailCode, quint8(Sub::Status)).isEmpty(); }));
    const QString line = journal->lines().value(0);
    QVERIFY2(line.contains(QStringLiteral("535 5.7.8 refused")), qPrintable(line));
    QVERIFY(!line.contains(SmtpTestServer::password));
    QVERIFY(!readFile(journal->fileName()).contains(SmtpTestServer::password.toUtf8()));
    // Every message sent to any client is checked, not only the status pushes.
    for (const ConfigCanalRig::Sent &sent : rig->sent)
        QVERIFY(!sent.data.contains(SmtpTestServer::password.toUtf8()));
}

void TestMailCommands::journalLines_data()
{
    QTest::addColumn<qint32>("first");
    QTest::addColumn<quint8>("n");
    QTest::addColumn<QList<qint32>>("indexes");

    QTest::newRow("from the start") << qint32(0) << quint8(2) << QList<qint32>{0, 1};
    // Negative indexes before the start come back with empty text: -2 asking for 3 gives -2, -1
    // and 0.
    QTest::newRow("before the start") << qint32(-2) << quint8(3) << QList<qint32>{-2, -1, 0};
    QTest::newRow("none asked") << qint32(1) << quint8(0) << QList<qint32>{};
    QTest::newRow("past the end") << qint32(5) << quint8(3) << QList<qint32>{};
    // Five lines exist, so starting at 3 yields only 3 and 4 however large n is.
    QTest::newRow("all of a large n") << qint32(3) << quint8(255) << QList<qint32>{3, 4};
    // The start plus n would pass the qint32 maximum, and nothing is returned.
    QTest::newRow("no wrap at the top") << qint32(0x7fffffff) << quint8(255) << QList<qint32>{};
}

void TestMailCommands::journalLines()
{
    QFETCH(qint32, first);
    QFETCH(quint8, n);
    QFETCH(QList<qint32>, indexes);
    // Each of the five relays is pushed to the rig's three clients, which gives 15 Status
    // messages.
    for (int i = 0; i < 5; ++i)
        commands->smtpStatusRelay(QStringLiteral("строка\t%1\n").arg(i));
    QCOMPARE(rig->of(mailCode, quint8(Sub::Status)).size(), 5 * 3);
    QCOMPARE(rig->of(mailCode, quint8(Sub::Status)).last().data,
             message(Sub::Status, qint32(4), journal->lines().at(4)));
    // The tab becomes a space and the trailing newline is dropped.
    QVERIFY(journal->lines().at(4).endsWith(QStringLiteral("] строка 4")));
    rig->sent.clear();

    rig->send(true, message(Sub::GetLogLines, first, n));
    QByteArray expected = message(Sub::LogLines);
    // Append mode streams the expected index and line pairs after the LogLines header.
    QDataStream out(&expected, QIODevice::Append);
    out.setVersion(QDataStream::Qt_5_13);
    for (qint32 i : indexes)
        out << i << (i < 0 ? QString() : journal->lines().at(i));
    QCOMPARE(rig->sent, ConfigCanalRig::toRequester(true, expected));
}

void TestMailCommands::clearLog()
{
    commands->smtpStatusRelay(QStringLiteral("одна"));
    commands->smtpStatusRelay(QStringLiteral("две"));
    rig->sent.clear();
    rig->send(false, message(Sub::ClearLog));
    // Clearing pushes a count of 0 to every client and empties the file.
    QCOMPARE(rig->all(), ConfigCanalRig::toAll(message(Sub::LogCount, qint32(0))));
    QVERIFY(readFile(journal->fileName()).isEmpty());
    commands->smtpStatusRelay(QStringLiteral("три"));
    // After a clear, the next line starts again at index 0.
    QCOMPARE(rig->of(mailCode, quint8(Sub::Status)).last().data,
             message(Sub::Status, qint32(0), journal->lines().at(0)));
}

void TestMailCommands::malformedChangesNothing_data()
{
    QTest::addColumn<QByteArray>("request");

    const QByteArray record = recordBytes(true, 465, 0);
    QTest::newRow("set, empty") << message(Sub::Set);
    QTest::newRow("set, cut short") << message(Sub::Set) + record.left(record.size() - 2);
    QTest::newRow("set, trailing byte") << message(Sub::Set) + record + QByteArray(1, '\0');
    // A map count of 0x7fffffff followed by no entries.
    QTest::newRow("set, huge map") << message(Sub::Set) + QByteArray::fromHex("7fffffff");
    QTest::newRow("get, trailing") << message(Sub::Get, qint8(0));
    QTest::newRow("test, no port")
        << message(Sub::Test, QStringLiteral("s"), recipient, SmtpTestServer::user,
                   SmtpTestServer::password, loopback);
    QTest::newRow("test, trailing") << testRequest(SmtpTestServer::password, 465) + "x";
    QTest::newRow("clear, trailing") << message(Sub::ClearLog, qint8(0));
    QTest::newRow("count, trailing") << message(Sub::GetLogCount, qint8(0));
    QTest::newRow("lines, no n") << message(Sub::GetLogLines, qint32(0));
    // Only the command code byte, with no sub-command.
    QTest::newRow("no sub-command") << QByteArray(1, char(mailCode));
}

void TestMailCommands::malformedChangesNothing()
{
    QFETCH(QByteArray, request);
    // One journal line before the request lets the count check below show nothing was added or
    // removed.
    commands->smtpStatusRelay(QStringLiteral("до"));
    rig->sent.clear();
    const int before = server->mails().size();
    rig->send(true, request);
    QCOMPARE(rig->sent, SentList{});
    QVERIFY(*settings == MailSettings());
    QVERIFY(!QFile::exists(baseDir() + Paths::mail));
    QCOMPARE(journal->lines().size(), 1);
    // The delay is still 0, so no record reached the Smtp client.
    QCOMPARE(smtp->getDelay(), uchar(0));
    QCOMPARE(server->mails().size(), before);
}

QTEST_GUILESS_MAIN(TestMailCommands)
#include "tst_mailcommands.moc"
