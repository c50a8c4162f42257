#pragma once

class QSettings;

// Writes a settings file's pending changes. The settings class guards each
// write with a lock file beside it and waits half a minute for one it finds
// empty; a kill in the instant between creating that file and naming its
// process in it leaves such a file. Only one copy of the server uses these
// files (InstanceGuard), and the lock's owner names itself in the same call
// that creates it, so an empty lock is a dead one: it is removed first,
// since the thread that would wait also carries the panel link.
class SettingsSync {
public:
    static void sync(QSettings &settings);
};
