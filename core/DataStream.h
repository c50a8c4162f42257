#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

// A Qt data stream in the one encoding this system writes and reads
// everywhere: version 19 (the encodings of Qt 5.13 and later), big-endian.
// Settings files, canal messages, backups and discovery datagrams all use
// it, and the configuration tool reads them with the same version, so a Qt
// update that changes the default encoding must not change a single byte.
class DataStream : public QDataStream {
public:
    static constexpr Version streamVersion = Qt_5_13;

    // Reads `bytes`; the caller's array is never changed.
    explicit DataStream(const QByteArray &bytes);
    // Writes into `bytes`.
    explicit DataStream(QByteArray *bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly);
    explicit DataStream(QIODevice *device);
};
