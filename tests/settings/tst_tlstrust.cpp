// The trust of every outgoing TLS connection: the system's authorities plus
// the installation's own PEM file, with verification always on. Shown by a
// real handshake with a local TLS server whose certificate a test authority
// signed.
#include "settings/TlsTrust.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TlsEndpoint.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The bound on real time for a handshake to either succeed or fail.
constexpr int waitMs = 10000;

// Filled by collect() while it is installed; cleared before each row.
QStringList g_messages;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // Messages of other types are swallowed and not printed, because this handler never forwards
    // them.
    if (type == QtCriticalMsg || type == QtFatalMsg)
        g_messages << text;
}

// True when a client with `configuration` completes the handshake.
bool handshake(const QSslConfiguration &configuration, quint16 port)
{
    QSslSocket client;
    client.setSslConfiguration(configuration);
    // Either signal sets the flag, so the wait below ends early on a refused certificate or a
    // socket error instead of running out the full waitMs.
    bool failed = false;
    QObject::connect(&client, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors),
                     [&failed] { failed = true; });
    QObject::connect(&client, &QAbstractSocket::errorOccurred, [&failed] { failed = true; });
    // With VerifyPeer, the server's certificate is also checked against this host name.
    client.connectToHostEncrypted(QStringLiteral("localhost"), port);
    // qWaitFor can also return true because failed was set, so encryption is checked once more.
    return QTest::qWaitFor([&] { return client.isEncrypted() || failed; }, waitMs) &&
           client.isEncrypted();
}

// Certificates are compared through their PEM bytes in list order, so QCOMPARE checks both the
// contents and the order.
QList<QByteArray> pemOf(const QList<QSslCertificate> &certificates)
{
    QList<QByteArray> pems;
    for (const QSslCertificate &certificate : certificates)
        pems.append(certificate.toPem());
    return pems;
}

} // namespace

class TestTlsTrust : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void caFile_data();
    void caFile();

private:
    QTemporaryDir dir;
    std::unique_ptr<TestCertificates> certificates;
    std::unique_ptr<TlsEndpoint> server;
};

void TestTlsTrust::initTestCase()
{
    // Without TLS support in Qt, no row could complete a handshake.
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY(dir.isValid());
    certificates = std::make_unique<TestCertificates>(dir.path());
    QVERIFY(certificates->create());
    server = std::make_unique<TlsEndpoint>(*certificates);
    QVERIFY(server->listen(QHostAddress::LocalHost));
    // Opening for writing creates a file of zero bytes; it is closed when empty goes out of scope.
    QFile empty(dir.path() + "/empty.pem");
    QVERIFY(empty.open(QIODevice::WriteOnly));
}

void TestTlsTrust::init()
{
    g_messages.clear();
    // Installed for each row, so that g_messages only counts what that row's call said.
    qInstallMessageHandler(collect);
}

void TestTlsTrust::cleanup()
{
    qInstallMessageHandler(nullptr);
}

void TestTlsTrust::caFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("critical");
    QTest::newRow("the signing authority") << "ca.pem" << true << false;
    QTest::newRow("an unrelated authority") << "other-ca.pem" << false << false;
    QTest::newRow("none set") << QString() << false << false;
    QTest::newRow("missing file") << "missing.pem" << false << true;
    QTest::newRow("empty file") << "empty.pem" << false << true;
    // "." resolves to dir itself, which is a directory rather than a file.
    QTest::newRow("a directory") << "." << false << true;
    QTest::newRow("a key, not a certificate") << "server.key" << false << true;
}

// The file's authorities come on top of the system's and make the server
// trusted; a file that yields none adds nothing and says so, without
// switching verification off.
void TestTlsTrust::caFile()
{
    QFETCH(QString, file);
    QFETCH(bool, trusted);
    QFETCH(bool, critical);
    // An empty column means no path at all, not dir followed by "/".
    const QString path = file.isEmpty() ? QString() : dir.path() + "/" + file;

    const QSslConfiguration configuration = TlsTrust::configuration(path);
    QCOMPARE(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
    const QList<QByteArray> system =
        pemOf(QSslConfiguration::defaultConfiguration().caCertificates());
    // The expected list is the system's authorities followed by the file's, in the file's order. A
    // critical row appends nothing, so the system list must come back unchanged.
    QList<QByteArray> expected = system;
    if (!critical && !file.isEmpty())
        expected += pemOf(QSslCertificate::fromPath(path));
    QCOMPARE(pemOf(configuration.caCertificates()), expected);

    // Exactly one critical message for each unusable file, and none when no path is set.
    QCOMPARE(g_messages.size(), critical ? 1 : 0);
    if (critical)
        QVERIFY2(g_messages.first().startsWith("[TlsTrust::configuration] " + path),
                 qPrintable(g_messages.first()));

    // Only the signing authority's file lets the handshake through; the system's authorities alone
    // do not trust the test server.
    QCOMPARE(handshake(configuration, server->serverPort()), trusted);
}

QTEST_GUILESS_MAIN(TestTlsTrust)
#include "tst_tlstrust.moc"
