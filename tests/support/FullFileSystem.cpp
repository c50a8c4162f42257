#include "tests/support/FullFileSystem.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Room for a few pages only: filled at once, and whatever the test writes
// after makeRoom() fits.
constexpr char options[] = "size=64k,mode=0755";
constexpr char fillerName[] = "/filler";

// Chunks of `size` bytes, written until the disk refuses one.
void writeUntilRefused(int fd, size_t size)
{
    const QByteArray chunk(int(size), 'f');
    while (::write(fd, chunk.constData(), size) > 0) {
    }
}

} // namespace

FullFileSystem::FullFileSystem(const QString &folder) : folder(folder)
{
    QDir().mkpath(folder);
    const QByteArray target = QFile::encodeName(folder);
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted = true;
    fill();
}

FullFileSystem::~FullFileSystem()
{
    if (mounted)
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

// Whole pages first, then single bytes into the last partial page.
void FullFileSystem::fill()
{
    const QByteArray filler = QFile::encodeName(folder + fillerName);
    const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    writeUntilRefused(fd, 4096);
    writeUntilRefused(fd, 1);
    ::close(fd);
}

bool FullFileSystem::isFull() const
{
    const QByteArray probe = QFile::encodeName(folder + "/probe");
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool refused = ::write(fd, "p", 1) < 0 && errno == ENOSPC;
    ::close(fd);
    ::unlink(probe.constData());
    return refused;
}

bool FullFileSystem::makeRoom()
{
    return QFile::remove(folder + fillerName);
}
