#pragma once

#include <QString>

// The process-wide values every component reads. Both are written once in
// main (or a test's main) before any other thread exists and only read
// afterwards, so they need no lock.
namespace AppGlobals {

inline constexpr char applicationName[] = "ZELVAN";
inline constexpr char applicationVersion[] = "3.2.0";
inline constexpr char organisationDomain[] = "zelvan.example.org";

// The application directory without a trailing separator.
const QString &baseDir();
void setBaseDir(const QString &dir);

// major << 16 | minor << 8 | patch.
quint32 appVersion();
void setAppVersion(quint32 version);

} // namespace AppGlobals

using AppGlobals::appVersion;
using AppGlobals::baseDir;
