#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Starts a program that the server neither waits for nor stops: in a
// session of its own, as the child of a short-lived go-between, so that it
// is nobody's child here once it runs. It holds none of the server's
// descriptors but standard input, output and error: whatever the server
// (or a library inside it) left inheritable is marked close-on-exec in the
// child before the program is executed, so that a journal or a listening
// socket never outlives the server in a program a scenario started.
class DetachedProcess : public QProcess {
    Q_OBJECT
public:
    // True once the program runs; pid is then its process id.
    static bool launch(const QString &program, const QStringList &arguments, qint64 &pid);

protected:
    // In the child, between fork and exec: only async-signal-safe calls.
    void setupChildProcess() override;

private:
    explicit DetachedProcess(int pidOut);

    static void markInheritedCloseOnExec();

    // Where the go-between writes the program's pid.
    const int pidOut;
};
