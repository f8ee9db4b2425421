#include "run_cli.hh"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdexcept>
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
  int out_read, out_write, err_pipe[2];
  if (options.stdout_is_terminal)
    {
      if (openpty (&out_read, &out_write, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error ("openpty failed");
    }
  else
    {
      int out_pipe[2];
      if (pipe (out_pipe) != 0)
        throw std::runtime_error ("pipe failed");
      out_read = out_pipe[0];
      out_write = out_pipe[1];
    }
  if (pipe (err_pipe) != 0)
    throw std::runtime_error ("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2 (&actions, out_write, 1);
  posix_spawn_file_actions_adddup2 (&actions, err_pipe[1], 2);
  for (int fd : { out_read, out_write, err_pipe[0], err_pipe[1] })
    posix_spawn_file_actions_addclose (&actions, fd);

  std::string              program = cli_path();
  std::vector<std::string> argv_strings { program };
  argv_strings.insert (argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto& a : argv_strings)
    argv.push_back (a.data());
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
  int   rc = posix_spawn (&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy (&actions);
  close (out_write);
  close (err_pipe[1]);
  if (rc != 0)
    {
      close (out_read);
      close (err_pipe[0]);
      throw std::runtime_error ("cannot start " + program);
    }

  CliRun result;
  bool   out_open = true, err_open = true;
  long   deadline = now_ms() + TIMEOUT_MS;
  bool   killed = false;
  while (out_open || err_open)
    {
      long left = deadline - now_ms();
      if (left <= 0 && !killed)
        {
          kill (pid, SIGKILL);
          killed = true;
          left = 1000;
        }
      pollfd fds[2];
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
          if (killed)
            break;
          continue;
        }
      char buffer[65536];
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
  close (out_read);
  close (err_pipe[0]);

  int status = 0;
  waitpid (pid, &status, 0);
  if (WIFEXITED (status))
    result.status = WEXITSTATUS (status);
  else if (WIFSIGNALED (status))
    result.status = 128 + WTERMSIG (status);
  return result;
}

}  // namespace fake
