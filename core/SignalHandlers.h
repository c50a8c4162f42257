#pragma once

// SIGINT and SIGTERM end the process in order with exit code 0. The handler
// only writes one byte to a pipe; the main thread acts on it. Needs the
// application object.
void installSignalHandlers();

// The async-signal-safe part of that handling.
void onTerminateSignal(int signalNumber);
