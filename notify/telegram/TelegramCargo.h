#pragma once

// What a message carries, from the least to the most important. It decides
// what a full queue sheds first, what goes out first and what is sent again
// when it fails on its way to the service.
enum class TelegramCargo : int {
    // A chat the bot does not serve is told so: shed first, never sent again.
    Refusal = 0,
    // An answer to a chat (menus, cards, help, lists, charts): sent once.
    Reply = 1,
    // A panel event, as a message or a photo: sent again after a failure on
    // the way until it is delivered or the retry window has passed.
    Event = 2,
    // A panel alarm: as an event, and ahead of every other message.
    Alarm = 3,
};
