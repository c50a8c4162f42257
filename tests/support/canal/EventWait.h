#pragma once

#include <functional>

// Runs the thread's events until done() holds or timeoutMs have passed,
// sleeping only while no event is due: a client that shares its thread with
// the server sees each reply as soon as the server has written it.
bool waitForEvents(const std::function<bool()> &done, int timeoutMs);
