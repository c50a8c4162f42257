#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Readers of single lines of modem answers (3GPP TS 27.005 and TS 27.007 in
// verbose mode). Every reader takes any bytes; what it cannot read comes out
// as "nothing" (an empty text, -1, false), never as a guess.
class AtReply {
public:
    enum class Final { None, Ok, Error, CmeError, CmsError };

    // Whether the line ends an answer, and how.
    static Final finalOf(const QByteArray &line);
    // The text after the first `key` in the first line that holds it,
    // whitespace simplified; empty when no line holds it.
    static QByteArray findError(const QList<QByteArray> &lines, const QByteArray &key);
    // A "+NAME: a,b,c" line: the name with its colon ("+CSQ:") and the
    // fields, each trimmed; false for any other line.
    static bool splitReply(const QByteArray &line, QByteArray &name, QList<QByteArray> &fields);
    // Lines that mean the same inside an answer or outside one: the
    // unsolicited result codes and the status reports.
    static bool isSelfContained(const QByteArray &line);

    // "+CSQ:": the signal level in percent (0 to 100).
    static int levelOf(const QList<QByteArray> &fields);
    // "+CREG:": the registration state (0 to 5), -1 when field 1 is no number.
    static int registrationOf(const QList<QByteArray> &fields);
    // "+COPS:": the operator name without its quotes.
    static QString operatorOf(const QList<QByteArray> &fields);
    // "+COPS:": the operator is given as a number.
    static bool isNumericOperator(const QList<QByteArray> &fields);
    // "+CMGL:": the storage index, -1 when field 0 is no number.
    static qint64 storageIndexOf(const QList<QByteArray> &fields);
    // A line of hexadecimal digits, even in number (a PDU).
    static bool isHexLine(const QByteArray &line);
};
