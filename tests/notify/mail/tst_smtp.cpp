/*
 * Drives Smtp against a local SmtpTestServer and checks what the server records and what Smtp
 * reports. It covers the message's headers and body, texts gathered per recipient, refusals,
 * time-outs, header and command injection, TLS verification, the bound on parallel conversations,
 * the mail queue's bound and alarm order, and retries. initTestCase creates the test certificates
 * once. init then builds a fresh server, a FakeClock, an Smtp bound to that clock and trusting the
 * test authority, and a QSignalSpy on Smtp::status for every test, and cleanup tears them down in
 * reverse order. Time-outs and retry pauses pass only when a test moves the fake clock, either
 * directly or through runUntil, so each test first waits until the server is where it wants it and
 * only then advances the clock.
 */
#include "notify/mail/SimpleSmtp.h"
#include "notify/mail/Smtp.h"
#include "settings/TlsTrust.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FreePort.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Upper bound, in real milliseconds, for each QTRY wait; runUntil gives up after four times this,
// 60000 ms of real time.
constexpr int waitMs = 15000;
// Short enough for the time-out cases, long enough for a TLS handshake on a
// busy machine.
constexpr int shortReplyMs = 2000;
// How often the clock is looked after while a test waits on the server.
constexpr int tickMs = 10;
// The server has said and done nothing for this long: what the client
// waits for now is its time-out.
constexpr int serverQuietMs = 500;
// Both the address the server listens on and the host the client dials, unless a row names
// another.
const QString loopback = QStringLiteral("127.0.0.1");
const QString recipient = QStringLiteral("r@test.local");
const QString timedOut = QStringLiteral("Истекло время ожидания. ");
// Status prefix for a delivered message; after more than one try, a tries count follows the
// recipient, as retryTakesSettingsInForce expects.
const QString sent = QStringLiteral("Отправлено: ");

// Takes everything before the first blank line and splits it on LF only, so every header line but
// the last keeps its trailing CR; that is why messageSentAtOnce expects "\r" on all headers except
// Content-Transfer-Encoding.
QList<QByteArray> headerLines(const QByteArray &content)
{
    return content.left(content.indexOf("\r\n\r\n")).split('\n');
}

// Returns the value of the first header line that starts with the name and ": ", dropping that
// prefix and any trailing CR. For example, "Date: Mon, ...\r" gives "Mon, ...". Returns an empty
// array when no line matches.
QByteArray headerValue(const QByteArray &content, const QByteArray &name)
{
    for (QByteArray line : headerLines(content)) {
        // The name must be followed by exactly ": ", so "Subject:x" or "Subjects: " would not
        // match.
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).chopped(line.endsWith('\r') ? 1 : 0);
    }
    return {};
}

// The body starts 4 bytes past the first CRLF CRLF, skipping the blank line that ends the headers.
QByteArray bodyOf(const QByteArray &content)
{
    return content.mid(content.indexOf("\r\n\r\n") + 4);
}

// Accepts only a single encoded word of the form =?utf-8?B?...?=. It strips the 10-byte prefix and
// the 2-byte suffix, base64-decodes the rest and reads it as UTF-8. Anything else, such as a
// folded or multi-word subject, gives an empty string, which then fails the subject comparison.
QString decodedSubject(const QByteArray &value)
{
    if (!value.startsWith("=?utf-8?B?") || !value.endsWith("?="))
        return {};
    return QString::fromUtf8(QByteArray::fromBase64(value.mid(10).chopped(2)));
}

} // namespace

// Each test gets its own server, clock, Smtp and status spy from init; only the certificates live
// for the whole run.
class tst_Smtp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void messageSentAtOnce_data();
    void messageSentAtOnce();
    void splitRepliesAreReadWhole();
    void gatheredPerRecipient_data();
    void gatheredPerRecipient();
    void laterTextsDoNotHoldBackGatheredMail();
    void emptyRecipientSendsNothing();
    void rejectedConversation_data();
    void rejectedConversation();
    void stalledServerTimesOutOnce_data();
    void stalledServerTimesOutOnce();
    void closingServerReportedThenTimesOut();
    void lateReplyEndsNothing_data();
    void lateReplyEndsNothing();
    void injectionRefused_data();
    void injectionRefused();
    void unverifiedServerFails_data();
    void unverifiedServerFails();
    void connectionFailure_data();
    void connectionFailure();
    void passwordNeverInStatus_data();
    void passwordNeverInStatus();
    void parallelConversationsBounded_data();
    void parallelConversationsBounded();
    void alarmsFirstWithinTheBound();
    void burstStaysWithinTheBound();
    void outcomes_data();
    void outcomes();
    void recipientAcceptedByClass_data();
    void recipientAcceptedByClass();
    void retryTakesSettingsInForce_data();
    void retryTakesSettingsInForce();

private:
    // Sends through the overload that names the whole account, using the test server's user and
    // port; only rows testing a wrong password override pass.
    void send(const QString &to, const QString &subject, const QString &body,
              const QString &pass = SmtpTestServer::password);
    void useStoredAccount(const QString &subject);
    QStringList statusTexts() const;
    bool runUntil(const std::function<bool()> &done, bool realPace = false);
    // Counts SimpleSmtp objects still parented under smtp, so it reaches zero only once every
    // conversation object is gone, not merely once its status has been emitted.
    int conversations() const { return smtp->findChildren<SimpleSmtp *>().size(); }

    // Holds the certificate files for the whole run, so it must outlive every server that reads
    // them.
    QTemporaryDir certificateDir;
    std::unique_ptr<TestCertificates> certificates;
    // A new directory per test, handed to the server in init.
    std::unique_ptr<QTemporaryDir> serverDir;
    std::unique_ptr<SmtpTestServer> server;
    std::unique_ptr<FakeClock> clock;
    std::unique_ptr<Smtp> smtp;
    // Records each emission of Smtp::status; statusTexts reads its first arguments.
    std::unique_ptr<QSignalSpy> statuses;
};

// Runs once before any init; every server built later takes these certificates by reference.
void tst_Smtp::initTestCase()
{
    QVERIFY(certificateDir.isValid());
    certificates = std::make_unique<TestCertificates>(certificateDir.path());
    QVERIFY(certificates->create());
}

// Order matters: the directory before the server that uses its path, the clock before the Smtp
// that holds it, and the spy after the Smtp it watches.
void tst_Smtp::init()
{
    serverDir = std::make_unique<QTemporaryDir>();
    QVERIFY(serverDir->isValid());
    server = std::make_unique<SmtpTestServer>(serverDir->path(), *certificates);
    clock = std::make_unique<FakeClock>();
    smtp = std::make_unique<Smtp>(*clock);
    // Trust only the test certificate authority, so the TLS handshake with the test server
    // verifies and rows that swap this configuration can make it fail.
    smtp->setSslConfiguration(TlsTrust::configuration(certificates->caFile()));
    statuses = std::make_unique<QSignalSpy>(smtp.get(), &Smtp::status);
}

// Reverse of init: the spy goes before the Smtp it watches, the Smtp before the clock it refers
// to, and the server before its directory.
void tst_Smtp::cleanup()
{
    statuses.reset();
    smtp.reset();
    clock.reset();
    server.reset();
    serverDir.reset();
}

void tst_Smtp::send(const QString &to, const QString &subject, const QString &body,
                    const QString &pass)
{
    smtp->send(to, SmtpTestServer::user, pass, subject, body, loopback, server->port());
}

// The account as the settings load gives it: no stored recipient.
void tst_Smtp::useStoredAccount(const QString &subject)
{
    // The empty first argument is the recipient, so only calls that name a recipient send
    // anything. Calling this after texts are queued changes the account and subject seen by
    // whatever has not yet left.
    smtp->setAddress(QString(), SmtpTestServer::user, SmtpTestServer::password, subject, loopback,
                     server->port());
}

// Waits for done while the clock moves on: across a pause between tries at
// once, across a conversation's time-out once the server has been quiet for
// a while, and at real pace when the server's own faults last a while in
// real time.
bool tst_Smtp::runUntil(const std::function<bool()> &done, bool realPace)
{
    // Bounds the whole wait to 4 * waitMs of real time; after that runUntil returns false and the
    // caller's QVERIFY fails.
    QElapsedTimer real;
    real.start();
    // Restarted whenever the server's visible state changes, so it measures how long the server
    // has been quiet.
    QElapsedTimer quiet;
    quiet.start();
    // Real time already handed to the fake clock in real-pace mode, so each tick adds only the new
    // part.
    qint64 paced = 0;
    QString lastState;
    // Each round processes events for up to tickMs and stops as soon as done holds.
    while (!QTest::qWaitFor(done, tickMs)) {
        if (real.hasExpired(4 * waitMs))
            return false;
        // Open session count plus every session's commands. A new connection or command changes
        // this string and restarts quiet.
        QString state = QString::number(server->openSessions());
        for (const QStringList &session : server->sessions())
            state += QLatin1Char('|') + session.join(QLatin1Char(','));
        if (state != lastState) {
            lastState = state;
            quiet.restart();
        }
        // Fake time follows real time, for server faults that last a number of real seconds, such
        // as --refuse-for or --stall-for.
        if (realPace) {
            clock->advance(real.elapsed() - paced);
            paced = real.elapsed();
        } else if (conversations() == 0) {
            clock->advance(100);
        } else if (quiet.hasExpired(serverQuietMs)) {
            clock->advance(50);
        }
    }
    return true;
}

// Texts in the order they were emitted.
QStringList tst_Smtp::statusTexts() const
{
    QStringList texts;
    for (const QList<QVariant> &arguments : *statuses)
        texts.append(arguments.value(0).toString());
    return texts;
}

// receivedBody is what the server stores after the blank line, with every line ending in CRLF and
// a final CRLF added.
void tst_Smtp::messageSentAtOnce_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("receivedBody");

    QTest::newRow("russian text")
        << loopback << QStringLiteral("Объект «Склад №3»")
        << QStringLiteral("🔥[01.02.2024][10:20:30] Пожар, ШС 5")
        << QStringLiteral("🔥[01.02.2024][10:20:30] Пожар, ШС 5\r\n").toUtf8();
    // Lone LF and lone CR each become CRLF, and a body without a final line end gets one.
    QTest::newRow("line ends") << loopback << QStringLiteral("s")
                               << QStringLiteral("one\r\ntwo\nthree\rfour")
                               << QByteArray("one\r\ntwo\r\nthree\r\nfour\r\n");
    // Unstuffed by the server: a lone "." arriving as a line proves it did
    // not end the data early.
    QTest::newRow("period lines") << loopback << QStringLiteral("s")
                                  << QStringLiteral(".\n.x\nend\n.")
                                  << QByteArray(".\r\n.x\r\nend\r\n.\r\n");
    // The host is given by name, not address. A 40-character Cyrillic subject must still come out
    // as one header line holding one encoded word, since the test checks seven header lines and
    // decodedSubject accepts only one word.
    QTest::newRow("long subject, host name")
        << QStringLiteral("localhost") << QString(40, QChar(0x0416)) << QStringLiteral("b")
        << QByteArray("b\r\n");
}

void tst_Smtp::messageSentAtOnce()
{
    QFETCH(QString, host);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QByteArray, receivedBody);
    QVERIFY(server->start());

    // Fake-clock time before sending; the Date header must be within 600 s of it.
    const QDateTime before = clock->now();
    smtp->send(recipient, SmtpTestServer::user, SmtpTestServer::password, subject, body, host,
               server->port());
    // Exactly one status, the success one; a second status would make the count 2 and fail.
    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 1, waitMs);
    QCOMPARE(statusTexts(), QStringList{sent + recipient});

    const QList<SmtpTestServer::Mail> mails = server->mails();
    QCOMPARE(mails.size(), 1);
    const SmtpTestServer::Mail &mail = mails.first();
    QCOMPARE(mail.from, SmtpTestServer::user);
    QCOMPARE(mail.to, QStringList{recipient});
    QCOMPARE(mail.login, SmtpTestServer::user);
    const QList<QByteArray> headers = headerLines(mail.content);
    // Seven headers in a fixed order: To, From, Subject, Date, MIME-Version, Content-Type,
    // Content-Transfer-Encoding. Any extra, missing or folded header changes the count.
    QCOMPARE(headers.size(), 7);
    QCOMPARE(headers.at(0), "To: " + recipient.toUtf8() + "\r");
    QCOMPARE(headers.at(1), "From: " + SmtpTestServer::user.toUtf8() + "\r");
    QCOMPARE(decodedSubject(headerValue(mail.content, "Subject")), subject);
    // The subject's value is checked above through headerValue; this pins it to the third line and
    // to the encoded-word form.
    QVERIFY(headers.at(2).startsWith("Subject: =?utf-8?B?"));
    QVERIFY(headers.at(3).startsWith("Date: "));
    QCOMPARE(headers.mid(4),
             (QList<QByteArray>{"MIME-Version: 1.0\r", "Content-Type: text/plain; charset=UTF-8\r",
                                "Content-Transfer-Encoding: 8bit"}));
    // The Date value must parse as an RFC 2822 date.
    const QDateTime date = QDateTime::fromString(
        QString::fromLatin1(headerValue(mail.content, "Date")), Qt::RFC2822Date);
    QVERIFY(date.isValid());
    QVERIFY(qAbs(date.secsTo(before)) < 600);
    QCOMPARE(bodyOf(mail.content), receivedBody);
}

// The server writes every reply line in two pieces with pauses, so a
// multi-line reply reaches the client in many reads.
void tst_Smtp::splitRepliesAreReadWhole()
{
    // With --split the server writes every reply line in two pieces with pauses; three messages
    // run at once.
    QVERIFY(server->start({"--split"}));
    for (int i = 0; i < 3; ++i)
        send(QStringLiteral("r%1@test.local").arg(i), QStringLiteral("s"), QStringLiteral("b"));
    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 3, waitMs);
    QStringList texts = statusTexts();
    // Sorted, because the three conversations may finish in any order.
    texts.sort();
    QCOMPARE(texts,
             (QStringList{sent + "r0@test.local", sent + "r1@test.local", sent + "r2@test.local"}));
    QCOMPARE(server->mails().size(), 3);
}

void tst_Smtp::gatheredPerRecipient_data()
{
    // Gathering delay in whole seconds, handed to setDelay as a uchar.
    QTest::addColumn<int>("delay");
    QTest::newRow("next pass") << 0;
    QTest::newRow("one second") << 1;
}

// Texts for one recipient become one message, each recipient its own; the
// message takes the account settings that hold when it leaves.
void tst_Smtp::gatheredPerRecipient()
{
    QFETCH(int, delay);
    QVERIFY(server->start());
    useStoredAccount(QStringLiteral("старая тема"));
    // getDelay must read back the value just set.
    smtp->setDelay(uchar(delay));
    QCOMPARE(int(smtp->getDelay()), delay);

    // Four texts interleaved for two recipients: three for a, one for b.
    smtp->sendDelayTo(QStringLiteral("первое"), QStringLiteral("a@test.local"));
    smtp->sendDelayTo(QStringLiteral("B1"), QStringLiteral("b@test.local"));
    smtp->sendDelayTo(QStringLiteral("второе"), QStringLiteral("a@test.local"));
    smtp->sendDelayTo(QStringLiteral("третье"), QStringLiteral("a@test.local"));
    // The account changes after the texts are queued but before they leave; both messages must
    // carry the new subject.
    useStoredAccount(QStringLiteral("новая тема"));
    // Moves the clock by the gathering delay: 0 or 1000 ms.
    clock->advance(delay * 1000);

    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 2, waitMs);
    QMap<QString, QByteArray> bodies;
    for (const SmtpTestServer::Mail &mail : server->mails()) {
        QCOMPARE(decodedSubject(headerValue(mail.content, "Subject")),
                 QStringLiteral("новая тема"));
        bodies.insert(mail.to.value(0), bodyOf(mail.content));
    }
    // The texts for a, in the order queued, each ending in CRLF, in one body.
    QCOMPARE(bodies.value("a@test.local"), "первое\r\nвторое\r\nтретье\r\n");
    QCOMPARE(bodies.value("b@test.local"), QByteArray("B1\r\n"));
    QCOMPARE(bodies.size(), 2);
}

// Texts keep coming for a recipient every 100 ms, also while the first
// message is on its way: it still leaves, and every text arrives once, in
// order.
void tst_Smtp::laterTextsDoNotHoldBackGatheredMail()
{
    QVERIFY(server->start());
    useStoredAccount(QStringLiteral("s"));
    smtp->setDelay(1);
    QStringList texts;
    // Each text is its own index as a string, queued for the one recipient, after which the fake
    // clock moves 100 ms. With a 1 s delay, about ten texts pass before the gathered message is
    // due.
    const auto nextText = [&] {
        texts.append(QString::number(texts.size()));
        smtp->sendDelayTo(texts.last(), recipient);
        clock->advance(100);
    };
    // Adds texts until pending() turns nonzero; the cap of 100 ends the loop even if that never
    // happens.
    while (smtp->pending() == 0 && texts.size() < 100)
        nextText();
    // Three more texts arrive while the first message is on its way.
    for (int i = 0; i < 3; ++i)
        nextText();
    QTRY_VERIFY_WITH_TIMEOUT(!server->mails().isEmpty(), waitMs);
    // More than one text went in before the first mail arrived, so that mail gathered several
    // texts.
    QVERIFY(texts.size() > 1);
    nextText();
    // One more text after the first mail arrived, then one second, so the last texts' gathering
    // delay runs out.
    clock->advance(1000);

    QByteArray received;
    // All bodies joined must equal every text in order, so no text is lost, repeated or moved
    // between messages. For example, with texts "0" to "12" this is "0\r\n1\r\n...12\r\n".
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            received.clear();
            for (const SmtpTestServer::Mail &mail : server->mails())
                received += bodyOf(mail.content);
            return received == texts.join("\r\n").toUtf8() + "\r\n";
        }(),
        waitMs);
    // The later texts left in a message of their own.
    QVERIFY(server->mails().size() >= 2);
}

void tst_Smtp::emptyRecipientSendsNothing()
{
    QVERIFY(server->start());
    useStoredAccount(QStringLiteral("s"));
    // Three ways of sending with no recipient: the stored one, which is empty, an explicit empty
    // one, and a gathered one with an empty address. None of them may open a session.
    smtp->send(QStringLiteral("to nobody"));
    smtp->sendTo(QStringLiteral("to nobody"), QString());
    smtp->setDelay(0);
    smtp->sendDelayTo(QStringLiteral("to nobody"), QString());
    smtp->sendDelayTo(QStringLiteral("real"), recipient);
    // A zero step is enough for a text gathered with delay 0 to become due.
    clock->advance(0);

    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 1, waitMs);
    QCOMPARE(statusTexts(), QStringList{sent + recipient});
    // One session in total: the texts with no recipient opened no connection.
    QCOMPARE(server->sessions().size(), 1);
    QCOMPARE(bodyOf(server->mails().value(0).content), QByteArray("real\r\n"));
}

void tst_Smtp::rejectedConversation_data()
{
    // Arguments for the server; each --at names a step and what the server does there.
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");
    // The commands the server saw in that session, in order.
    QTest::addColumn<QStringList>("commands");

    const QString good = SmtpTestServer::password;
    // Refused at the greeting, before the client sent any command.
    QTest::newRow("greeting 554") << QStringList{"--at", "greeting=reply:554 5.3.2 No service"}
                                  << good << QStringLiteral("554 5.3.2 No service")
                                  << QStringList();
    // The server's own 535 text becomes the status.
    QTest::newRow("wrong password")
        << QStringList() << QStringLiteral("wrong")
        << QStringLiteral("535 5.7.8 Authentication credentials invalid")
        << QStringList{"EHLO", "AUTH PLAIN"};
    // The lines of a multi-line reply are joined by single spaces in the status.
    QTest::newRow("multi-line refusal")
        << QStringList{"--at", "rcpt=reply:550-5.1.1 No such user|550 5.1.1 Mailbox unavailable"}
        << good << QStringLiteral("550-5.1.1 No such user 550 5.1.1 Mailbox unavailable")
        << QStringList{"EHLO", "AUTH PLAIN", "MAIL FROM:<sender@test.local>",
                       "RCPT TO:<r@test.local>"};
    QTest::newRow("multi-line refusal, split")
        << QStringList{"--split", "--at",
                       "mail=reply:451-4.3.0 Try|451-again|451 4.3.0 later, Ошибка"}
        << good << QStringLiteral("451-4.3.0 Try 451-again 451 4.3.0 later, Ошибка")
        << QStringList{"EHLO", "AUTH PLAIN", "MAIL FROM:<sender@test.local>"};
    // A greeting with no reply code, and with a tab, is reported as its text with the tab shown as
    // a space.
    QTest::newRow("not a reply") << QStringList{"--at", "greeting=reply:hello\tthere"} << good
                                 << QStringLiteral("hello there") << QStringList();
    QTest::newRow("message refused")
        << QStringList{"--at", "message=reply:552 5.3.4 Too big"} << good
        << QStringLiteral("552 5.3.4 Too big")
        << QStringList{"EHLO", "AUTH PLAIN", "MAIL FROM:<sender@test.local>",
                       "RCPT TO:<r@test.local>", "DATA"};
}

// The reply ends the conversation with its text, and nothing more is sent.
void tst_Smtp::rejectedConversation()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, password);
    QFETCH(QString, status);
    QFETCH(QStringList, commands);
    QVERIFY(server->start(faults));

    send(recipient, QStringLiteral("s"), QStringLiteral("b"), password);
    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 1, waitMs);
    QCOMPARE(statusTexts(), QStringList{status});
    // The server closed the session before its commands are checked.
    QTRY_COMPARE_WITH_TIMEOUT(server->openSessions(), 0, waitMs);
    QCOMPARE(server->sessions(), QList<QStringList>{commands});
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    // Still one status after the conversation is gone: ending it adds no time-out status.
    QCOMPARE(statuses->count(), 1);
}

void tst_Smtp::stalledServerTimesOutOnce_data()
{
    QTest::addColumn<QString>("fault");
    // The last command the server takes before it falls silent; empty: the
    // greeting.
    QTest::addColumn<QString>("lastCommand");
    QTest::newRow("greeting") << QStringLiteral("greeting=stall") << QString();
    QTest::newRow("EHLO") << QStringLiteral("ehlo=stall") << QStringLiteral("EHLO");
    // The server stalls after the message data, with DATA as its last recorded command and the
    // mail already stored.
    QTest::newRow("after the message") << QStringLiteral("message=stall") << QStringLiteral("DATA");
}

void tst_Smtp::stalledServerTimesOutOnce()
{
    QFETCH(QString, fault);
    QFETCH(QString, lastCommand);
    QVERIFY(server->start({"--at", fault}));
    // The second argument is the reply time-out that the test then steps over with the fake clock;
    // the first stays at its default.
    smtp->setTimeouts(SimpleSmtp::defaultTimeoutMs, shortReplyMs);

    send(recipient, QStringLiteral("s"), QStringLiteral("b"));
    // Wait until the server is at its stall point before moving the clock, so the time-out falls
    // there and not earlier.
    if (lastCommand.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(server->openSessions(), 1, waitMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(server->sessions().value(0).contains(lastCommand), waitMs);
    // For the stall after the message, wait until the server has stored the mail, so the time-out
    // comes while the final reply is awaited.
    if (lastCommand == "DATA")
        QTRY_COMPARE_WITH_TIMEOUT(server->mails().size(), 1, waitMs);
    QCOMPARE(conversations(), 1);
    // Exactly one reply time-out.
    clock->advance(shortReplyMs);
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    // Only the time-out status, even where the server stored the mail.
    QCOMPARE(statusTexts(), QStringList{timedOut + recipient});
}

// The server's closing is reported at once; the conversation itself ends at
// its time-out.
void tst_Smtp::closingServerReportedThenTimesOut()
{
    QVERIFY(server->start({"--at", "mail=close"}));
    smtp->setTimeouts(SimpleSmtp::defaultTimeoutMs, shortReplyMs);

    send(recipient, QStringLiteral("s"), QStringLiteral("b"));
    // The socket error status arrives before the clock moves, and the conversation object still
    // exists.
    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 1, waitMs);
    QCOMPARE(conversations(), 1);
    // The conversation ends only when its reply time-out passes.
    clock->advance(shortReplyMs);
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    const QStringList texts = statusTexts();

    QCOMPARE(texts.size(), 2);
    // The first status starts with the numeric code of RemoteHostClosedError.
    QVERIFY2(texts.at(0).startsWith(
                 QStringLiteral("Ошибка (%1): ").arg(int(QAbstractSocket::RemoteHostClosedError))),
             qPrintable(texts.at(0)));
    QCOMPARE(texts.at(1), timedOut + recipient);
}

void tst_Smtp::lateReplyEndsNothing_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("replyStatus");
    QTest::newRow("refusal") << QStringLiteral("greeting")
                             << QStringList{"--at", "greeting=reply:554 late"}
                             << QStringLiteral("554 late");
    // For acceptance, the reply that may arrive late is the final one after the message, whose
    // outcome would be the success status.
    QTest::newRow("acceptance") << QStringLiteral("message") << QStringList() << sent + recipient;
}

// The time-out comes while the late reply is on its way: the time-out ends
// the conversation, and the reply that arrives after it is not acted on.
void tst_Smtp::lateReplyEndsNothing()
{
    QFETCH(QString, step);
    QFETCH(QStringList, faults);
    QFETCH(QString, replyStatus);
    // The server holds the reply at that step for 0.5 s of real time, while the fake clock jumps
    // the 1000 ms time-out at once, so either may reach the client first.
    QVERIFY(server->start(faults + QStringList{"--delay", step + "=0.5"}));
    smtp->setTimeouts(SimpleSmtp::defaultTimeoutMs, 1000);

    send(recipient, QStringLiteral("s"), QStringLiteral("b"));
    // Wait until the server reaches the step: an open session for the greeting, a stored mail for
    // the message.
    if (step == "greeting")
        QTRY_COMPARE_WITH_TIMEOUT(server->openSessions(), 1, waitMs);
    else
        QTRY_COMPARE_WITH_TIMEOUT(server->mails().size(), 1, waitMs);
    clock->advance(1000);
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(server->openSessions(), 0, waitMs);
    const QStringList texts = statusTexts();
    QCOMPARE(texts.size(), 1);
    // Exactly one status, whichever came first: the time-out or the reply's own outcome, never
    // both.
    QVERIFY2(texts.first() == timedOut + recipient || texts.first() == replyStatus,
             qPrintable(texts.first()));
}

void tst_Smtp::injectionRefused_data()
{
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");

    const QString from = SmtpTestServer::user;
    // A CRLF and a second RCPT command inside the recipient.
    QTest::newRow("recipient adds a command")
        << QStringLiteral("a@test.local>\r\nRCPT TO:<evil@test.local") << from
        << QStringLiteral("s");
    QTest::newRow("recipient adds a header")
        << QStringLiteral("a@test.local\nBcc: evil@test.local") << from << QStringLiteral("s");
    // A lone CR in the sender.
    QTest::newRow("sender with CR") << recipient << from + "\rX: y" << QStringLiteral("s");
    QTest::newRow("NUL in recipient")
        << QStringLiteral("a@test.local") + QChar(0) + "x" << from << QStringLiteral("s");
    // A CRLF and a Bcc header inside the subject.
    QTest::newRow("subject adds a header")
        << recipient << from << QStringLiteral("тема\r\nBcc: evil@test.local");
}

// Refused at once, without a connection; a sound message afterwards is the
// only one the server sees.
void tst_Smtp::injectionRefused()
{
    QFETCH(QString, to);
    QFETCH(QString, from);
    QFETCH(QString, subject);
    QVERIFY(server->start());

    // The sender comes from the row, so the sender row can carry its CR.
    smtp->send(to, from, SmtpTestServer::password, subject, QStringLiteral("b"), loopback,
               server->port());
    // QCOMPARE, not QTRY: the refusal is emitted synchronously inside send, before any connection.
    QCOMPARE(statuses->count(), 1);
    const QString refusal = statusTexts().first();
    QVERIFY2(refusal.startsWith(
                 QStringLiteral("Не отправлено: недопустимые символы в адресе или теме письма.")),
             qPrintable(refusal));
    // The refusal text itself carries no CR, LF or NUL.
    QVERIFY(!refusal.contains('\r') && !refusal.contains('\n') && !refusal.contains(QChar(0)));

    send(recipient, QStringLiteral("s"), QStringLiteral("b"));
    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), 2, waitMs);
    QCOMPARE(statusTexts().last(), sent + recipient);
    // One session only: the refused call opened none.
    QCOMPARE(server->sessions().size(), 1);
    QCOMPARE(server->mails().size(), 1);
    QCOMPARE(server->mails().first().to, QStringList{recipient});
    // Still seven header lines: nothing injected reached the message.
    QCOMPARE(headerLines(server->mails().first().content).size(), 7);
}

void tst_Smtp::unverifiedServerFails_data()
{
    // True: the client trusts the second test authority instead of the one that signed the
    // server's certificate.
    QTest::addColumn<bool>("otherAuthority");
    QTest::addColumn<QString>("address");
    QTest::newRow("unknown authority") << true << loopback;
    QTest::newRow("name not in certificate") << false << QStringLiteral("127.0.0.2");
}

// Like a network failure: reported, then the time-out; the server never
// sees a session, so no credential left.
void tst_Smtp::unverifiedServerFails()
{
    QFETCH(bool, otherAuthority);
    QFETCH(QString, address);
    // --host sets the address the server listens on.
    QVERIFY(server->start({"--host", address}));
    if (otherAuthority)
        smtp->setSslConfiguration(TlsTrust::configuration(certificates->otherCaFile()));
    smtp->setTimeouts(SimpleSmtp::defaultTimeoutMs, shortReplyMs);

    smtp->send(recipient, SmtpTestServer::user, SmtpTestServer::password, QStringLiteral("s"),
               QStringLiteral("b"), address, server->port());
    // At least one status, the handshake error, before the clock moves.
    QTRY_VERIFY_WITH_TIMEOUT(statuses->count() >= 1, waitMs);
    // The conversation then waits out its reply time-out, as after a network failure.
    clock->advance(shortReplyMs);
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    const QStringList texts = statusTexts();

    QVERIFY2(texts.size() >= 2, qPrintable(texts.join(" | ")));
    QVERIFY2(
        texts.first().startsWith(
            QStringLiteral("Ошибка (%1): ").arg(int(QAbstractSocket::SslHandshakeFailedError))),
        qPrintable(texts.first()));
    QCOMPARE(texts.last(), timedOut + recipient);
    // The server records no session at all, so no command, and with it no AUTH, reached it.
    QCOMPARE(server->sessions().size(), 0);
}

void tst_Smtp::connectionFailure_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("refused") << loopback;
    QTest::newRow("empty host") << QString();
}

void tst_Smtp::connectionFailure()
{
    QFETCH(QString, host);
    // No server is started in this test, so the connection is expected to be refused.
    const quint16 port = FreePort::tcp();
    QVERIFY(port != 0);

    smtp->send(recipient, SmtpTestServer::user, SmtpTestServer::password, QStringLiteral("s"),
               QStringLiteral("b"), host, port);
    // No clock step is needed: the failure ends the conversation by itself.
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    const QStringList texts = statusTexts();
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts.first().endsWith(QStringLiteral(" (%1:%2)").arg(host).arg(port)),
             qPrintable(texts.first()));
    // Some error text comes before that suffix.
    QVERIFY(texts.first().size() > QStringLiteral(" (%1:%2)").arg(host).arg(port).size());
}

void tst_Smtp::passwordNeverInStatus_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("status");
    // The server echoes the AUTH command's argument in its refusal; the status must show it with
    // the secret part replaced by "***".
    QTest::newRow("quotes the command")
        << QStringList{"--at", "auth=reply:535 5.7.8 Rejected {arg}"}
        << QStringLiteral("535 5.7.8 Rejected PLAIN ***");
    // The server echoes the decoded credentials; the user stays in the status, while "***" stands
    // where the password would be.
    QTest::newRow("quotes the credentials")
        << QStringList{"--at", "auth=reply:535 5.7.8 Rejected {decoded}"}
        << QStringLiteral("535 5.7.8 Rejected sender@test.local ***");
    QTest::newRow("accepted") << QStringList() << sent + recipient;
}

void tst_Smtp::passwordNeverInStatus()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, status);
    QVERIFY(server->start(faults));

    send(recipient, QStringLiteral("s"), QStringLiteral("b"));
    QTRY_COMPARE_WITH_TIMEOUT(conversations(), 0, waitMs);
    QCOMPARE(statusTexts(), QStringList{status});
}

// bound 0 leaves the Smtp default in force.
void tst_Smtp::parallelConversationsBounded_data()
{
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("messages");
    QTest::newRow("one at a time") << 1 << 3;
    QTest::newRow("two") << 2 << 6;
    QTest::newRow("default") << 0 << 10;
}

// Every session lasts at least half a second, so the conversations overlap
// as far as the bound lets them; the waiting ones go out in their turn.
void tst_Smtp::parallelConversationsBounded()
{
    QFETCH(int, bound);
    QFETCH(int, messages);
    // Each greeting comes 0.5 s late in real time, so sessions overlap.
    QVERIFY(server->start({"--delay", "greeting=0.5"}));
    if (bound != 0)
        smtp->setMaxConversations(bound);
    // The bound in force: the row's bound, or Smtp::defaultMaxConversations for 0.
    const int limit = bound != 0 ? bound : Smtp::defaultMaxConversations;

    for (int i = 0; i < messages; ++i)
        send(QStringLiteral("r%1@test.local").arg(i), QStringLiteral("s"), QString::number(i));
    // Checked synchronously after queueing: no more conversations exist than the bound allows.
    QVERIFY(conversations() <= limit);
    QTRY_COMPARE_WITH_TIMEOUT(statuses->count(), messages, waitMs);
    QCOMPARE(statusTexts().filter(sent).size(), messages);
    QCOMPARE(server->mails().size(), messages);
    // The server's highest count of open sessions at once never went past the bound.
    QVERIFY2(server->maxOpen() <= limit, qPrintable(QString::number(server->maxOpen())));
    QVERIFY(server->maxOpen() >= 1);
}

// One conversation at a time, the first held by a slow greeting: what waits
// behind it leaves alarm mail first, and a full queue lets go of other mail
// before any alarm, telling so once per mail.
void tst_Smtp::alarmsFirstWithinTheBound()
{
    // A 1 s greeting keeps the first conversation busy while the rest queue.
    QVERIFY(server->start({"--delay", "greeting=1"}));
    smtp->setMaxConversations(1);
    smtp->setQueueLimit(3);
    useStoredAccount(QStringLiteral("s"));
    // Other mail uses the full account, with the name as its body; an alarm goes through sendTo
    // with the stored account.
    const auto other = [this](const QString &name) {
        send(name + "@test.local", QStringLiteral("s"), name);
    };
    const auto alarm = [this](const QString &name) { smtp->sendTo(name, name + "@test.local"); };
    // With a bound of one, o1 starts at once, so o2 and o3 wait.
    other("o1");
    other("o2");
    other("o3");
    // Waiting now holds o2, o3 and a1, which fills the queue limit of 3.
    alarm("a1");
    QCOMPARE(smtp->waiting(), 3);
    // a2 pushes out the oldest other mail, o2, and the queue stays at three, with one overflow
    // status for it.
    alarm("a2");
    QCOMPARE(smtp->waiting(), 3);
    QCOMPARE(statusTexts(), QStringList{QStringLiteral(
                                "Не отправлено: очередь писем переполнена. o2@test.local")});

    QTRY_COMPARE_WITH_TIMEOUT(server->mails().size(), 4, waitMs);
    QStringList order;
    for (const SmtpTestServer::Mail &mail : server->mails())
        order.append(mail.to.value(0));
    // o1 was already on its way; behind it the alarms a1 and a2 leave before o3.
    QCOMPARE(order,
             (QStringList{"o1@test.local", "a1@test.local", "a2@test.local", "o3@test.local"}));
    QTRY_COMPARE_WITH_TIMEOUT(smtp->pending(), 0, waitMs);
    QCOMPARE(statusTexts().filter(sent).size(), 4);
    // Four success statuses plus the one overflow status.
    QCOMPARE(statusTexts().size(), 5);
}

// Forty alarms against a server that takes connections and says nothing for
// a while: the queue never holds more than its bound and lets the oldest
// alarms go, each told once; every alarm either arrives once when the server
// answers again or is told gone, the ten newest arrive.
void tst_Smtp::burstStaysWithinTheBound()
{
    constexpr int limit = 10;
    constexpr int burst = 40;
    // --stall-for 5 has the server take connections and stay silent, for 5 units of the server's
    // own real-time timing.
    QVERIFY(server->start({"--stall-for", "5"}));
    smtp->setQueueLimit(limit);
    // A 2000 ms reply time-out.
    smtp->setTimeouts(SimpleSmtp::defaultTimeoutMs, 2000);
    // Retry timing for this test: the same three-value form used in outcomes, with a 60000 ms last
    // value.
    smtp->setRetryTiming({300, 1000, 60000});
    useStoredAccount(QStringLiteral("s"));
    const auto address = [](int i) { return QStringLiteral("a%1@test.local").arg(i); };
    for (int i = 1; i <= burst; ++i) {
        // Each alarm carries its number as the text; after each one the queue must still be within
        // its bound.
        smtp->sendTo(QString::number(i), address(i));
        QVERIFY(smtp->waiting() <= limit);
    }
    // Real pace, because the server's stall lasts real time.
    QVERIFY(runUntil([this] { return smtp->pending() == 0; }, true));

    QStringList received;
    for (const SmtpTestServer::Mail &mail : server->mails())
        received.append(mail.to.value(0));
    const QString full = QStringLiteral("Не отправлено: очередь писем переполнена. ");
    // Overflow statuses with the prefix removed leave just the address that was let go.
    QStringList dropped = statusTexts().filter(full).replaceInStrings(full, QString());
    QStringList everyOutcome = received + dropped;
    QStringList all;
    for (int i = 1; i <= burst; ++i)
        all.append(address(i));
    everyOutcome.sort();
    all.sort();
    // Every address appears exactly once across delivered and let-go mail, so none is lost,
    // duplicated or both sent and dropped.
    QCOMPARE(everyOutcome, all);
    // Held by the conversations when the burst came, the first four may be
    // let go or sent; of the rest only the newest fit.
    for (int i = 5; i <= burst; ++i)
        QVERIFY2((i > burst - limit ? received : dropped).contains(address(i)),
                 qPrintable(address(i)));
}

void tst_Smtp::outcomes_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("alarm");
    // Every status line, in order, as patterns; %1 stands for the port.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("accepted");
    // The server refuses for a while of real time: the clock keeps pace.
    QTest::addColumn<bool>("realPace");

    // Matches the tries count and captures it as group 1.
    const QString tries = QStringLiteral(" \\(попыток: (\\d+)\\)");
    const QString sentAfter = QStringLiteral("^Отправлено: r@test\\.local") + tries + "$";
    const QString timeout = QStringLiteral("^Истекло время ожидания\\. r@test\\.local$");
    // The first two sessions get a 451 at MAIL and the third succeeds. Only the first refusal and
    // the final success with its count are reported.
    QTest::newRow("4xx reply, tried again")
        << QStringList{"--faulty-sessions", "2", "--at", "mail=reply:451 4.3.0 Later"} << true
        << QStringList{"^451 4\\.3\\.0 Later$", sentAfter} << 1 << false;
    // Code 1 is RemoteHostClosedError. After the first session is closed, its time-out is
    // reported, then the later success.
    QTest::newRow("connection lost, tried again")
        << QStringList{"--faulty-sessions", "1", "--at", "mail=close"} << true
        << QStringList{"^Ошибка \\(1\\): ", timeout, sentAfter} << 1 << false;
    // The first session hears no greeting, times out, and the retry delivers.
    QTest::newRow("no answer, tried again")
        << QStringList{"--faulty-sessions", "1", "--at", "greeting=stall"} << true
        << QStringList{timeout, sentAfter} << 1 << false;
    // Connections are refused for a while of real time; %1 becomes the port before matching.
    QTest::newRow("connection refused, tried again")
        << QStringList{"--refuse-for", "2"} << true
        << QStringList{" \\(127\\.0\\.0\\.1:%1\\)$", sentAfter} << 1 << true;
    // A 5xx reply ends the attempt with no retry and no mail.
    QTest::newRow("5xx reply is final")
        << QStringList{"--at", "rcpt=reply:550 5.1.1 No such user"} << true
        << QStringList{"^550 5\\.1\\.1 No such user$"} << 0 << false;
    // 451 at every try: first the refusal, then one give-up status with the count and the last
    // reply.
    QTest::newRow("4xx until given up")
        << QStringList{"--at", "mail=reply:451 4.3.0 Later"} << true
        << QStringList{"^451 4\\.3\\.0 Later$",
                       QStringLiteral("^Не отправлено \\(попыток: (\\d+)\\): r@test\\.local\\. "
                                      "451 4\\.3\\.0 Later$")}
        << 0 << false;
    // Mail sent with the full account is not an alarm and gets a single try and status.
    QTest::newRow("a test message is tried once")
        << QStringList{"--at", "mail=reply:451 4.3.0 Later"} << false
        << QStringList{"^451 4\\.3\\.0 Later$"} << 0 << false;
}

// Alarm mail is tried again after a failure that may pass, until it leaves
// or has been tried long enough; the status tells the first try as it goes
// and then only the outcome, with the number of tries, which the server's
// sessions bear out.
void tst_Smtp::outcomes()
{
    QFETCH(QStringList, faults);
    QFETCH(bool, alarm);
    QFETCH(QStringList, lines);
    QFETCH(int, accepted);
    QFETCH(bool, realPace);
    QVERIFY(server->start(faults));
    smtp->setTimeouts(SimpleSmtp::defaultTimeoutMs, 5000);
    // Short retry timing, so the given-up row ends after a handful of tries.
    smtp->setRetryTiming({300, 1000, 4000});
    useStoredAccount(QStringLiteral("s"));

    if (alarm)
        smtp->sendTo(QStringLiteral("b"), recipient);
    else
        send(recipient, QStringLiteral("s"), QStringLiteral("b"));
    // The last status must have arrived when pending() is zero.
    QVERIFY(runUntil([this] { return smtp->pending() == 0; }, realPace));
    const QStringList texts = statusTexts();
    QCOMPARE(texts.size(), lines.size());
    // Rows whose statuses carry no count stand for a single try.
    int triesTold = 1;
    for (int i = 0; i < texts.size(); ++i) {
        // The port is substituted before the pattern is compiled.
        const QRegularExpressionMatch match =
            QRegularExpression(QString(lines.at(i)).replace("%1", QString::number(server->port())))
                .match(texts.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(texts.at(i)));
        // The pattern has a tries group; the last line that has one sets the count.
        if (match.lastCapturedIndex() == 1)
            triesTold = match.captured(1).toInt();
    }
    QCOMPARE(server->mails().size(), accepted);
    // Refused connections leave no session, so for --refuse-for the sessions cannot count the
    // tries.
    if (!faults.contains("--refuse-for"))
        QCOMPARE(server->sessions().size(), triesTold);
    QVERIFY(triesTold >= 1);
}

void tst_Smtp::recipientAcceptedByClass_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("251, will forward")
        << QStringLiteral("251 2.1.5 User not local; will forward to <r@elsewhere.local>");
    QTest::newRow("251, multi-line") << QStringLiteral("251-2.1.5 Not local|251 2.1.5 Forwarded");
    QTest::newRow("252, cannot verify") << QStringLiteral("252 2.1.5 Cannot verify, will try");
}

// Any positive completion of RCPT accepts the recipient: the message goes
// on and arrives, once, in the first conversation.
void tst_Smtp::recipientAcceptedByClass()
{
    QFETCH(QString, reply);
    // RCPT is answered with the row's 251 or 252 reply; "|" separates the lines of a multi-line
    // reply.
    QVERIFY(server->start({"--at", "rcpt=reply:" + reply}));
    useStoredAccount(QStringLiteral("s"));

    smtp->sendTo(QStringLiteral("b"), recipient);
    QVERIFY(runUntil([this] { return smtp->pending() == 0; }));
    QCOMPARE(statusTexts(), QStringList{sent + recipient});
    QCOMPARE(server->mails().size(), 1);
    QCOMPARE(server->mails().first().to, QStringList{recipient});
    // One session, so the recipient was not retried.
    QCOMPARE(server->sessions().size(), 1);
    // The session went on past RCPT to DATA.
    QCOMPARE(server->sessions().first().last(), QStringLiteral("DATA"));
}

void tst_Smtp::retryTakesSettingsInForce_data()
{
    QTest::addColumn<QStringList>("firstServer");
    // Empty: nothing listens at the first port.
    QTest::newRow("nothing listens") << QStringList();
    // The first server exists but answers the greeting with 421.
    QTest::newRow("server refusing")
        << QStringList{"--at", "greeting=reply:421 4.3.2 Service not available"};
}

// An alarm fails with the settings of the moment (another account at a
// server that is not there or refuses); the operator puts them right before
// the next try, which goes to the new server with the new account, carrying
// the subject and text it was handed over with. The old server sees no
// further try.
void tst_Smtp::retryTakesSettingsInForce()
{
    QFETCH(QStringList, firstServer);
    // A second server of the test's own, with its own directory, alive to the end of the test.
    QTemporaryDir firstDir;
    QVERIFY(firstDir.isValid());
    SmtpTestServer first(firstDir.path(), *certificates);
    // Used as is when nothing should listen; otherwise replaced by the port the started server
    // reports.
    quint16 firstPort = FreePort::tcp();
    if (!firstServer.isEmpty()) {
        QVERIFY(first.start(firstServer));
        firstPort = first.port();
    }
    QVERIFY(firstPort != 0);
    QVERIFY(server->start());
    constexpr int firstPauseMs = 1000;
    // Retry timing with a first pause of 1000 ms, the step the test later takes.
    smtp->setRetryTiming({firstPauseMs, 4000, 60000});
    // The failing settings: another user and password at the first port.
    smtp->setAddress(QString(), QStringLiteral("old@test.local"), QStringLiteral("old"),
                     QStringLiteral("тема тревоги"), loopback, firstPort);

    smtp->sendTo(QStringLiteral("Пожар, ШС 5"), recipient);
    // Wait until the failed alarm is back in the queue, waiting for its retry.
    QTRY_VERIFY_WITH_TIMEOUT(smtp->waiting() == 1 && smtp->pending() == 1, waitMs);
    // The new server has seen nothing yet.
    QCOMPARE(server->sessions().size(), 0);
    useStoredAccount(QStringLiteral("новая тема"));
    // The first pause passes and the retry is due.
    clock->advance(firstPauseMs);

    QTRY_COMPARE_WITH_TIMEOUT(smtp->pending(), 0, waitMs);
    QCOMPARE(statusTexts().size(), 2);
    // The first failure and then the success, with a tries count of 2.
    QCOMPARE(statusTexts().last(), sent + recipient + QStringLiteral(" (попыток: 2)"));
    QCOMPARE(server->mails().size(), 1);
    const SmtpTestServer::Mail mail = server->mails().first();
    // Login and sender are the new account's.
    QCOMPARE(mail.login, SmtpTestServer::user);
    QCOMPARE(mail.from, SmtpTestServer::user);
    QCOMPARE(mail.to, QStringList{recipient});
    // The subject is the one the alarm was handed over with, not the new one set before the retry.
    QCOMPARE(decodedSubject(headerValue(mail.content, "Subject")), QStringLiteral("тема тревоги"));
    QCOMPARE(bodyOf(mail.content), QStringLiteral("Пожар, ШС 5\r\n").toUtf8());
    // The refusing server saw only the first try.
    if (!firstServer.isEmpty())
        QCOMPARE(first.sessions().size(), 1);
}

QTEST_GUILESS_MAIN(tst_Smtp)
#include "tst_smtp.moc"
