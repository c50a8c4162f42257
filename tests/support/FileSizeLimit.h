#pragma once

#include <QtGlobal>

#include <sys/resource.h>

// Makes every write that would take a file past `bytes` fail with EFBIG, as
// on a full disk, for the object's life: the soft file-size limit of a
// process (this one, or another of the same user) is lowered and put back.
// This process ignores SIGXFSZ meanwhile, or the write would end it; another
// process must ignore it of its own.
class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes, qint64 pid = 0);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isValid() const { return limited; }
    // Puts the limit back before the object goes.
    void lift();

private:
    qint64 pid;
    rlimit saved{};
    bool limited = false;
    void (*previousHandler)(int) = nullptr;
};
