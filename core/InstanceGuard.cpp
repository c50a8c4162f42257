#include "core/InstanceGuard.h"

#include <QCryptographicHash>
#include <QSystemSemaphore>

QString InstanceGuard::keyFor(const QString &executablePath)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(executablePath.toUtf8(), QCryptographicHash::Sha3_256).toHex());
}

InstanceGuard::InstanceGuard(const QString &executablePath)
{
    const QString key = keyFor(executablePath);
    // Held across the check so that two copies starting together cannot both pass.
    QSystemSemaphore semaphore(key + "sem", 1, QSystemSemaphore::Open);
    semaphore.acquire();
    {
        // A copy that died left its segment with nobody attached; attaching
        // and detaching once removes it.
        QSharedMemory stale(key + "smem");
        if (stale.attach(QSharedMemory::ReadWrite))
            stale.detach();
    }
    memory.setKey(key + "smem");
    if (memory.attach(QSharedMemory::ReadWrite)) {
        memory.detach();
        running = true;
    } else if (!memory.create(1, QSharedMemory::ReadWrite)) {
        qCritical("[InstanceGuard] %s", memory.errorString().toUtf8().constData());
    }
    semaphore.release();
}
