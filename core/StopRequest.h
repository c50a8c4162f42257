#pragma once

// The one way to end the process: a request posted to the main thread, so it
// works from any thread and also before the main event loop runs. A fatal
// request (-1) is never turned back into a normal one by a later request.
namespace StopRequest {

void request(int exitCode);

bool requested();

// The exit code the main loop will be told to leave with (0 when none).
int exitCode();

// Forgets an earlier request; for tests that provoke one on purpose.
void resetForTest();

} // namespace StopRequest
