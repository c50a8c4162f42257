#include "notify/camera/CameraUrl.h"

QString CameraUrl::refusal(quint8 camera, const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("Камера %1: адрес не распознан.").arg(camera);
    // QUrl keeps the scheme in lower case.
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("rtsp") && scheme != QLatin1String("rtsps"))
        return QStringLiteral("Камера %1: адрес отклонён, допустимы только rtsp и rtsps.")
            .arg(camera);
    return {};
}

QByteArray CameraUrl::encoded(const QUrl &url)
{
    return url.toEncoded(QUrl::FullyEncoded);
}
