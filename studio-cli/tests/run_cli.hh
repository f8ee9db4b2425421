// Runs the built tolvane-cli as a user would and captures what it prints.
#pragma once

#include <cstdint>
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

  // Standard output that takes nothing (CliRun::out stays empty): a file
  // opened for writing, such as a private `full` device node; a pipe whose
  // reading end is closed before the program starts; or no descriptor 1 at all.
  std::string stdout_file;
  bool        stdout_reader_gone = false;
  bool        stdout_closed = false;

  // The program's address space in bytes (RLIMIT_AS); 0: no limit.
  uint64_t address_space = 0;
};

// Whether this test program was built with AddressSanitizer, whose shadow
// memory does not fit in a small address space.
constexpr bool SANITIZED =
#if defined(__SANITIZE_ADDRESS__)
  true;
#else
  false;
#endif

CliRun run_cli (const std::vector<std::string>& args, const RunOptions& options = {});
CliRun run_cli (const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// The program's path.
std::string cli_path();

}  // namespace fake
