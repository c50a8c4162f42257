#pragma once

#include <QByteArray>

#include <cstdio>

// One process log ("Info.log", "Critical.log", "Fatal.log"). Not thread-safe
// by itself: the message handler serialises every use under its lock.
class MessageLogFile {
public:
    static constexpr long sizeLimit = 1048576;

    MessageLogFile() = default;
    ~MessageLogFile();
    MessageLogFile(const MessageLogFile &) = delete;
    MessageLogFile &operator=(const MessageLogFile &) = delete;

    // An empty path reopens the remembered one.
    void open(const QByteArray &path);
    void close();
    void write(const QByteArray &text);
    bool isOpen() const { return stream != nullptr; }

private:
    void rotate();

    std::FILE *stream = nullptr;
    QByteArray path;
};
