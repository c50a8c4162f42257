#include "core/SimpleFileBA.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

SimpleFileBA::SimpleFileBA(QObject *parent) : QObject(parent) {}

bool SimpleFileBA::write(const QByteArray &data, Access access)
{
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QSaveFile file(fileName);
    bool ok = false;
    // Unbuffered: with a buffer, a write that fails at the final flush still
    // lets commit() replace the old file with a truncated one.
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // Set before the first byte goes out, so a secret is never readable
        // by others, not even in the temporary file.
        if (access == Access::OwnerOnly)
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ok = file.write(data) == data.size() && file.commit();
    }
    if (!ok || file.error() != QFileDevice::NoError)
        qCritical("[SimpleFileBA::write] %s: %s", fileName.toUtf8().constData(),
                  file.errorString().toUtf8().constData());
    return ok;
}

QByteArray SimpleFileBA::read(bool logError) const
{
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
        return file.readAll();
    if (logError)
        qCritical("[SimpleFileBA::read] %s: %s", fileName.toUtf8().constData(),
                  file.errorString().toUtf8().constData());
    return {};
}
