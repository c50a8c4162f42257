#pragma once

#include <QString>

// Where a script may write and look for files: inside the log directory,
// never in one of the server's own journals. A script's name comes from a
// scenario the configuration tool uploaded, so it is outside input: a name
// with a zero byte (Qt would open the path cut short there), a control
// character, an absolute path, a climb out with "..", or a symbolic link
// that leads out is refused.
class ScriptLogPath {
public:
    // The cleaned name relative to the log directory, which is the path a
    // journal opened on it uses; empty when refused. With `create` the
    // missing directories of the path are made, inside the log directory.
    static QString resolve(const QString &name, bool create);

private:
    static bool isPlain(const QString &name);
    static bool isReserved(const QString &relative);
    // The existing part of the path, links followed, still inside.
    static bool staysInside(const QString &logDir, const QString &path);
};
