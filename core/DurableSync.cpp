#include "core/DurableSync.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

// What the sync thread works on. A sync that hangs past the stop keeps it
// alive after the DurableSync is gone.
struct DurableSync::Shared {
    ~Shared()
    {
        if (fd >= 0)
            ::close(fd);
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    SyncStep step;
    int fd = -1;
    // Set by the attach before the thread starts; the thread's alone then.
    QStringList folders;
    quint64 requested = 0;
    quint64 started = 0;
    bool stopping = false;
    bool finished = false;

    // Who hears the answers; cleared by the stop, under its own lock, so an
    // answer is either given in full before the DurableSync goes or not at
    // all. Apart from the step's lock, since a receiver in the sync thread
    // may ask for the next sync.
    std::mutex answerMutex;
    DurableSync *owner = nullptr;
};

DurableSync::DurableSync(QObject *parent) : QObject(parent), shared(std::make_shared<Shared>())
{
    shared->step = [](int descriptor) { return ::fdatasync(descriptor) == 0; };
    shared->owner = this;
}

DurableSync::~DurableSync()
{
    stop();
}

bool DurableSync::attach(int descriptor, const QStringList &folders)
{
    const std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->fd >= 0 || descriptor < 0 || shared->stopping)
        return shared->fd >= 0;
    shared->fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (shared->fd < 0)
        return false;
    shared->folders = folders;
    thread = std::thread(&DurableSync::run, shared);
    return true;
}

void DurableSync::setSyncStep(SyncStep syncStep)
{
    const std::lock_guard<std::mutex> lock(shared->mutex);
    shared->step = std::move(syncStep);
}

quint64 DurableSync::request()
{
    quint64 ticket = 0;
    {
        const std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->fd < 0)
            return 0;
        ticket = ++shared->requested;
    }
    shared->wake.notify_one();
    return ticket;
}

void DurableSync::stop()
{
    bool finished = true;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->stopping = true;
        shared->wake.notify_one();
        if (thread.joinable())
            finished = shared->ended.wait_for(lock, std::chrono::milliseconds(stopBoundMs),
                                              [this] { return shared->finished; });
    }
    {
        const std::lock_guard<std::mutex> lock(shared->answerMutex);
        shared->owner = nullptr;
    }
    if (!thread.joinable())
        return;
    // A thread still in the sync holds no more than what it shares with
    // this object, and gives no answer: the stop goes on without it.
    if (finished)
        thread.join();
    else
        thread.detach();
}

void DurableSync::run(const std::shared_ptr<Shared> &shared)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock,
                          [&] { return shared->stopping || shared->requested > shared->started; });
        if (shared->stopping)
            break;
        // Everything asked for so far was written before this sync starts.
        const quint64 ticket = shared->requested;
        shared->started = ticket;
        const SyncStep syncStep = shared->step;
        lock.unlock();
        const QString error = syncStep(shared->fd) ? syncFolders(*shared)
                                                   : QString::fromLocal8Bit(std::strerror(errno));
        {
            const std::lock_guard<std::mutex> answer(shared->answerMutex);
            if (DurableSync *owner = shared->owner)
                emit owner->synced(ticket, error.isEmpty(), error);
        }
        lock.lock();
    }
    shared->finished = true;
    shared->ended.notify_all();
}

// After the file's data: a name on the disk that leads to a file without its
// header would be no better than none. The first that fails stops the rest
// and is tried again at the next sync.
QString DurableSync::syncFolders(Shared &shared)
{
    while (!shared.folders.isEmpty()) {
        const QString folder = shared.folders.constFirst();
        if (!syncFolder(folder)) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            return QStringLiteral("%1: fsync: %2").arg(folder, why);
        }
        shared.folders.removeFirst();
    }
    return QString();
}

bool DurableSync::syncFolder(const QString &folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return ok;
}
