// Runs the built tolvane-cli as a user would and captures what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fake {

struct CliRun
{
  int         status = -1;  // the exit status, or 128 + the signal number
  std::string out;
  std::string err;
};

struct RunOptions
{
  // The whole environment besides PATH: nothing of the test's own environment
  // (such as NO_COLOR) leaks into the program.
  std::map<std::string, std::string> env;
  // Standard output on a pseudo-terminal instead of a pipe (line feeds then
  // arrive as CR LF).
  bool stdout_is_terminal = false;
};

CliRun run_cli (const std::vector<std::string>& args, const RunOptions& options = {});
CliRun run_cli (const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// The program's path.
std::string cli_path();

}  // namespace fake
