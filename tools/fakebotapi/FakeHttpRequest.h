#pragma once

#include <QByteArray>
#include <QMap>

// One HTTP/1.1 request as it arrived.
struct FakeHttpRequest {
    QByteArray method;
    // Path and query.
    QByteArray target;
    // Names in lower case.
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};
