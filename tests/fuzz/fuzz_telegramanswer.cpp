// Bot API answers as they arrive from the service: whatever the bytes, the
// decoder never overruns or overflows, a refusal carries no objects, a
// success no refusal, and every object is consistent with what was found in
// it.
#include "notify/telegram/TelegramAnswer.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(const TelegramUpdate &update)
{
    const bool messageFields = update.edited || update.hasChat || update.hasMessageId ||
                               update.hasSender || update.hasText;
    if (!update.hasMessage && messageFields)
        abort();
    if ((!update.hasChat && update.chatId != 0) || (!update.hasSender && update.senderId != 0) ||
        (!update.hasMessageId && update.messageId != 0) ||
        (!update.hasUpdateId && update.updateId != 0) ||
        (!update.hasText && !update.text.isEmpty()))
        abort();
    // A button press names its chat only, never who wrote there.
    if (!update.callbackData.isEmpty() &&
        (!update.firstName.isEmpty() || !update.lastName.isEmpty()))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    const TelegramAnswer answer = TelegramAnswer::decode(body);
    if (answer.ok &&
        (answer.errorCode != 0 || answer.retryAfter != -1 || !answer.description.isEmpty()))
        abort();
    if (!answer.ok && !answer.objects.isEmpty())
        abort();
    for (const TelegramUpdate &update : answer.objects)
        check(update);
    return 0;
}
