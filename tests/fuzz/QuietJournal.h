#pragma once

#include <QtGlobal>

// For targets whose decoders write a journal line for every bad input: the
// lines would only slow the run down, so they go nowhere. Included by the
// one source file of a target.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}
