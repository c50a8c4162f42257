#pragma once

// The process's budget of open descriptors. Every client connection, journal,
// record file and front takes descriptors from one limit; running out makes
// the local server stop accepting, so the process takes all it is allowed.
namespace FileLimits {

// Raises the soft limit of open files to the hard limit. False, with a
// critical message, when the limit cannot be read or changed.
bool raiseOpenFileLimit();

} // namespace FileLimits
