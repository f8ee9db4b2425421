// Runs that copy their output into one existing file take turns, so that it
// ends as the whole output of one of them. A run's turn is a write lock of
// its open file description on one byte far beyond the end of any file
// (turn_lock_offset), so that another run's turn is told from any other lock
// exactly: F_OFD_GETLK shows it with that start and length, and without a
// process. Only that is waited for. Any other lock in the way (the caller's
// around the run, a reader's, a POSIX or flock(2) lock, on a range or the
// whole file, passed to the run or not) is another program's: the copy goes
// ahead as any other writer's would, as cp's does.
#pragma once

#include <string>
#include <sys/types.h>

static_assert (sizeof (off_t) >= 8, "the turn lock lies beyond 32-bit offsets");

// the byte a run locks while it copies: 2^62, beyond the largest file any file system holds
constexpr off_t turn_lock_offset = off_t (1) << 62;

/* Waits while another run copies into the file open as fd (saying so once,
 * with filename), then takes the turn, which lasts until fd's open file
 * description is closed. Where the file system has no such locks, or
 * another program's lock covers the byte, it goes ahead without one. */
void take_turn (int fd, const std::string& filename);
