#include "tests/support/FreePort.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUdpSocket>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int lowestPort = 10000;
constexpr int attempts = 500;

// Below the range the system takes source ports from: a port from that range
// can be taken by any outgoing connection before the test's server listens,
// and a client that connects while nobody listens may even be connected to
// itself.
int ephemeralStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    const int start = range.open(QIODevice::ReadOnly)
                          ? range.readAll().simplified().split(' ').value(0).toInt(&ok)
                          : 0;
    return ok && start > lowestPort + 1000 ? start : 32768;
}

// Tests run side by side in processes of their own; the claims are kept
// where every one of them looks, whatever temporary directory it was given.
QByteArray claimDirectory()
{
    return "/tmp/zelvan-test-ports-" + QByteArray::number(::getuid());
}

bool alive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Under the lock on the port's file: the reading and the writing of the
// name are one step for every process that tries the port.
bool claimLocked(int fd)
{
    char holder[32] = {};
    const ssize_t length = ::pread(fd, holder, sizeof holder - 1, 0);
    if (length > 0 && alive(QByteArray(holder, int(length)).toLongLong()))
        return false;
    const QByteArray own = QByteArray::number(qint64(::getpid()));
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, own.constData(), size_t(own.size()), 0) == own.size();
}

// A file per port names the process that drew it; a port whose process is
// gone may be drawn again.
bool claim(quint16 port)
{
    const QByteArray path = claimDirectory() + '/' + QByteArray::number(port);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool claimed = ::flock(fd, LOCK_EX) == 0 && claimLocked(fd);
    ::close(fd);
    return claimed;
}

template <typename Bind> quint16 pick(const Bind &bindable)
{
    QDir().mkpath(QFile::decodeName(claimDirectory()));
    const int end = ephemeralStart();
    for (int i = 0; i < attempts; ++i) {
        const auto port = quint16(QRandomGenerator::global()->bounded(lowestPort, end));
        if (bindable(port) && claim(port))
            return port;
    }
    return 0;
}

} // namespace

quint16 FreePort::tcp()
{
    return pick([](quint16 port) { return QTcpServer().listen(QHostAddress::Any, port); });
}

quint16 FreePort::udp()
{
    return pick([](quint16 port) { return QUdpSocket().bind(QHostAddress::Any, port); });
}

bool FreePort::ipv4Free(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}
