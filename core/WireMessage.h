#pragma once

#include "core/DataStream.h"

#include <QByteArray>

// The one form of every message that crosses a canal: a Qt data stream of
// version 19 (big-endian, Qt's encodings of strings, containers and
// variants) that begins with a one-byte code.
namespace WireMessage {

inline constexpr QDataStream::Version streamVersion = DataStream::streamVersion;

template <typename Code, typename... Fields> QByteArray build(Code code, const Fields &...fields)
{
    QByteArray bytes;
    DataStream out(&bytes);
    out << qint8(code);
    ((out << fields), ...);
    return bytes;
}

// A reply that has the form of a broadcast or a push.
inline void append(QDataStream &out, const QByteArray &message)
{
    out.writeRawData(message.constData(), message.size());
}

// Every field was there and nothing is left over: a request of another
// shape is not one the tool sends, whatever Qt would make of it.
inline bool complete(const QDataStream &in)
{
    return in.status() == QDataStream::Ok && in.atEnd();
}

} // namespace WireMessage
