/*
 * Builds the three parts. names is declared first, so it exists before conversation receives it.
 */
#include "notify/bot/ChatBot.h"

ChatBot::ChatBot(const ChatBotInputs &inputs, QObject *parent)
    : QObject(parent), names(inputs.chatNames, inputs.settings), conversation(inputs, names),
      menus(inputs)
{
}
