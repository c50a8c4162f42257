#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// Reads a whole file, or replaces it atomically: a reader never sees a
// half-written settings file, and a failed write leaves the old one intact.
class SimpleFileBA : public QObject {
    Q_OBJECT
public:
    enum class Access { Shared, OwnerOnly };

    explicit SimpleFileBA(QObject *parent = nullptr);

    // Creates the directory when needed. OwnerOnly gives mode 0600, for files
    // that hold a secret.
    bool write(const QByteArray &data, Access access = Access::Shared);

    // The whole content; empty when the file cannot be opened.
    QByteArray read(bool logError) const;

    QString fileName;
};
