#pragma once

#include <QString>
#include <QStringList>

// What a started program finds open: a shell line that writes the long
// listing of its own /proc/self/fd to a file (whole, once it is complete)
// with its pid and its parent's, and the reading of that listing.
class DescriptorListing {
public:
    // For `/bin/sh -c`: the listing goes to `dir`/fds, "pid ppid" to
    // `dir`/ids; each file appears only when complete.
    static QString shellLine(const QString &dir);
    // Whether both files are there.
    static bool written(const QString &dir);
    // The listing's lines of descriptors above 2 that are not the listing's
    // own (the directory it reads): what the program inherited beyond its
    // standard streams. A listing without descriptor 0 (none, or no
    // listing) gives a line that says so.
    static QStringList inherited(const QString &dir);
    // The pid and the parent's pid the program wrote; 0 when unreadable.
    static qint64 pid(const QString &dir);
    static qint64 parentPid(const QString &dir);
};
