#pragma once

#include <QDataStream>

// Reads containers from a Qt data stream without trusting the counts in it.
// Qt's own container reader reserves memory for whatever count the data
// claims, so a single corrupt or crafted settings file would abort the
// server on every start. Here a count that the remaining bytes cannot hold,
// or that lies above the caller's limit, is a stream error, and the values
// are appended one by one.
//
// The stream's device must hold the whole input (a buffer or a file), since
// the bytes still available bound the count.
class BoundedStreamReader {
public:
    explicit BoundedStreamReader(QDataStream &stream);

    // Reads a uint32 count and that many values, as Qt's operator>> does, and
    // leaves `out` empty on any stream error, as Qt does too. A stream that
    // is already in error yields an empty container at once, so the lists
    // after a broken one come out empty like after a short file.
    template <typename Container> bool readSequence(Container &out, quint32 maxCount)
    {
        out.clear();
        quint32 count = 0;
        if (!readCount(count, maxCount))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            typename Container::value_type value;
            in >> value;
            if (in.status() != QDataStream::Ok) {
                out.clear();
                return false;
            }
            out.append(value);
        }
        return true;
    }

private:
    bool readCount(quint32 &count, quint32 maxCount);

    QDataStream &in;
};
