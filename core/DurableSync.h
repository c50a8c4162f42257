#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

// Makes what was written to a file durable without holding up the thread
// that wrote it: the sync runs on a thread of its own, and its outcome comes
// back as a signal, queued to the receivers' thread. A request is answered
// by the first sync that starts after it, so the answer covers every write
// made before the request; requests that meet a sync under way share the
// next one, so a slow disk costs one sync at a time, never a queue of them.
class DurableSync : public QObject {
    Q_OBJECT
public:
    // Makes the file behind the descriptor durable; on failure false, with
    // the reason in errno.
    using SyncStep = std::function<bool(int fd)>;

    // How long a stop waits for the sync under way.
    static constexpr int stopBoundMs = 3000;

    explicit DurableSync(QObject *parent = nullptr);
    // Stops; requests not yet started stay unanswered.
    ~DurableSync() override;

    // The file to sync, through a duplicate of its descriptor, so the file
    // may be closed before the sync thread ends. Only the first call with an
    // open descriptor counts: a file that opens late is attached then.
    // `folders` hold names not yet on the disk (a file created while the
    // program runs, where its writer must not wait for them): each sync
    // syncs them after the file until each has succeeded once, and is
    // answered as failed while one fails, so that no record counts as
    // durable before the name that leads to it.
    bool attach(int fd, const QStringList &folders = {});
    // Makes the names in a folder durable; on failure false, with the reason
    // in errno.
    static bool syncFolder(const QString &folder);
    // Replaces fdatasync; for tests that hold or fail the sync.
    void setSyncStep(SyncStep step);
    // A sync of everything written so far; its ticket comes back in synced().
    // 0 when no file is attached: nothing will answer.
    quint64 request();
    // Ends the thread after the sync under way, waiting for it stopBoundMs
    // at most. A sync that takes longer (a dead disk) is left to end on its
    // own: its answer is never given, and the duplicate descriptor is closed
    // when it returns.
    void stop();

signals:
    // Every request up to and including `ticket` is answered: on the disk
    // when `ok`, otherwise `error` tells why not.
    void synced(quint64 ticket, bool ok, const QString &error);

private:
    struct Shared;

    static void run(const std::shared_ptr<Shared> &shared);
    static QString syncFolders(Shared &shared);

    // Owned together with the thread, which may outlive this object.
    std::shared_ptr<Shared> shared;
    std::thread thread;
};
