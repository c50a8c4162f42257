#pragma once

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// For targets whose input can name a serial port (the modem's, the panel
// link's): the process gets a mount namespace of its own with an empty /dev
// and no /proc/tty, so that no input ever opens a device of the machine (a
// modem, the panel's line, somebody's terminal), neither by its name nor
// through a /proc/self/fd link, and no name passes for a serial port. Without
// it the target does not run at all. Called from LLVMFuzzerInitialize,
// before any thread.
inline void hideDevices(const char *target)
{
    const bool hidden = (unshare(CLONE_NEWNS) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("none", "/dev", "tmpfs", 0, "mode=0755") == 0 &&
                        mount("none", "/proc/tty", "tmpfs", 0, "mode=0755") == 0 &&
                        access("/proc/tty/drivers", F_OK) != 0 && access("/dev/ptmx", F_OK) != 0;
    if (hidden)
        return;
    std::fprintf(stderr, "%s: the machine's devices cannot be hidden: ", target);
    std::perror("mount");
    std::abort();
}
