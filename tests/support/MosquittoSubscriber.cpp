/*
 * Drives mosquitto's own command-line clients as a test peer. start() launches mosquitto_sub on
 * the filter plus a private marker topic, then publishes the marker with mosquitto_pub until it
 * comes back. read() splits the tool's output into stamped messages, and messages(), retained()
 * and waitFor() call it before looking at the list. The count of messages seen before the first
 * marker separates what the broker held from what came later.
 */
#include "tests/support/MosquittoSubscriber.h"

#include <QTest>

namespace {

constexpr int processMs = 10000;
const QString marker = QStringLiteral("zelvan-test/marker");

} // namespace

MosquittoSubscriber::MosquittoSubscriber(quint16 port, const QString &filter, const QString &caFile)
    : port(port), filter(filter), caFile(caFile)
{
}

MosquittoSubscriber::~MosquittoSubscriber()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(processMs);
}

QStringList MosquittoSubscriber::connection(quint16 port, const QString &caFile)
{
    // Every tool call shares these connection options, and a CA file switches them to TLS.
    QStringList arguments{"-V", "mqttv31", "-h", "127.0.0.1", "-p", QString::number(port)};
    if (!caFile.isEmpty())
        arguments << "--cafile" << caFile;
    return arguments;
}

// The marker is published until it comes back: only then is the
// subscription known to be in place.
bool MosquittoSubscriber::start()
{
    clock.start();
    // Stamped as they arrive, whoever waits for them and however.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { read(); });
    process.start("mosquitto_sub", connection(port, caFile) +
                                       QStringList{"-t", filter, "-t", marker, "-F", "%r %t %p"});
    if (!process.waitForStarted(processMs))
        return false;
    QElapsedTimer waited;
    waited.start();
    // Each round publishes the marker again and waits up to 500 ms for it, so a marker sent before
    // the subscription took hold is simply retried. The wait ends after 20 s or when mosquitto_sub
    // exits.
    while (waited.elapsed() < 20000 && process.state() == QProcess::Running) {
        if (!publish(port, marker, QString(), false, caFile))
            return false;
        if (QTest::qWaitFor(
                [this] {
                    read();
                    return markersBefore >= 0;
                },
                500))
            return true;
    }
    qWarning("mosquitto_sub: %s", process.readAllStandardError().constData());
    return false;
}

void MosquittoSubscriber::read()
{
    partial += process.readAllStandardOutput();
    // Only complete lines are taken; a trailing piece without a newline stays in partial for the
    // next call.
    for (int end = partial.indexOf('\n'); end >= 0; end = partial.indexOf('\n')) {
        const QString line = QString::fromUtf8(partial.left(end));
        partial.remove(0, end + 1);
        Message message;
        // Lines follow "%r %t %p", so "1 a/b hello world" gives a retained message on "a/b" with
        // the payload "hello world".
        message.retained = line.startsWith('1');
        message.topic = line.mid(2).section(' ', 0, 0);
        message.payload = line.mid(2).section(' ', 1);
        message.receivedNs = clock.nsecsElapsed();
        // Markers never enter the list; only the first fixes markersBefore, and until then
        // retained() sees an empty prefix.
        if (message.topic != marker)
            received << message;
        else if (markersBefore < 0)
            markersBefore = received.size();
    }
}

QList<MosquittoSubscriber::Message> MosquittoSubscriber::messages()
{
    read();
    return received;
}

QList<MosquittoSubscriber::Message> MosquittoSubscriber::retained()
{
    QList<Message> kept;
    for (const Message &message : messages().mid(0, qMax(markersBefore, 0)))
        if (message.retained)
            kept << message;
    return kept;
}

bool MosquittoSubscriber::waitFor(const QString &topic, Message &message, int from, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            const QList<Message> all = messages();
            // Scanning starts at `from`, so with from = 3 the first three messages are skipped
            // even when they match.
            for (int i = from; i < all.size(); ++i) {
                if (all.at(i).topic == topic) {
                    message = all.at(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool MosquittoSubscriber::publish(quint16 port, const QString &topic, const QString &payload,
                                  bool retain, const QString &caFile)
{
    QStringList arguments = connection(port, caFile) + QStringList{"-t", topic, "-m", payload};
    if (retain)
        arguments << "-r";
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start("mosquitto_pub", arguments);
    const bool sent = tool.waitForFinished(processMs) &&
                      tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    if (!sent)
        qWarning("mosquitto_pub: %s", tool.readAll().constData());
    return sent;
}
