// The free ports tests draw: tests run side by side in processes of their
// own, and no two of them are handed the same port while both run, since a
// test writes its port into a server's settings well after the draw.
#include "tests/support/FreePort.h"

#include <QSet>
#include <QtTest>

#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Enough that two processes drawing at random from the range below the
// source ports would share some of them if nothing kept them apart; the
// forked one even starts from the same state of the random generator.
constexpr int draws = 200;

using Draw = std::function<quint16()>;

QList<quint16> drawAll(const Draw &draw)
{
    QList<quint16> ports;
    for (int i = 0; i < draws; ++i)
        ports.append(draw());
    return ports;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, int(n));
    return bytes;
}

// Another test process: it draws while this one does, hands its ports over
// and stays alive until told to go, as a test holds its ports to its end.
class Drawer {
public:
    explicit Drawer(const Draw &draw)
    {
        if (::pipe(ports) != 0 || ::pipe(release) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
            run(draw);
        ::close(ports[1]);
        ::close(release[0]);
    }

    ~Drawer()
    {
        ::close(release[1]);
        ::close(ports[0]);
        int status = 0;
        if (pid > 0)
            ::waitpid(pid, &status, 0);
    }

    QList<quint16> drawn() const
    {
        QList<quint16> list;
        for (const QByteArray &line : readAll(ports[0]).split('\n'))
            if (!line.isEmpty())
                list.append(line.toUShort());
        return list;
    }

    pid_t pid = -1;

private:
    // Leaves without the parent's exit handlers: the parent's test goes on.
    [[noreturn]] void run(const Draw &draw)
    {
        ::close(ports[0]);
        ::close(release[1]);
        QByteArray text;
        for (const quint16 port : drawAll(draw))
            text += QByteArray::number(port) + '\n';
        const bool written = writeAll(ports[1], text);
        ::close(ports[1]);
        char end = 0;
        while (::read(release[0], &end, 1) > 0) {
        }
        ::_exit(written ? 0 : 1);
    }

    int ports[2] = {-1, -1};
    int release[2] = {-1, -1};
};

} // namespace

class TestFreePort : public QObject {
    Q_OBJECT
private slots:
    void neverSharedWithALiveProcess_data();
    void neverSharedWithALiveProcess();
};

void TestFreePort::neverSharedWithALiveProcess_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("tcp") << false;
    QTest::newRow("udp") << true;
}

void TestFreePort::neverSharedWithALiveProcess()
{
    QFETCH(bool, udp);
    const Draw draw = udp ? Draw(&FreePort::udp) : Draw(&FreePort::tcp);
    Drawer other(draw);
    QVERIFY(other.pid > 0);
    const QList<quint16> own = drawAll(draw);
    const QList<quint16> theirs = other.drawn();
    QCOMPARE(theirs.size(), draws);

    const QSet<quint16> ownSet(own.cbegin(), own.cend());
    const QSet<quint16> theirSet(theirs.cbegin(), theirs.cend());
    QVERIFY(!ownSet.contains(0));
    QVERIFY(!theirSet.contains(0));
    QCOMPARE(ownSet.size(), draws);
    QCOMPARE(theirSet.size(), draws);
    const QSet<quint16> shared = QSet<quint16>(ownSet).intersect(theirSet);
    QVERIFY2(shared.isEmpty(), qPrintable(QString::number(*shared.cbegin())));
}

QTEST_GUILESS_MAIN(TestFreePort)
#include "tst_freeport.moc"
