// Helpers of the tests of written files: listings, file kinds, private
// device nodes and FIFOs, all inside a test's own scratch directory.
#pragma once

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testutil.hh"

namespace testutil {

// names in dir, sorted
inline std::vector<std::string>
dir_entries (const std::string& dir)
{
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator (dir))
    names.push_back (entry.path().filename().string());
  std::sort (names.begin(), names.end());
  return names;
}

// lstat's mode of path, 0 when there is nothing
inline mode_t
lstat_mode (const std::string& path)
{
  struct stat st;
  return lstat (path.c_str(), &st) == 0 ? st.st_mode : 0;
}

/* A private device node at path with the given minor number of the memory
 * devices (3: discards, 7: every write fails as "disk full"); false where
 * making or opening one is not permitted, and the caller skips. Tests never
 * write to the machine's own devices. */
inline bool
make_memory_device (const std::string& path, unsigned minor)
{
  if (mknod (path.c_str(), S_IFCHR | 0666, makedev (1, minor)) != 0)
    return false;
  // a scratch directory on a nodev mount holds the node, but it cannot be opened
  const int fd = open (path.c_str(), O_WRONLY);
  if (fd < 0)
    return false;
  close (fd);
  return true;
}

/* The start of a shell command line that runs the rest as another user,
 * with no supplementary groups; empty when this process is not root and
 * so is such a user already. */
inline std::string
as_user (uid_t uid, gid_t gid)
{
  if (geteuid() != 0)
    return "";
  return "setpriv --reuid=" + std::to_string (uid) + " --regid=" + std::to_string (gid) + " --clear-groups ";
}

/* A copy of the built program in a scratch directory of its own that every
 * user may enter, for runs as another user, who may not reach the build
 * (under a home directory of mode 0700, say). */
class ProgramForOthers
{
  TempDir     m_dir;
  std::string m_path = m_dir.path ("quiltone");
public:
  ProgramForOthers()
  {
    chmod (m_dir.path().c_str(), 0755);
    std::filesystem::copy_file (QUILTONE_BIN, m_path);
    chmod (m_path.c_str(), 0755);
  }
  const std::string& path() const { return m_path; }
};

// polls until done() holds, for at most 20 seconds
inline bool
wait_until (const std::function<bool()>& done)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (20);
  while (!done())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  return true;
}

} // namespace testutil
