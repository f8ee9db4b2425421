// The fake application as a program, for benchmarks: serves one method from a
// temporary HOME and runs a command against it a number of times, timing each run.
//
//   tolvane-fake-app [--runs N] [--method NAME] [--result JSON] [--reply-file FILE]
//                    [--output FILE] -- COMMAND [ARGS...]
//
// --reply-file sends the file's bytes as they are instead of a reply built from
// --result (for replies too large for an argument). The command runs with HOME
// set to the fake application's home; its standard output goes to a file in
// that home (removed with it) or to the --output file, its standard error is
// passed through. Prints the
// median, minimum and maximum wall time and the mean CPU time (user and
// system) of a run, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "fake_app.hh"
#include "json_reader.hh"

int
main (int argc, char **argv)
{
  int         runs = 200;
  std::string method = "status";
  std::string result_text = R"({"status":"running","version":"1.5.1","tts_engine":"pocket_tts"})";
  std::string reply_file;
  std::string output;
  int         i = 1;
  for (; i < argc; i++)
    {
      std::string arg = argv[i];
      if (arg == "--" )
        {
          i++;
          break;
        }
      if (i + 1 >= argc)
        {
          fprintf (stderr, "tolvane-fake-app: %s needs a value\n", arg.c_str());
          return 2;
        }
      if (arg == "--runs")
        runs = atoi (argv[++i]);
      else if (arg == "--method")
        method = argv[++i];
      else if (arg == "--result")
        result_text = argv[++i];
      else if (arg == "--reply-file")
        reply_file = argv[++i];
      else if (arg == "--output")
        output = argv[++i];
      else
        {
          fprintf (stderr, "tolvane-fake-app: unknown option %s\n", arg.c_str());
          return 2;
        }
    }
  if (i >= argc || runs < 1)
    {
      fprintf (stderr, "usage: tolvane-fake-app [--runs N] [--method NAME] [--result JSON] [--reply-file FILE]"
                       " [--output FILE] -- COMMAND [ARGS...]\n");
      return 2;
    }
  fake::FakeApp app;
  if (!reply_file.empty())
    {
      std::ifstream in (reply_file, std::ios::binary);
      if (!in)
        {
          fprintf (stderr, "tolvane-fake-app: cannot read %s\n", reply_file.c_str());
          return 2;
        }
      std::ostringstream bytes;
      bytes << in.rdbuf();
      app.on (method, fake::Reply::raw (std::move (bytes).str()));
    }
  else
    {
      auto result = json::parse (result_text);
      if (!result)
        {
          fprintf (stderr, "tolvane-fake-app: --result: %s\n", result.error().c_str());
          return 2;
        }
      app.on (method, fake::Reply::result (*result));
    }

  if (output.empty())
    output = app.home() + "/command-output";

  std::string home = "HOME=" + app.home();
  std::string path = "PATH=/usr/bin:/bin";
  char       *envp[] = { home.data(), path.data(), nullptr };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<double> times;
  int                 last_status = 0;
  rusage              before;
  getrusage (RUSAGE_CHILDREN, &before);
  for (int run = 0; run < runs; run++)
    {
      auto  start = std::chrono::steady_clock::now();
      pid_t pid;
      if (posix_spawnp (&pid, argv[i], &actions, nullptr, argv + i, envp) != 0)
        {
          fprintf (stderr, "tolvane-fake-app: cannot start %s\n", argv[i]);
          return 1;
        }
      int status = 0;
      waitpid (pid, &status, 0);
      auto end = std::chrono::steady_clock::now();
      times.push_back (std::chrono::duration<double, std::milli> (end - start).count());
      last_status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }
  posix_spawn_file_actions_destroy (&actions);
  rusage after;
  getrusage (RUSAGE_CHILDREN, &after);
  auto ms = [] (const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  double cpu_ms = (ms (after.ru_utime) - ms (before.ru_utime) + ms (after.ru_stime) - ms (before.ru_stime)) / runs;

  std::sort (times.begin(), times.end());
  double median = times.size() % 2 ? times[times.size() / 2]
                                   : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  printf ("runs %d median_ms %.3f min_ms %.3f max_ms %.3f cpu_ms_per_run %.3f exit_status %d requests %zu\n", runs,
          median, times.front(), times.back(), cpu_ms, last_status, app.connection_count());
  return last_status;
}
