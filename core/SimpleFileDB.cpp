#include "core/SimpleFileDB.h"

#include "core/DurableSync.h"
#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <unistd.h>

SimpleFileDB::SimpleFileDB(QObject *parent) : QObject(parent) {}

SimpleFileDB::~SimpleFileDB()
{
    if (file.isOpen())
        file.close();
}

bool SimpleFileDB::openFile(const QString &path, int recordSize, OnHeaderMismatch onMismatch,
                            Durability durability)
{
    if (file.isOpen())
        return true;
    this->durability = durability;
    this->recordSize = quint8(recordSize);
    if (this->recordSize == 0) {
        qCritical("[SimpleFileDB::openFile] %s: недопустимый размер записи %d",
                  path.toUtf8().constData(), recordSize);
        return false;
    }
    if (!openWithHeader(path, onMismatch))
        return false;
    if (!syncHeader()) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        return failOpen(QStringLiteral("fdatasync: ") + why);
    }
    lastFailure.clear();
    return true;
}

bool SimpleFileDB::reopen()
{
    if (file.isOpen())
        return true;
    // Never asked for a file: nothing to try, nothing to say.
    if (file.fileName().isEmpty()) {
        lastFailure.clear();
        return false;
    }
    if (!openWithHeader(file.fileName(), OnHeaderMismatch::Refuse))
        return false;
    lastFailure.clear();
    return true;
}

QStringList SimpleFileDB::takeFoldersToSync()
{
    if (!headerUnsynced)
        return {};
    QStringList folders{QFileInfo(file.fileName()).absolutePath()};
    for (auto made = unsyncedFolders.crbegin(); made != unsyncedFolders.crend(); ++made)
        folders << QFileInfo(*made).absolutePath();
    headerUnsynced = false;
    unsyncedFolders.clear();
    return folders;
}

bool SimpleFileDB::openWithHeader(const QString &path, OnHeaderMismatch onMismatch)
{
    const QStringList madeFolders = makeFolders(QFileInfo(path).absolutePath());
    if (durability == Durability::Synced)
        unsyncedFolders << madeFolders;
    file.setFileName(path);
    // Unbuffered: a failed write must show at once, not at a later flush.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return failOpen(file.errorString());
    size = file.size();
    recount();
    if (size == 0 && !writeHeader())
        return failOpen(file.errorString());
    if (size > 0 && !headerMatches()) {
        refuseHeader(path, onMismatch);
        return false;
    }
    return true;
}

// The folders on the way to `folder` that did not exist and were made,
// the outermost first.
QStringList SimpleFileDB::makeFolders(const QString &folder)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(QDir(folder).absolutePath()); !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).absolutePath();
        if (parent == at)
            break;
        at = parent;
    }
    QDir().mkpath(folder);
    return missing;
}

// `size` stays 0: the first record still goes right behind the header.
bool SimpleFileDB::writeHeader()
{
    if (file.write(reinterpret_cast<const char *>(&recordSize), 1) != 1)
        return false;
    headerUnsynced = durability == Durability::Synced;
    return true;
}

bool SimpleFileDB::headerMatches()
{
    char header = 0;
    return file.read(&header, 1) == 1 && quint8(header) == recordSize;
}

// A synced store is on the disk from its first byte on, its name in the
// folder and the names of the folders made for it included, or a power cut
// could take the whole file.
bool SimpleFileDB::syncHeader()
{
    if (!headerUnsynced)
        return true;
    if (::fdatasync(file.handle()) != 0)
        return false;
    for (const QString &folder : takeFoldersToSync())
        syncFolder(folder);
    return true;
}

// A file that could not take its header, or whose header may not be on the
// disk, is not a store: closed, it takes no record, and the next open
// writes or syncs the header first.
bool SimpleFileDB::failOpen(const QString &why)
{
    file.close();
    size = 0;
    count = 0;
    report("[SimpleFileDB::openFile]", why);
    return false;
}

void SimpleFileDB::refuseHeader(const QString &path, OnHeaderMismatch onMismatch)
{
    file.close();
    size = 0;
    count = 0;
    const QString text =
        QStringLiteral("[SimpleFileDB::openFile]: Не совпадает размер записи файла %1").arg(path);
    lastFailure = text;
    if (onMismatch == OnHeaderMismatch::Fatal)
        Logging::fatalMessage(text);
    else if (reportFailures)
        qCritical("%s", text.toUtf8().constData());
}

void SimpleFileDB::report(const char *where, const QString &why)
{
    lastFailure = why;
    if (reportFailures) {
        qCritical("%s %s: %s", where, file.fileName().toUtf8().constData(),
                  why.toUtf8().constData());
    }
}

int SimpleFileDB::append(const QByteArray &data)
{
    const int index = count;
    return writeRecord(index, data) ? index : -1;
}

bool SimpleFileDB::writeRecord(int index, const QByteArray &data)
{
    if (!file.isOpen() || index < 0) {
        lastFailure = file.isOpen() ? QStringLiteral("индекс записи %1").arg(index)
                                    : QStringLiteral("файл не открыт");
        return false;
    }
    const qint64 offset = offsetOf(index);
    if (!file.seek(offset)) {
        lastFailure = file.errorString();
        return false;
    }
    QByteArray record = data.left(recordSize);
    record.append(QByteArray(recordSize - record.size(), '\0'));
    if (file.write(record) != recordSize) {
        recoverFromFailedWrite();
        return false;
    }
    lastFailure.clear();
    cachedIndex = index;
    cached = record;
    if (offset + recordSize > size) {
        size = offset + recordSize;
        recount();
    }
    return true;
}

// After a failed or short write the file may hold a partial tail. Counting
// from the real length keeps the count honest and lets the next append
// overwrite the partial bytes instead of leaving zero-filled phantom records.
void SimpleFileDB::recoverFromFailedWrite()
{
    const QString why = file.errorString();
    file.unsetError();
    size = file.size();
    recount();
    cachedIndex = -1;
    cached.clear();
    report("[SimpleFileDB::writeRecord]", why);
}

// The file is on the disk already; a folder that fails its sync only means
// its name may not survive a power cut, which is worth a line.
void SimpleFileDB::syncFolder(const QString &folder)
{
    if (DurableSync::syncFolder(folder) || !reportFailures)
        return;
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    qCritical("[SimpleFileDB::openFile] %s: fsync: %s", qUtf8Printable(folder),
              qUtf8Printable(why));
}

QByteArray SimpleFileDB::record(int index)
{
    if (index != cachedIndex)
        readRecord(index);
    return cached;
}

void SimpleFileDB::readRecord(int index)
{
    if (!file.isOpen() || index < 0 || !file.seek(offsetOf(index))) {
        cachedIndex = -1;
        cached.clear();
        return;
    }
    cached = file.read(recordSize);
    cachedIndex = index;
}

void SimpleFileDB::recount()
{
    count = size < 2 ? 0 : int((size - 1) / recordSize);
}
