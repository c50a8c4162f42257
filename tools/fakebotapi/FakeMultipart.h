#pragma once

#include "tools/fakebotapi/FakeBotApiPart.h"

#include <QList>

// Reads a multipart/form-data body into its parts, in order.
class FakeMultipart {
public:
    // False when the content type names no boundary or the body does not
    // follow it.
    static bool parse(const QByteArray &contentType, const QByteArray &body,
                      QList<FakeBotApiPart> &parts);

private:
    static QByteArray boundaryOf(const QByteArray &contentType);
    static bool readHeaders(const QByteArray &head, FakeBotApiPart &part);
    // The value of `name="value"` (or unquoted) in a header's parameters.
    static QByteArray parameter(const QByteArray &header, const QByteArray &name, bool &found);
};
