#pragma once

// SIGINT and SIGTERM end the process in order with exit code 0. The handler
// only writes one byte to a pipe; the main thread acts on it. SIGXFSZ is
// ignored, so that a write past a file-size limit fails instead of killing
// the process. Needs the application object.
void installSignalHandlers();

// The async-signal-safe part of that handling.
void onTerminateSignal(int signalNumber);
