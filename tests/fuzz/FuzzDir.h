#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

// A directory of its own for one input, for decoders that read a file by
// name: the input becomes the file. It lies in memory where the machine has
// a RAM disk, since the stores under test sync every file they write, and a
// fresh one each time keeps Qt's settings class from serving what it cached
// for a file of the same name.
class FuzzDir {
public:
    FuzzDir() : dir(scratchTemplate())
    {
        if (!dir.isValid())
            abort();
    }

    QString path() const { return dir.path(); }

    // The input as the file `relative` (starting with a slash) below the
    // directory; its absolute name.
    QString write(const QString &relative, const uint8_t *data, size_t size) const
    {
        const QString fileName = dir.path() + relative;
        writeFile(fileName, data, size);
        return fileName;
    }

    static void writeFile(const QString &fileName, const uint8_t *data, size_t size)
    {
        QDir().mkpath(QFileInfo(fileName).absolutePath());
        QFile file(fileName);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            abort();
    }

private:
    static QString scratchTemplate()
    {
        const QString ramDisk = QStringLiteral("/dev/shm");
        return (QFileInfo(ramDisk).isWritable() ? ramDisk : QDir::tempPath()) +
               QStringLiteral("/zelvan-fuzz-XXXXXX");
    }

    QTemporaryDir dir;
};
