#pragma once

#include "core/AppGlobals.h"
#include "tests/fuzz/FuzzDir.h"
#include "tests/fuzz/FuzzInput.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

// An input read as a run of requests of one configuration command with
// sub-commands, each of a flag byte (bit 0: the TCP client, else the local
// one), a big-endian 16-bit length and that many bytes after the command's
// code. `Run` is built afresh, in an application directory of its own, for
// every input, and takes each request by request(local, payload).
template <typename Run> void runChannelRequests(const uint8_t *data, size_t size, quint8 code)
{
    FuzzInput::setUp();
    {
        // Before the members, which name their files by it.
        FuzzDir dir;
        AppGlobals::setBaseDir(dir.path());
        Run run;
        FuzzInput in(data, size);
        while (!in.atEnd()) {
            const quint8 flags = in.byte();
            run.request(!(flags & 1), char(code) + in.bytes(in.word()));
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
