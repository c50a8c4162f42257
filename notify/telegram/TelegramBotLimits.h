#pragma once

#include <QtGlobal>

// The pace and the bounds of the Bot API client.
struct TelegramBotLimits {
    // Milliseconds between two polls.
    int pollInterval = 500;
    // Milliseconds a request may go without moving a byte.
    int transferTimeout = 10000;
    // Requests started between two polls.
    int requestsPerTick = 10;
    // Requests kept waiting while the bot is off or cannot reach the service.
    int queueLimit = 500;
    // Times one request is sent again after the service asked the bot to wait.
    int rateLimitRetries = 3;
    // The longest wait, in seconds, taken from such an answer.
    int maxRetryAfter = 300;
    // An answer beyond this size fails its request.
    qint64 maxAnswerSize = 8 * 1024 * 1024;
};
