#pragma once

#include <QString>

// One message waiting for its conversation, with what its tries so far
// decide about the next one.
struct OutgoingMail {
    QString to;
    // The account of a mail given with its own; alarm mail takes the stored
    // account afresh at each try.
    QString from;
    QString pass;
    QString subject;
    QString body;
    QString host;
    ushort port = 0;
    // Alarm mail goes ahead of any other and is tried again after a failure
    // that may pass.
    bool alarm = false;
    // Conversations started for it so far.
    int tries = 0;
    // On the mail queue's clock; -1 while it has not failed.
    qint64 firstFailureMs = -1;
    // Not to be started before this moment of the mail queue's clock.
    qint64 dueMs = 0;
    // Its place among the mails of its kind: a mail tried again keeps it.
    quint64 order = 0;
};
