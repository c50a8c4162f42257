#include "fronts/scenario/DetachedProcess.h"

#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace {
// The go-between forks and exits at once; exec of a program takes a moment.
constexpr int startBoundMs = 5000;
} // namespace

DetachedProcess::DetachedProcess(int pidOut) : pidOut(pidOut)
{
    // The program's standard streams are the server's own, as a detached
    // program's are.
    setProcessChannelMode(QProcess::ForwardedChannels);
    setInputChannelMode(QProcess::ForwardedInputChannel);
}

bool DetachedProcess::launch(const QString &program, const QStringList &arguments, qint64 &pid)
{
    int pidPipe[2] = {-1, -1};
    if (::pipe2(pidPipe, O_CLOEXEC) != 0)
        return false;
    bool started = false;
    {
        DetachedProcess process(pidPipe[1]);
        process.setProgram(program);
        process.setArguments(arguments);
        process.start();
        // Started means the program itself was executed: the go-between's
        // copy of the start pipe is gone with it, the program's with its
        // exec.
        started = process.waitForStarted(startBoundMs) && process.waitForFinished(startBoundMs) &&
                  process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    ::close(pidPipe[1]);
    pid_t programPid = 0;
    // The go-between is gone: the pid is in the pipe or never will be.
    const bool known =
        started && ::read(pidPipe[0], &programPid, sizeof programPid) == ssize_t(sizeof programPid);
    ::close(pidPipe[0]);
    pid = known ? qint64(programPid) : 0;
    return known;
}

void DetachedProcess::setupChildProcess()
{
    markInheritedCloseOnExec();
    // The server ignores SIGXFSZ for its own stores; an ignored signal
    // survives the exec, and the program is owed the default.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(SIGXFSZ, &byDefault, nullptr);
    ::setsid();
    const pid_t program = ::fork();
    if (program == 0)
        return;
    if (program > 0)
        (void)!::write(pidOut, &program, sizeof program);
    ::_exit(program > 0 ? 0 : 1);
}

// Not closed: the start pipe of QProcess must reach the exec to tell its
// outcome, and close-on-exec is all it takes.
void DetachedProcess::markInheritedCloseOnExec()
{
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit{};
    const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(INT_MAX)
                         ? int(limit.rlim_cur)
                         : INT_MAX;
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}
