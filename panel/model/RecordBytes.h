#pragma once

#include <QByteArray>
#include <QtEndian>

// The little-endian file form of the panel records, byte by byte, so that it
// is the same on every host. Missing bytes read as 0.
class RecordBytes {
public:
    explicit RecordBytes(int size) : data(size, '\0') {}
    RecordBytes(const QByteArray &bytes, int size) : data(bytes.left(size))
    {
        data.append(QByteArray(size - data.size(), '\0'));
    }

    template <typename T> T get(int offset) const
    {
        return qFromLittleEndian<T>(data.constData() + offset);
    }
    template <typename T> void put(int offset, T value)
    {
        qToLittleEndian<T>(value, data.data() + offset);
    }
    QByteArray bytes() const { return data; }

private:
    QByteArray data;
};
