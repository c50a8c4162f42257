/*
 * Deletes a zero-length lock file beside the settings file before syncing, so the sync cannot
 * stall waiting on it.
 */
#include "core/SettingsSync.h"

#include <QFileInfo>
#include <QSettings>

void SettingsSync::sync(QSettings &settings)
{
    const QString lock = settings.fileName() + QStringLiteral(".lock");
    const QFileInfo info(lock);
    if (info.exists() && info.size() == 0) {
        if (QFile::remove(lock))
            qWarning("[SettingsSync] %s: пустой файл блокировки удалён", qUtf8Printable(lock));
    }
    settings.sync();
}
