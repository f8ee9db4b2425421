// Helpers shared by the quiltone tests: running the built program with
// captured output, a scratch directory that cleans up after itself, code run
// with redirected standard streams, a guard of the settings, and small
// builders of test data.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "argparser.hh"
#include "params.hh"
#include "random.hh"
#include "utils.hh"

extern char **environ;

namespace testutil {

using Args = std::vector<std::string>;

// a parser over args, built from an argv as main builds it
inline ArgParser
parser (Args args)
{
  std::vector<char *> argv { const_cast<char *> ("quiltone") };
  for (auto& arg : args)
    argv.push_back (arg.data());
  return ArgParser (argv.size(), argv.data());
}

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

/* Starts argv (no shell) as a user's kill finds a program: with sig at its
 * default disposition and nothing blocked, whatever this test runner set;
 * standard error goes to err_file. The pid; -1 where it cannot start. */
inline pid_t
spawn_for_signal (const std::vector<std::string>& argv, int sig, const std::string& err_file)
{
  std::vector<char *> c_argv;
  for (const auto& a : argv)
    c_argv.push_back (const_cast<char *> (a.c_str()));
  c_argv.push_back (nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init (&attr);
  sigset_t signals;
  sigemptyset (&signals);
  sigaddset (&signals, sig);
  posix_spawnattr_setsigdefault (&attr, &signals);
  sigemptyset (&signals);
  posix_spawnattr_setsigmask (&attr, &signals);
  posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  const int rc = posix_spawn (&pid, c_argv[0], &actions, &attr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy (&actions);
  posix_spawnattr_destroy (&attr);
  if (rc != 0)
    return -1;
  // a signal that dumps core (SIGABRT, SIGSEGV, ...) leaves no core file anywhere
  const struct rlimit no_core = { 0, 0 };
  prlimit (pid, RLIMIT_CORE, &no_core, nullptr);
  return pid;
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

// Every setting of Params, as references.
inline auto
params_settings()
{
  return std::tie (Params::frames_per_bit, Params::water_delta, Params::mix, Params::try_speed, Params::test_speed,
                   Params::sync_threshold2, Params::get_n_best, Params::payload_size, Params::expect_matches,
                   Params::get_chunk_size, Params::input_format, Params::output_format,
                   Params::wav_pipe_input, Params::hard, Params::snr,
                   Params::strict, Params::detect_speed, Params::detect_speed_patient, Params::payload_short,
                   Params::test_cut, Params::test_no_sync, Params::test_no_limiter, Params::test_truncate,
                   Params::raw_input_format, Params::raw_output_format, Params::hls_bit_rate, Params::json_output,
                   Params::input_label, Params::output_label);
}

template<class... T> std::tuple<T...>
copy_of (const std::tuple<T&...>& settings)
{
  return settings;
}

// Snapshots the whole Params record and puts it back at the end of the
// scope, so no test passes its settings on to the next.
class ParamsGuard
{
  decltype (copy_of (params_settings())) m_saved = copy_of (params_settings());
public:
  ParamsGuard() = default;
  ParamsGuard (const ParamsGuard&) = delete;
  ParamsGuard& operator= (const ParamsGuard&) = delete;
  ~ParamsGuard()
  {
    params_settings() = m_saved;
  }
};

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

// Files that stand in for the standard streams of a child process; an empty
// name leaves that stream as it is.
struct StdFiles
{
  std::string in, out, err;
};

// Runs body in a child process with the standard streams of files; returns
// the text body returned, or why the child failed.
inline std::string
run_with_std_streams (const StdFiles& files, const std::function<std::string()>& body)
{
  int result_pipe[2];
  if (pipe (result_pipe) != 0)
    return "pipe failed";

  fflush (stdout);
  fflush (stderr);
  pid_t pid = fork();
  if (pid == 0)
    {
      close (result_pipe[0]);
      bool redirected = true;
      auto redirect = [&] (const std::string& path, int flags, int fd) {
        if (path.empty())
          return;
        const int file_fd = open (path.c_str(), flags, 0644);
        redirected = redirected && file_fd >= 0 && dup2 (file_fd, fd) == fd;
      };
      redirect (files.in, O_RDONLY, 0);
      redirect (files.out, O_WRONLY | O_CREAT | O_TRUNC, 1);
      redirect (files.err, O_WRONLY | O_CREAT | O_TRUNC, 2);
      const std::string result = redirected ? body() : "redirect failed";
      if (write (result_pipe[1], result.data(), result.size()) < 0)
        _exit (2);
      _exit (0);
    }
  close (result_pipe[1]);
  std::string result;
  char buffer[256];
  ssize_t n;
  while ((n = read (result_pipe[0], buffer, sizeof buffer)) > 0)
    result.append (buffer, n);
  close (result_pipe[0]);
  int status = 0;
  waitpid (pid, &status, 0);
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    return "child failed (" + std::to_string (status) + "): " + result;
  return result;
}

// file descriptors this process has open
inline size_t
open_fds()
{
  auto entries = std::filesystem::directory_iterator ("/proc/self/fd");
  return std::distance (begin (entries), end (entries));
}

// little-endian bytes, as in WAV headers
inline std::string
u16 (uint16_t v)
{
  return std::string { char (v & 0xff), char (v >> 8) };
}

inline std::string
u32 (uint32_t v)
{
  return u16 (v & 0xffff) + u16 (v >> 16);
}

inline std::vector<int>
random_bits (size_t n, std::mt19937& rng)
{
  std::vector<int> bits (n);
  for (auto& b : bits)
    b = rng() & 1;
  return bits;
}

inline Key
test_key (unsigned long long n)
{
  Key key;
  key.set_test_key (n);
  return key;
}

// Loads in this process; failures end the process (for EXPECT_EXIT).
inline Key
load_key (const std::string& filename)
{
  Key key;
  key.load_key (filename);
  return key;
}

inline std::string
key_hex (const Key& key)
{
  return vec_to_hex_str ({ key.aes_key(), key.aes_key() + Key::SIZE });
}

} // namespace testutil
