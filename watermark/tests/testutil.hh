// Helpers shared by the quiltone tests: running the built program with
// captured output, and a scratch directory that cleans up after itself.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testutil {

struct RunResult
{
  int         status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH when it has no slash) with the given standard input.
inline RunResult
run (const std::vector<std::string>& argv, const std::string& input = "")
{
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe (in_pipe) || pipe (out_pipe) || pipe (err_pipe))
    throw std::runtime_error ("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_adddup2 (&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2 (&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2 (&actions, err_pipe[1], 2);
  for (int fd : { in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1] })
    posix_spawn_file_actions_addclose (&actions, fd);

  std::vector<char *> args;
  for (auto& a : argv)
    args.push_back (const_cast<char *> (a.c_str()));
  args.push_back (nullptr);

  pid_t pid;
  int rc = posix_spawnp (&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy (&actions);
  close (in_pipe[0]);
  close (out_pipe[1]);
  close (err_pipe[1]);
  if (rc != 0)
    {
      close (in_pipe[1]);
      close (out_pipe[0]);
      close (err_pipe[0]);
      throw std::runtime_error (std::string ("spawn failed: ") + strerror (rc));
    }

  RunResult result;
  size_t    in_pos = 0;
  int       in_fd = in_pipe[1];
  if (input.empty())
    {
      close (in_fd);
      in_fd = -1;
    }
  bool out_open = true, err_open = true;
  while (out_open || err_open || in_fd >= 0)
    {
      struct pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out_open) { out_i = n; fds[n++] = { out_pipe[0], POLLIN, 0 }; }
      if (err_open) { err_i = n; fds[n++] = { err_pipe[0], POLLIN, 0 }; }
      if (in_fd >= 0) { in_i = n; fds[n++] = { in_fd, POLLOUT, 0 }; }
      if (poll (fds, n, -1) < 0)
        {
          if (errno == EINTR)
            continue;
          break;
        }
      char buffer[65536];
      auto drain = [&] (int i, int fd, bool& open, std::string& dest) {
        if (i >= 0 && fds[i].revents)
          {
            ssize_t len = read (fd, buffer, sizeof buffer);
            if (len > 0)
              dest.append (buffer, len);
            else if (len == 0 || errno != EINTR)
              open = false;
          }
      };
      drain (out_i, out_pipe[0], out_open, result.out);
      drain (err_i, err_pipe[0], err_open, result.err);
      if (in_i >= 0 && fds[in_i].revents)
        {
          ssize_t len = write (in_fd, input.data() + in_pos, std::min<size_t> (input.size() - in_pos, 65536));
          if (len > 0)
            in_pos += len;
          if (len < 0 || in_pos == input.size())
            {
              close (in_fd);
              in_fd = -1;
            }
        }
    }
  close (out_pipe[0]);
  close (err_pipe[0]);

  int wstatus = 0;
  while (waitpid (pid, &wstatus, 0) < 0 && errno == EINTR)
    ;
  if (WIFEXITED (wstatus))
    result.status = WEXITSTATUS (wstatus);
  else if (WIFSIGNALED (wstatus))
    result.status = 128 + WTERMSIG (wstatus);
  return result;
}

// Runs the built quiltone with the given arguments.
inline RunResult
quiltone (const std::vector<std::string>& args, const std::string& input = "")
{
  std::vector<std::string> argv { QUILTONE_BIN };
  argv.insert (argv.end(), args.begin(), args.end());
  return run (argv, input);
}

// Runs a shell command line (for sox, lame, espeak-ng pipelines).
inline RunResult
shell (const std::string& command_line)
{
  return run ({ "/bin/sh", "-c", command_line });
}

class TempDir
{
  std::filesystem::path m_path;
public:
  TempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quiltone-test-XXXXXX").string();
    if (!mkdtemp (tmpl.data()))
      throw std::runtime_error ("mkdtemp failed");
    m_path = tmpl;
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all (m_path, ec);
  }
  TempDir (const TempDir&) = delete;
  TempDir& operator= (const TempDir&) = delete;

  std::string
  path (const std::string& name = "") const
  {
    return name.empty() ? m_path.string() : (m_path / name).string();
  }
};

inline std::string
read_file (const std::string& filename)
{
  std::ifstream in (filename, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
}

inline void
write_file (const std::string& filename, const std::string& data)
{
  std::ofstream out (filename, std::ios::binary);
  out.write (data.data(), data.size());
}

} // namespace testutil
