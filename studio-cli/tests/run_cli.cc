/*
 * Starts the tolvane-cli program as a child process with chosen arguments, environment and
 * standard output, and returns its exit status with the text it printed. The parent first creates
 * the pipes or the pseudo-terminal, then builds the argument and environment arrays, then starts
 * the child by posix_spawn, or by fork and execve when an address space limit is set. It then
 * closes its copies of the child's ends, so that the poll loop can see end of file. The loop
 * collects both streams until they end or the deadline passes, and the child is reaped last.
 */
#include "run_cli.hh"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fake {

namespace {

// A program that runs longer than this is killed, so a hanging client fails
// its test instead of blocking the suite.
constexpr int TIMEOUT_MS = 20000;

long
now_ms()
{
  // The monotonic clock keeps the deadline unaffected by changes of the wall clock. Nanoseconds
  // are rounded down: 2 s and 345678901 ns give 2345.
  timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string
cli_path()
{
  return TOLVANE_CLI_BIN;
}

CliRun
run_cli (const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
  RunOptions options;
  options.env = env;
  return run_cli (args, options);
}

CliRun
run_cli (const std::vector<std::string>& args, const RunOptions& options)
{
  // standard output: read here (pipe or terminal), or given to a file, a
  // pipe nobody reads, or nothing
  int  out_read = -1, out_write = -1, err_pipe[2];
  bool out_captured = options.stdout_file.empty() && !options.stdout_reader_gone && !options.stdout_closed;
  if (options.stdout_is_terminal)
    {
      if (openpty (&out_read, &out_write, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error ("openpty failed");
    }
  else if (out_captured || options.stdout_reader_gone)
    {
      int out_pipe[2];
      if (pipe (out_pipe) != 0)
        throw std::runtime_error ("pipe failed");
      out_read = out_pipe[0];
      out_write = out_pipe[1];
      // With no reader left, a write by the program raises SIGPIPE or fails with EPIPE. The -1
      // tells the later code that there is nothing to collect.
      if (options.stdout_reader_gone)
        {
          close (out_read);
          out_read = -1;
        }
    }
  if (pipe (err_pipe) != 0)
    throw std::runtime_error ("pipe failed");
  // standard input: a pipe with no writer, which reads as empty
  int in_pipe[2];
  if (pipe (in_pipe) != 0)
    throw std::runtime_error ("pipe failed");
  close (in_pipe[1]);
  const int in_read = in_pipe[0];

  std::string              program = cli_path();
  std::vector<std::string> argv_strings { program };
  argv_strings.insert (argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto& a : argv_strings)
    argv.push_back (a.data());
  // The pointers refer into argv_strings, which must not grow or go away before the program is
  // started. execve needs the closing null.
  argv.push_back (nullptr);

  std::vector<std::string> env_strings { "PATH=/usr/bin:/bin" };
  for (const auto& [name, value] : options.env)
    env_strings.push_back (name + "=" + value);
  // sanitizer settings of the test run carry over to the program
  for (const char *name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS" })
    if (const char *value = getenv (name); value && !options.env.count (name))
      env_strings.push_back (std::string (name) + "=" + value);
  std::vector<char *> envp;
  for (auto& e : env_strings)
    envp.push_back (e.data());
  envp.push_back (nullptr);

  pid_t pid;
  if (options.address_space)
    {
      // posix_spawn cannot set a limit: fork, and in the child only calls
      // that are safe between fork and exec
      int file_fd = -1;
      if (!options.stdout_file.empty() && (file_fd = open (options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC)) < 0)
        throw std::runtime_error ("cannot open " + options.stdout_file);
      pid = fork();
      if (pid == 0)
        {
          // Soft and hard limit are equal, so the program cannot raise its limit without
          // privilege; it stays in force across execve.
          rlimit limit { options.address_space, options.address_space };
          if (setrlimit (RLIMIT_AS, &limit) != 0 || dup2 (in_read, 0) < 0
              || (out_write >= 0 && dup2 (out_write, 1) < 0) || (file_fd >= 0 && dup2 (file_fd, 1) < 0)
              || dup2 (err_pipe[1], 2) < 0)
            _exit (127);
          if (options.stdout_closed)
            close (1);
          signal (SIGPIPE, SIG_DFL);
          // The test for fd > 2 skips the -1 entries and spares descriptors 0 to 2, which were
          // just set up.
          for (int fd : { in_read, out_read, out_write, err_pipe[0], err_pipe[1] })
            if (fd > 2)
              close (fd);
          execve (program.c_str(), argv.data(), envp.data());
          _exit (127);
        }
      if (file_fd >= 0)
        close (file_fd);
      if (pid < 0)
        throw std::runtime_error ("fork failed");
    }
  else
    {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init (&actions);
      posix_spawn_file_actions_adddup2 (&actions, in_read, 0);
      if (out_write >= 0)
        posix_spawn_file_actions_adddup2 (&actions, out_write, 1);
      else if (!options.stdout_file.empty())
        posix_spawn_file_actions_addopen (&actions, 1, options.stdout_file.c_str(), O_WRONLY, 0);
      else
        posix_spawn_file_actions_addclose (&actions, 1);
      posix_spawn_file_actions_adddup2 (&actions, err_pipe[1], 2);
      for (int fd : { in_read, out_read, out_write, err_pipe[0], err_pipe[1] })
        if (fd >= 0)
          posix_spawn_file_actions_addclose (&actions, fd);
      // the program must not rely on SIGPIPE being ignored by whoever started it
      posix_spawnattr_t attributes;
      posix_spawnattr_init (&attributes);
      sigset_t pipe_signal;
      sigemptyset (&pipe_signal);
      sigaddset (&pipe_signal, SIGPIPE);
      posix_spawnattr_setsigdefault (&attributes, &pipe_signal);
      // Without this flag posix_spawn ignores the signal set given above.
      posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);
      int rc = posix_spawn (&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
      posix_spawn_file_actions_destroy (&actions);
      posix_spawnattr_destroy (&attributes);
      // posix_spawn leaves pid unspecified on failure; -1 lets the check below serve both ways of
      // starting.
      if (rc != 0)
        pid = -1;
    }
  close (in_read);
  // If the parent kept this writing end open, reading would never reach end of file and the loop
  // would run into its deadline.
  if (out_write >= 0)
    close (out_write);
  close (err_pipe[1]);
  if (pid < 0)
    {
      if (out_read >= 0)
        close (out_read);
      close (err_pipe[0]);
      throw std::runtime_error ("cannot start " + program);
    }

  CliRun result;
  bool   out_open = out_read >= 0, err_open = true;
  long   deadline = now_ms() + TIMEOUT_MS;
  bool   killed = false;
  while (out_open || err_open)
    {
      long left = deadline - now_ms();
      // Killing the child closes its ends of the pipes; up to a second more per wait is allowed to
      // collect what is still buffered. The flag keeps the signal from being sent twice.
      if (left <= 0 && !killed)
        {
          kill (pid, SIGKILL);
          killed = true;
          left = 1000;
        }
      pollfd fds[2];
      // An index of -1 marks a stream that has ended; the array holds just the open ones, without
      // gaps.
      int    n = 0, out_i = -1, err_i = -1;
      if (out_open)
        {
          out_i = n;
          fds[n++] = { out_read, POLLIN, 0 };
        }
      if (err_open)
        {
          err_i = n;
          fds[n++] = { err_pipe[0], POLLIN, 0 };
        }
      int ready = poll (fds, n, int (left > 0 ? left : 1000));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready <= 0)
        {
          // Another process, such as one the program started, may still hold a pipe open after the
          // kill, so a wait without data ends the loop.
          if (killed)
            break;
          continue;
        }
      char buffer[65536];
      // revents is tested as a whole because a hang-up can be reported without POLLIN; read then
      // returns 0 or an error.
      if (out_i >= 0 && fds[out_i].revents)
        {
          ssize_t got = read (out_read, buffer, sizeof buffer);
          if (got > 0)
            result.out.append (buffer, got);
          else
            out_open = false;  // a terminal reports EIO once the program is gone
        }
      if (err_i >= 0 && fds[err_i].revents)
        {
          ssize_t got = read (err_pipe[0], buffer, sizeof buffer);
          if (got > 0)
            result.err.append (buffer, got);
          else
            err_open = false;
        }
    }
  if (out_read >= 0)
    close (out_read);
  close (err_pipe[0]);

  int status = 0;
  // Reaping also yields the status: a program killed at the deadline gives 128 + 9 = 137.
  waitpid (pid, &status, 0);
  if (WIFEXITED (status))
    result.status = WEXITSTATUS (status);
  else if (WIFSIGNALED (status))
    result.status = 128 + WTERMSIG (status);
  return result;
}

}  // namespace fake
