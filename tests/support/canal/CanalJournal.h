#pragma once

#include <QString>
#include <QStringList>

// A channel server's journal in the log directory, its lines without their
// time stamps.
class CanalJournal {
public:
    explicit CanalJournal(const QString &fileName) : name(fileName) {}

    QStringList lines() const;
    int count(const QString &text) const;
    int countStarting(const QString &start) const;

private:
    QString name;
};
