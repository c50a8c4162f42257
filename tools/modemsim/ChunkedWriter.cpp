/*
 * Writes bytes to a device either at once or in slices of chunkBytes separated by a single-shot
 * timer; while slices wait, later writes join the queue, so their order is kept. For example, with
 * 4-byte chunks, 10 bytes go out as 4 now, 4 after one gap and 2 after another.
 */
#include "tools/modemsim/ChunkedWriter.h"

#include <QIODevice>
#include <QTimer>

ChunkedWriter::ChunkedWriter(QIODevice &device, QObject *parent)
    : QObject(parent), device(device), gap(new QTimer(this))
{
    gap->setSingleShot(true);
    connect(gap, &QTimer::timeout, this, &ChunkedWriter::writeChunk);
}

void ChunkedWriter::setChunking(int bytes, int gapMs)
{
    chunkBytes = bytes;
    gap->setInterval(gapMs);
}

void ChunkedWriter::write(const QByteArray &bytes)
{
    if (chunkBytes <= 0 && waiting.isEmpty()) {
        if (device.isOpen())
            device.write(bytes);
        return;
    }
    waiting.append(bytes);
    if (!gap->isActive())
        writeChunk();
}

void ChunkedWriter::clear()
{
    waiting.clear();
    gap->stop();
}

void ChunkedWriter::writeChunk()
{
    const int size = chunkBytes > 0 ? chunkBytes : waiting.size();
    if (device.isOpen())
        device.write(waiting.left(size));
    waiting.remove(0, size);
    if (!waiting.isEmpty())
        gap->start();
}
