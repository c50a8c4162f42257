/*
 * Turns a Bot API reply body into a TelegramAnswer. A byte scan first rejects any body that may
 * repeat or escape an object key; only then does Qt parse it. The "ok" flag then picks between
 * reading the result objects and reading the refusal fields.
 */
#include "notify/telegram/TelegramAnswer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QSet>
#include <QVector>

#include <cmath>
#include <limits>

namespace {

int boundedInt(const QJsonValue &value, int fallback)
{
    const qint64 number = TelegramUpdate::wholeNumber(value, fallback);
    // A number outside int's range yields the fallback rather than a wrapped value; for example,
    // an error_code of 3000000000 reads as 0.
    return number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()
               ? int(number)
               : fallback;
}

int waitSeconds(const QJsonValue &value)
{
    constexpr int longest = std::numeric_limits<int>::max();
    if (!value.isDouble())
        return longest;
    // Truncation makes 2.7 read as 2. A value of -1, NaN, infinity or 1e10 falls outside the test
    // and reads as the largest int.
    const double seconds = std::trunc(value.toDouble());
    return std::isfinite(seconds) && seconds >= 0 && seconds <= longest ? int(seconds) : longest;
}

// The index of the quote that ends the string opened at `start`, or the
// size of the text when it never ends.
int stringEnd(const QByteArray &text, int start)
{
    // A backslash skips the character after it, so an escaped quote never ends the string.
    for (int i = start + 1; i < text.size(); ++i) {
        if (text.at(i) == '\\')
            ++i;
        else if (text.at(i) == '"')
            return i;
    }
    return text.size();
}

} // namespace

bool TelegramAnswer::mayRepeatAKey(const QByteArray &body)
{
    struct Level {
        bool object;
        bool expectKey;
        QSet<QByteArray> keys;
    };
    QVector<Level> levels;
    // Each open brace or bracket pushes a level. Whole strings are skipped, so brackets inside
    // them never change the nesting.
    for (int i = 0; i < body.size(); ++i) {
        const char c = body.at(i);
        if (c == '{' || c == '[') {
            levels.append({c == '{', c == '{', {}});
        } else if ((c == '}' || c == ']') && !levels.isEmpty()) {
            levels.removeLast();
        } else if (c == ',' && !levels.isEmpty()) {
            // After a comma inside an object the next string is a key again; inside an array it
            // never is.
            levels.last().expectKey = levels.last().object;
        } else if (c == '"') {
            const int end = stringEnd(body, i);
            if (!levels.isEmpty() && levels.last().expectKey) {
                const QByteArray key = body.mid(i + 1, end - i - 1);
                // An escaped key cannot be compared as raw bytes, so any backslash counts as a
                // possible repeat.
                if (key.contains('\\') || levels.last().keys.contains(key))
                    return true;
                levels.last().keys.insert(key);
                levels.last().expectKey = false;
            }
            i = end;
        }
    }
    return false;
}

TelegramAnswer TelegramAnswer::decode(const QByteArray &body)
{
    TelegramAnswer answer;
    if (mayRepeatAKey(body))
        return answer;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return answer;
    const QJsonObject object = document.object();
    answer.ok = object.value(QLatin1String("ok")).toBool();
    if (answer.ok)
        answer.readResult(object.value(QLatin1String("result")));
    else
        answer.readRefusal(object);
    return answer;
}

void TelegramAnswer::readResult(const QJsonValue &result)
{
    if (result.isObject()) {
        objects.append(TelegramUpdate::fromJson(result.toObject()));
        return;
    }
    // A missing or scalar "result" converts to an empty array, leaving objects empty.
    const QJsonArray items = result.toArray();
    for (const QJsonValue &item : items) {
        if (item.isObject())
            objects.append(TelegramUpdate::fromJson(item.toObject()));
    }
}

void TelegramAnswer::readRefusal(const QJsonObject &answer)
{
    errorCode = boundedInt(answer.value(QLatin1String("error_code")), 0);
    description = answer.value(QLatin1String("description")).toString();
    const QJsonValue wait =
        answer.value(QLatin1String("parameters")).toObject().value(QLatin1String("retry_after"));
    // Only an absent retry_after keeps -1; a null one is present and reads as the largest int.
    if (!wait.isUndefined())
        retryAfter = waitSeconds(wait);
}
