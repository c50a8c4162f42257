#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

// A journal in the log directory: one UTF-8 line per entry, moved to ".bak"
// past its size limit. A journal may keep its lines in memory so that
// configuration clients can be shown them. Used by one thread only.
class LogFile {
public:
    static constexpr int defaultSizeLimit = 1048576;
    static constexpr int scriptSizeLimit = 104857600;
    static constexpr int maxLinesReadBack = 99999;

    explicit LogFile(int sizeLimit = defaultSizeLimit);

    // Refuses a name that would leave the log directory (absolute, "..",
    // NUL or control characters); the journal then stays closed.
    bool open(const QString &name, bool keepLines);
    void write(const QString &text, bool stamp);
    void clear();

    bool isOpen() const { return file.isOpen(); }
    QString fileName() const { return file.fileName(); }
    // Empty unless the journal keeps its lines.
    QStringList lines() const { return kept ? *kept : QStringList(); }

    static bool isSafeName(const QString &name);

private:
    bool openPath(const QString &path);
    void readBack();
    void rotate();

    QFile file;
    int sizeLimit;
    std::unique_ptr<QStringList> kept;
    bool keepLines = false;
};
