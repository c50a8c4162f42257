/*
 * Answers questions about a waiting request from its method name and JSON params: how it is sent,
 * which chat it names, and whether it may replace a waiting live list update.
 */
#include "notify/telegram/TelegramRequest.h"

#include "notify/telegram/TelegramUpdate.h"

bool TelegramRequest::isUpload() const
{
    return method == QLatin1String("sendPhoto") || method == QLatin1String("sendDocument");
}

qint64 TelegramRequest::chat() const
{
    return TelegramUpdate::wholeNumber(params.value(QLatin1String("chat_id")), 0);
}

bool TelegramRequest::foldsInto(const TelegramRequest &waiting) const
{
    const QLatin1String messageId("message_id");
    // Two values that both lack message_id compare equal here, so they still fold.
    return listUpdate && waiting.listUpdate && waiting.method == method &&
           waiting.chat() == chat() && waiting.params.value(messageId) == params.value(messageId);
}
