#include "fronts/scenario/ScenarioPacking.h"

#include <QFile>

#include <zlib.h>

#include <memory>

namespace {

constexpr int lengthBytes = 4;
constexpr int chunk = 64 * 1024;

struct InflateEnd {
    void operator()(z_stream *stream) const { inflateEnd(stream); }
};

// Qt's own reader sizes its buffer by the claimed length and doubles it
// while the stream goes on, up to 2 GiB; here the output grows only with
// what actually inflates, and stops at the limit.
ScenarioPacking::Unpacked inflateBounded(const QByteArray &stream, QByteArray &out)
{
    z_stream zs{};
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    zs.avail_in = uInt(stream.size());
    if (inflateInit(&zs) != Z_OK)
        return ScenarioPacking::Unpacked::Invalid;
    const std::unique_ptr<z_stream, InflateEnd> end(&zs);
    QByteArray buffer(chunk, Qt::Uninitialized);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef *>(buffer.data());
        zs.avail_out = uInt(buffer.size());
        result = inflate(&zs, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return ScenarioPacking::Unpacked::Invalid;
        const int produced = buffer.size() - int(zs.avail_out);
        if (out.size() + produced > ScenarioPacking::maxTextBytes)
            return ScenarioPacking::Unpacked::TooLarge;
        out.append(buffer.constData(), produced);
    }
    return ScenarioPacking::Unpacked::Ok;
}

} // namespace

QByteArray ScenarioPacking::pack(const QString &text)
{
    return qCompress(text.toUtf8());
}

// An empty text packs to a zero length alone.
ScenarioPacking::Unpacked ScenarioPacking::unpack(const QByteArray &packed, QString &text)
{
    QByteArray bytes;
    if (packed.size() < lengthBytes)
        return Unpacked::Invalid;
    if (packed.size() == lengthBytes) {
        if (packed != QByteArray(lengthBytes, '\0'))
            return Unpacked::Invalid;
    } else {
        const Unpacked result = inflateBounded(packed.mid(lengthBytes), bytes);
        if (result != Unpacked::Ok)
            return result;
    }
    const int end = bytes.indexOf('\0');
    text = QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
    return Unpacked::Ok;
}

QByteArray ScenarioPacking::builtInExample()
{
    // The resource lives in a static library: nothing would pull it into
    // the program without this reference.
    Q_INIT_RESOURCE(scenario);
    QFile file(QStringLiteral(":/resources/script.sj"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QByteArray();
    return qCompress(file.readAll());
}
