/*
 * Appends simplified, optionally time-stamped lines to a file under the log directory, flushing
 * each one and moving the file to ".bak" once it passes its limit. open checks the relative name,
 * and openPath creates the folder and opens for append. A journal that keeps lines reads the
 * existing file back into memory.
 */
#include "core/LogFile.h"

#include "core/Logging.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

LogFile::LogFile(int sizeLimit) : sizeLimit(sizeLimit) {}

bool LogFile::isSafeName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return false;
    if (QDir::isAbsolutePath(name))
        return false;
    // Only whole parts between slashes count: "a/../b" is refused, while "a..b" or ".hidden" pass.
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QStringLiteral("."));
}

bool LogFile::open(const QString &name, bool keepLines)
{
    // A second open keeps the first file and reports success, whatever name it is given.
    if (file.isOpen())
        return true;
    if (!isSafeName(name))
        return false;
    this->keepLines = keepLines;
    return openPath(QStringLiteral("%1/%2").arg(Logging::logDirectory(), name));
}

bool LogFile::openPath(const QString &path)
{
    Logging::makePath(QFileInfo(path).absolutePath());
    file.setFileName(QFileInfo(path).absoluteFilePath());
    // ReadWrite in a keeping journal lets readBack seek to the start and read, while writes still
    // go to the end.
    const QIODevice::OpenMode mode = QIODevice::Append | QIODevice::Text |
                                     (keepLines ? QIODevice::ReadWrite : QIODevice::WriteOnly);
    const bool opened = file.open(mode);
    if (keepLines) {
        // A fresh list even when opening fails, so lines() is then empty rather than stale.
        kept = std::make_unique<QStringList>();
        if (opened)
            readBack();
    }
    return opened;
}

void LogFile::readBack()
{
    file.seek(0);
    // Reads from the start, so of a longer file only its first maxLinesReadBack lines are kept.
    while (kept->size() < maxLinesReadBack && !file.atEnd()) {
        QByteArray line = file.readLine();
        // A NUL ends the line's text; the bytes after it are dropped.
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        kept->append(QString::fromUtf8(line).simplified());
    }
}

void LogFile::write(const QString &text, bool stamp)
{
    if (!file.isOpen())
        return;
    QString line = text.simplified();
    if (stamp) {
        const QDateTime now = QDateTime::currentDateTime();
        line = QStringLiteral("[%1, %2] %3")
                   .arg(now.toString(QStringLiteral("dd.MM.yy")),
                        now.toString(QStringLiteral("hh:mm:ss")), line);
    }
    // The kept line is the stamped, simplified text without its newline.
    if (kept)
        kept->append(line);
    file.write((line + QLatin1Char('\n')).toUtf8());
    file.flush();
    // Checked after the write, so the file may pass the limit by one line before it moves.
    if (file.size() > sizeLimit)
        rotate();
}

// Reopens the same absolute path, so a journal in a subdirectory stays there.
void LogFile::rotate()
{
    const QString path = file.fileName();
    // Any older backup goes first, since rename fails onto an existing file; one backup generation
    // is kept.
    QFile::remove(path + ".bak");
    file.rename(path + ".bak");
    file.close();
    // openPath gives a keeping journal a new list and reads back the now empty file, so its kept
    // lines restart empty.
    openPath(path);
}

void LogFile::clear()
{
    // No file name, as after a refused name: nothing to clear.
    if (file.fileName().isEmpty())
        return;
    // Truncated in place, so the open handle keeps writing to the same file.
    if (file.isOpen())
        file.resize(0);
    QFile::remove(file.fileName() + ".bak");
    if (kept)
        kept->clear();
}
