#include "turnlock.hh"
#include "utils.hh"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct flock
turn_lock()
{
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = turn_lock_offset;
  lock.l_len = 1;
  return lock;
}

// another run's turn: a write lock of an open file description, which has no process, on exactly the turn's byte
bool
is_turn_of_another_run (const struct flock& lock)
{
  return lock.l_type == F_WRLCK && lock.l_start == turn_lock_offset && lock.l_len == 1 && lock.l_pid == -1;
}

} // namespace

/* The wait polls, so that a lock that another program takes meanwhile is
 * looked at anew, and never waited for. */
void
take_turn (int fd, const std::string& filename)
{
  bool said = false;
  for (useconds_t pause = 1000;; pause = std::min<useconds_t> (pause * 2, 50000))
    {
      struct flock lock = turn_lock();
      if (fcntl (fd, F_OFD_SETLK, &lock) == 0)
        return;
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN && errno != EACCES)
        return;   // no such locks here

      struct flock in_the_way = turn_lock();
      if (fcntl (fd, F_OFD_GETLK, &in_the_way) != 0)
        return;
      if (in_the_way.l_type == F_UNLCK)
        continue;   // gone meanwhile
      if (!is_turn_of_another_run (in_the_way))
        return;
      if (!said)
        warning ("quiltone: waiting for another run that writes %s\n", filename.c_str());
      said = true;
      usleep (pause);
    }
}
