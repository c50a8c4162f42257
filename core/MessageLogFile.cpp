#include "core/MessageLogFile.h"

#include <ctime>

MessageLogFile::~MessageLogFile()
{
    close();
}

void MessageLogFile::open(const QByteArray &path)
{
    if (!path.isEmpty())
        this->path = path;
    // "e": close-on-exec from the start, so that no program the server
    // starts ever holds a process log.
    if (!stream && !this->path.isEmpty())
        stream = std::fopen(this->path.constData(), "ae");
}

void MessageLogFile::close()
{
    if (stream)
        std::fclose(stream);
    stream = nullptr;
}

void MessageLogFile::write(const QByteArray &text)
{
    if (!stream)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(stream, "[%.2d.%.2d.%.2d, %.2d:%.2d:%.2d] %s\n", local.tm_mday, local.tm_mon + 1,
                 local.tm_year - 100, local.tm_hour, local.tm_min, local.tm_sec, text.constData());
    std::fflush(stream);
    if (std::ftell(stream) > sizeLimit)
        rotate();
}

// A rename, never a copy: rotation stays cheap however often it happens.
void MessageLogFile::rotate()
{
    std::rename(path.constData(), (path + ".bak").constData());
    close();
    open(QByteArray());
}
