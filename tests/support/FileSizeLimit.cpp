/*
 * Lowers the soft RLIMIT_FSIZE of the given process through prlimit and saves the old limits,
 * which lift() puts back; pid 0 means this process, which ignores SIGXFSZ until destruction.
 */
#include "tests/support/FileSizeLimit.h"

#include <csignal>

FileSizeLimit::FileSizeLimit(qint64 bytes, qint64 pid) : pid(pid)
{
    if (pid == 0)
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // If the current limits cannot be read, nothing is lowered and isValid() stays false.
    if (::prlimit(pid_t(pid), RLIMIT_FSIZE, nullptr, &saved) != 0)
        return;
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(bytes);
    limited = ::prlimit(pid_t(pid), RLIMIT_FSIZE, &lowered, nullptr) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    lift();
    if (pid == 0)
        std::signal(SIGXFSZ, previousHandler);
}

void FileSizeLimit::lift()
{
    if (limited)
        ::prlimit(pid_t(pid), RLIMIT_FSIZE, &saved, nullptr);
    limited = false;
}
