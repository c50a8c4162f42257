/*
 * Checks a container's count before any element is read, and turns a value refused by its
 * container into a stream error, so every later read fails.
 */
#include "core/BoundedStreamReader.h"

#include <QIODevice>

BoundedStreamReader::BoundedStreamReader(QDataStream &stream) : in(stream) {}

bool BoundedStreamReader::readCount(quint32 &count, quint32 limit)
{
    // Without a device there is no byte count to bound the claim, so the read fails.
    if (in.status() != QDataStream::Ok || !in.device())
        return false;
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    // Every value takes at least one byte in the stream.
    return accept(count <= limit && qint64(count) <= in.device()->bytesAvailable());
}

bool BoundedStreamReader::accept(bool added)
{
    if (!added)
        in.setStatus(QDataStream::ReadCorruptData);
    return added;
}
