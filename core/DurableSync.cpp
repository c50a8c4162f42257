#include "core/DurableSync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

DurableSync::DurableSync(QObject *parent)
    : QObject(parent), step([](int descriptor) { return ::fdatasync(descriptor) == 0; })
{
}

DurableSync::~DurableSync()
{
    stop();
    if (fd >= 0)
        ::close(fd);
}

bool DurableSync::attach(int descriptor)
{
    if (fd >= 0 || descriptor < 0)
        return fd >= 0;
    fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    thread = std::thread([this] { run(); });
    return true;
}

void DurableSync::setSyncStep(SyncStep syncStep)
{
    const std::lock_guard<std::mutex> lock(mutex);
    step = std::move(syncStep);
}

quint64 DurableSync::request()
{
    if (fd < 0)
        return 0;
    quint64 ticket = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ticket = ++requested;
    }
    wake.notify_one();
    return ticket;
}

void DurableSync::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void DurableSync::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || requested > started; });
        if (stopping)
            return;
        // Everything asked for so far was written before this sync starts.
        const quint64 ticket = requested;
        started = ticket;
        const SyncStep syncStep = step;
        lock.unlock();
        const bool ok = syncStep(fd);
        const int failure = ok ? 0 : errno;
        const QString error = ok ? QString() : QString::fromLocal8Bit(std::strerror(failure));
        emit synced(ticket, ok, error);
        lock.lock();
    }
}
