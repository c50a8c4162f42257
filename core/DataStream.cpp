/*
 * Each constructor sets the version right away, before any byte is read or written.
 */
#include "core/DataStream.h"

DataStream::DataStream(const QByteArray &bytes) : QDataStream(bytes)
{
    setVersion(streamVersion);
}

DataStream::DataStream(QByteArray *bytes, QIODevice::OpenMode mode) : QDataStream(bytes, mode)
{
    setVersion(streamVersion);
}

DataStream::DataStream(QIODevice *device) : QDataStream(device)
{
    setVersion(streamVersion);
}
