/*
 * Maps record paths under baseDir() to files. load() and read() check the size against maxFileSize
 * before reading anything, save() takes its access mode from accessOf(), and decodeFields() runs a
 * record's field reader over the bytes.
 */
#include "settings/SettingsFile.h"

#include "core/AppGlobals.h"
#include "core/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <new>

SettingsFile::Load SettingsFile::load(const char *path,
                                      const std::function<bool(const QByteArray &)> &decode)
{
    const QString fileName = baseDir() + QLatin1String(path);
    // A missing file has size 0, so it passes this check and reads empty, which gives Missing. A
    // file that is too large is never read and falls through to Corrupt.
    if (QFileInfo(fileName).size() <= maxFileSize) {
        SimpleFileBA file;
        file.fileName = fileName;
        const QByteArray data = file.read(false);
        if (data.isEmpty())
            return Load::Missing;
        if (decode(data))
            return Load::Loaded;
    }
    qCritical("[SettingsFile::load] %s: файл настроек повреждён, взяты значения по умолчанию",
              qUtf8Printable(fileName));
    return Load::Corrupt;
}

QByteArray SettingsFile::read(const char *path)
{
    SimpleFileBA file;
    file.fileName = baseDir() + QLatin1String(path);
    if (QFileInfo(file.fileName).size() > maxFileSize) {
        qCritical("[SettingsFile::read] %s: файл настроек слишком велик, в копию не взят",
                  qUtf8Printable(file.fileName));
        return {};
    }
    return file.read(false);
}

bool SettingsFile::save(const char *path, const QByteArray &data)
{
    SimpleFileBA file;
    file.fileName = baseDir() + QLatin1String(path);
    return file.write(data, accessOf(path));
}

SimpleFileBA::Access SettingsFile::accessOf(const char *path)
{
    // Paths are compared by content, so any string equal to one of these constants gets owner-only
    // access, not only the constant itself.
    for (const char *secret :
         {Paths::mail, Paths::tlgBot, Paths::tlgBotRTSP, Paths::mqtt, Paths::opcua})
        if (qstrcmp(path, secret) == 0)
            return SimpleFileBA::Access::OwnerOnly;
    return SimpleFileBA::Access::Shared;
}

bool SettingsFile::makeOwnerOnly(const QString &fileName)
{
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QFile file(fileName);
    // Empty at first, so the moment before the mode is set shows nothing.
    const bool created = file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    file.close();
    if ((created || file.exists()) &&
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return true;
    qCritical("[SettingsFile::makeOwnerOnly] %s: %s", qUtf8Printable(fileName),
              qUtf8Printable(file.errorString()));
    return false;
}

bool SettingsFile::decodeFields(const QByteArray &data,
                                const std::function<bool(BoundedStreamReader &)> &readFields)
{
    // No bytes carry no record: an empty message must not reset the record in
    // force to its defaults (an empty file is told apart before this).
    if (data.isEmpty())
        return false;
    DataStream in(data);
    BoundedStreamReader reader(in);
    try {
        // Requiring atEnd refuses leftover bytes. A bad_alloc from an allocation in the reader
        // becomes a refusal rather than ending the process.
        return readFields(reader) && in.atEnd();
    } catch (const std::bad_alloc &) {
        return false;
    }
}
