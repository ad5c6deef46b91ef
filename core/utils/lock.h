// File locks (platform/utils/lock.cpp): an exclusive flock(2) on a lock file, so that separate
// processes take turns. The kernel drops the lock when its holder closes it or dies, so a
// crashed holder never blocks the next one.
#pragma once

// Takes the lock on path (created when missing), waiting at most wait_ms for another holder to
// let go. A handle (0 or more) to hand to file_unlock, or -1 when the lock was not taken in
// time or the file cannot be opened.
int file_lock(const char* path, unsigned wait_ms);
// Lets go of a lock taken with file_lock; -1 is no lock and does nothing.
void file_unlock(int handle);
