#pragma once

#include <cstdio>
#include <cstdlib>
#include <sched.h>

// For targets whose input can name a panel link, a broker or a mail or Bot
// API server: the process gets a network namespace of its own with nothing
// in it, so that no input ever reaches a host. Without one the target does
// not run at all. Called from LLVMFuzzerInitialize, before any thread.
inline void enterOwnNetwork(const char *target)
{
    if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0)
        return;
    std::fprintf(stderr, "%s: no network namespace of its own: ", target);
    std::perror("unshare");
    std::abort();
}
