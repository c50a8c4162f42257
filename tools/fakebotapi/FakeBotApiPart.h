#pragma once

#include <QByteArray>

// One part of a multipart form as it arrived.
struct FakeBotApiPart {
    QByteArray name;
    bool hasFileName = false;
    QByteArray fileName;
    QByteArray contentType;
    // The whole Content-Disposition header value.
    QByteArray disposition;
    QByteArray body;
};
