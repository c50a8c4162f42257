/*
 * Builds a shell command that makes a started program record its pid, its parent's pid and the
 * long listing of /proc/self/fd into a directory, and reads those files back. Each file is written
 * under a .tmp name and then renamed, so written() only sees complete files. The readers give an
 * empty result or 0 when a file is missing.
 */
#include "tests/support/DescriptorListing.h"

#include <QFile>
#include <QRegularExpression>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 id(const QString &dir, int position)
{
    // simplified() turns the "pid ppid" line into single-space fields; a missing file or field
    // makes toLongLong() return 0.
    return QString::fromLatin1(readAll(dir + "/ids"))
        .simplified()
        .section(' ', position, position)
        .toLongLong();
}

} // namespace

QString DescriptorListing::shellLine(const QString &dir)
{
    // In sh -c, $$ is the shell's pid. ls lists the descriptors it inherited from the shell, plus
    // the one it opens on the directory it reads.
    return QStringLiteral("echo $$ $PPID > '%1/ids.tmp' && ls -l /proc/self/fd > '%1/fds.tmp' && "
                          "mv '%1/ids.tmp' '%1/ids' && mv '%1/fds.tmp' '%1/fds'")
        .arg(dir);
}

bool DescriptorListing::written(const QString &dir)
{
    return QFile::exists(dir + "/fds") && QFile::exists(dir + "/ids");
}

QStringList DescriptorListing::inherited(const QString &dir)
{
    // "lr-x------ 1 user group 64 Dec 15 06:59 3 -> /proc/4711/fd"
    const QRegularExpression entry(QStringLiteral("^\\S+ .* (\\d+) -> (.*)$"));
    QStringList held;
    bool standardInput = false;
    for (const QString &line : QString::fromUtf8(readAll(dir + "/fds")).split('\n')) {
        const QRegularExpressionMatch match = entry.match(line);
        if (!match.hasMatch())
            continue;
        const int fd = match.captured(1).toInt();
        const QString target = match.captured(2);
        // Descriptor 0 being present shows that the listing was really produced.
        standardInput = standardInput || fd == 0;
        // The descriptor ls opened to read the directory has /proc/<pid>/fd as its target; it is
        // not inherited, so it is skipped.
        const bool listing = target.startsWith("/proc/") && target.endsWith("/fd");
        // Descriptors 0 to 2 are the standard streams.
        if (fd > 2 && !listing)
            held.append(line);
    }
    if (!standardInput)
        held.append(QStringLiteral("no descriptor 0 in the listing of %1").arg(dir));
    return held;
}

qint64 DescriptorListing::pid(const QString &dir)
{
    return id(dir, 0);
}

qint64 DescriptorListing::parentPid(const QString &dir)
{
    return id(dir, 1);
}
