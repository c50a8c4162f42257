/*
 * Turns a script's file name into a path relative to the log directory, or an empty string when
 * refused. resolve checks the name's characters, cleans it, and rejects climbs out and the
 * server's journals. It then checks on disk that the existing part of the path, links followed,
 * stays inside. With create it makes the missing directories and checks again, because the new
 * directories now exist and their links are followed too.
 */
#include "fronts/scenario/ScriptLogPath.h"

#include "core/Logging.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// The journals the server writes itself, and their rotated copies.
const QStringList &serverJournals()
{
    static const QStringList names = {
        QStringLiteral("Info.log"),
        QStringLiteral("Critical.log"),
        QStringLiteral("Fatal.log"),
        QStringLiteral("CanalLocalServer.log"),
        QStringLiteral("CanalSTcpServer.log"),
        QStringLiteral("smtp.log"),
        QStringLiteral("gsm.log"),
        QStringLiteral("telegram_in.log"),
        QStringLiteral("telegram_out.log"),
        QStringLiteral("scripts.log"),
    };
    return names;
}

bool isInside(const QString &dir, const QString &path)
{
    // The size test refuses the directory itself written with a trailing slash, such as "/log/"
    // for dir "/log".
    return path.startsWith(dir + QLatin1Char('/')) && path.size() > dir.size() + 1;
}

} // namespace

QString ScriptLogPath::resolve(const QString &name, bool create)
{
    if (!isPlain(name))
        return QString();
    const QString relative = QDir::cleanPath(name);
    // cleanPath folds inner "..", so "a/../../x" becomes "../x" and is caught here.
    if (relative == QLatin1String(".") || relative == QLatin1String("..") ||
        relative.startsWith(QLatin1String("../")) || isReserved(relative))
        return QString();
    const QString logDir = Logging::logDirectory();
    const QString path = logDir + QLatin1Char('/') + relative;
    if (create)
        Logging::makePath(logDir);
    if (!staysInside(logDir, path))
        return QString();
    if (create &&
        (!Logging::makePath(QFileInfo(path).absolutePath()) || !staysInside(logDir, path)))
        return QString();
    return relative;
}

bool ScriptLogPath::isPlain(const QString &name)
{
    if (name.isEmpty() || QDir::isAbsolutePath(name))
        return false;
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

bool ScriptLogPath::isReserved(const QString &relative)
{
    QString journal = relative;
    // "Info.log.bak" is reserved as "Info.log".
    if (journal.endsWith(QLatin1String(".bak")))
        journal.chop(4);
    return serverJournals().contains(journal);
}

// Walks up to the deepest part of the path that exists (a dangling link
// counts) and follows its links; below the log directory nothing else
// exists that could lead elsewhere.
bool ScriptLogPath::staysInside(const QString &logDir, const QString &path)
{
    const QString root = QFileInfo(logDir).canonicalFilePath();
    // No canonical path means the log directory does not exist yet, so nothing below it exists
    // either.
    if (root.isEmpty())
        return true;
    QString existing = path;
    while (isInside(logDir, existing) && !QFileInfo(existing).exists() &&
           !QFileInfo(existing).isSymLink())
        existing = QFileInfo(existing).absolutePath();
    if (!isInside(logDir, existing))
        return true;
    const QString real = QFileInfo(existing).canonicalFilePath();
    if (!isInside(root, real))
        return false;
    // When the path itself exists, its real name is checked again, so a link that resolves to a
    // journal is refused.
    return existing != path || !isReserved(real.mid(root.size() + 1));
}
