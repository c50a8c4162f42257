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
    // Requests kept waiting; the least important are shed first.
    int queueLimit = 500;
    // The longest wait, in seconds, taken from an answer that asks the bot to
    // wait.
    int maxRetryAfter = 300;
    // Milliseconds before a panel event that failed on its way is sent again;
    // the pause doubles with each failure up to the longest one.
    int retryPause = 1000;
    int retryPauseMax = 30000;
    // Milliseconds a panel event that failed on its way, or any message the
    // service asked the bot to hold back, is sent again after its first
    // failure before it is given up.
    qint64 retryWindow = 10 * 60 * 1000;
    // An answer beyond this size fails its request.
    qint64 maxAnswerSize = 8 * 1024 * 1024;
};
