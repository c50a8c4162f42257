/*
 * Keeps the base directory and the packed version in file-local variables, read and written only
 * through the namespace's functions.
 */
#include "core/AppGlobals.h"

namespace {
QString g_baseDir;
quint32 g_appVersion = 0;
} // namespace

const QString &AppGlobals::baseDir()
{
    return g_baseDir;
}

void AppGlobals::setBaseDir(const QString &dir)
{
    g_baseDir = dir;
}

quint32 AppGlobals::appVersion()
{
    return g_appVersion;
}

void AppGlobals::setAppVersion(quint32 version)
{
    g_appVersion = version;
}
