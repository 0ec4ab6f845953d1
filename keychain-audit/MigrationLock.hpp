#pragma once

// The exclusive lock one process holds while it migrates keychain items: a
// non-blocking flock on the empty file ".migration.lock" inside a private
// directory of the real user's.

namespace mirl::audit {

inline constexpr char kLockFileName[] = ".migration.lock";

// Returns the locked descriptor (close-on-exec), or -1 when the directory or
// the file fails a check or the lock is held elsewhere. Never leaves another
// descriptor open and never waits.
int MirlMigrationLock(const char* directory);

}  // namespace mirl::audit
