// Helpers of the tests of written files: material to write, listings, file
// kinds, private device nodes and FIFOs, all inside a test's own scratch
// directory.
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

#include <gtest/gtest.h>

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

// s in single quotes, for a shell command line (s holds none)
inline std::string
quoted (const std::string& s)
{
  return "'" + s + "'";
}

/* A short noise WAV, a FLAC that breaks off half way (add fails on it
 * after the output is open), and what add makes of the WAV, in a directory
 * that every user may read; message is what add marks it with. */
struct Material
{
  std::string wav, broken, marked;
};

inline Material
make_material (const TempDir& dir, const std::string& message)
{
  EXPECT_EQ (chmod (dir.path().c_str(), 0755), 0);
  Material m { dir.path ("in.wav"), dir.path ("broken.flac"), "" };
  EXPECT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + m.wav + " synth 2 pinknoise vol 0.3").status, 0);
  EXPECT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + dir.path ("long.flac") +
                              " synth 20 pinknoise vol 0.3").status, 0);
  const std::string flac = read_file (dir.path ("long.flac"));
  write_file (m.broken, flac.substr (0, flac.size() / 2));
  unlink (dir.path ("long.flac").c_str());

  EXPECT_EQ (testutil::quiltone ({ "add", "-q", m.wav, dir.path ("marked.wav"), message }).status, 0);
  m.marked = read_file (dir.path ("marked.wav"));
  unlink (dir.path ("marked.wav").c_str());
  return m;
}

} // namespace testutil
