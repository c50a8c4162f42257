/*
 * Lifts the soft limit of open descriptors to the hard limit through getrlimit and setrlimit,
 * logging a critical message when either call fails.
 */
#include "core/FileLimits.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

bool FileLimits::raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qCritical("Не удается узнать предел открытых файлов: %s", std::strerror(errno));
        return false;
    }
    // Already at the hard limit: nothing to change, so no call that could fail.
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        qCritical("Не удается увеличить предел открытых файлов: %s", std::strerror(errno));
        return false;
    }
    return true;
}
