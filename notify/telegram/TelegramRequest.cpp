#include "notify/telegram/TelegramRequest.h"

bool TelegramRequest::isUpload() const
{
    return method == QLatin1String("sendPhoto") || method == QLatin1String("sendDocument");
}
