#pragma once

#include <QString>

// A small file system of its own (tmpfs) mounted on a folder and filled up,
// so that every write below the folder fails with ENOSPC, as on a full disk,
// until makeRoom() takes the filler away. Unmounted when the object goes,
// whatever the test did; lazily, since the server may still hold a file
// there. Mounting needs root: isMounted() tells whether it was allowed.
class FullFileSystem {
public:
    explicit FullFileSystem(const QString &folder);
    ~FullFileSystem();
    FullFileSystem(const FullFileSystem &) = delete;
    FullFileSystem &operator=(const FullFileSystem &) = delete;

    bool isMounted() const { return mounted; }
    // Why the mount was refused.
    QString error() const { return failure; }
    // Whether a new file below the folder can take not even one byte.
    bool isFull() const;
    // Removes the filler: its room is free again.
    bool makeRoom();

private:
    void fill();

    QString folder;
    bool mounted = false;
    QString failure;
};
