#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class PanelSimulator;
class QSocketNotifier;

// The simulator's text control: one command per line, one answer line per
// command ("ok ...", or "error: ..."). help() lists the commands; the
// command-line tool reads them from standard input and prints the answers
// to standard output. Tests call execute() directly.
class ControlChannel : public QObject {
    Q_OBJECT
public:
    explicit ControlChannel(PanelSimulator &simulator, QObject *parent = nullptr);

    // Reads commands from a file descriptor (standard input: 0) until it
    // ends; answers are written to standard output.
    void listen(int fd);
    QString execute(const QString &line);

    static QString help();

signals:
    // "quit", or the end of the input.
    void quitRequested();

private:
    void readInput();
    QString run(const QString &command, const QStringList &args);
    QString zone(const QStringList &args);
    QString relay(const QStringList &args);
    QString reading(const QString &command, const QStringList &args);
    QString appendEvent(const QStringList &args);
    QString rawEvent(const QStringList &args);
    QString fault(const QStringList &args);
    QString wire(const QStringList &args);
    QString panelSetting(const QString &command, const QStringList &args);
    QString status() const;
    QString takeLog();

    PanelSimulator &sim;
    QSocketNotifier *notifier = nullptr;
    int inputFd = -1;
    QByteArray pending;
    quint64 logShown = 0;
};
