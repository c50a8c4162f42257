#pragma once

#include <QByteArray>
#include <QObject>

class QIODevice;
class QTimer;

// Writes to a device in order, either at once or cut into pieces of a few
// bytes with a pause between them, as a slow line or a USB adapter would
// hand them over. Nothing written later overtakes what waits.
class ChunkedWriter : public QObject {
    Q_OBJECT
public:
    explicit ChunkedWriter(QIODevice &device, QObject *parent = nullptr);

    // 0 bytes: whole writes.
    void setChunking(int bytes, int gapMs);
    void write(const QByteArray &bytes);
    // Forgets whatever waits.
    void clear();
    // Nothing waits to be written.
    bool idle() const { return waiting.isEmpty(); }

private:
    void writeChunk();

    QIODevice &device;
    QTimer *gap;
    QByteArray waiting;
    int chunkBytes = 0;
};
