// What the end-to-end tests of every command group share: the texts the
// program prints everywhere, the request line the client sends, local files,
// and the two loops most groups run (a table of command lines against a fake
// application, and command lines that must be refused before any request).
//
//   run_cases ({ "project.get" }, {
//     { { "project", "get", "-i", "3" }, { { "id", 3 } }, request ("project.get", R"({"id":3})"), 0,
//       "Project Details\n" + rule_line (40) + "\nid: 3\n" },
//   });
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_app.hh"
#include "json.hh"
#include "json_reader.hh"
#include "json_writer.hh"
#include "run_cli.hh"

namespace fake {

// The escape character that starts a colour sequence.
inline const std::string ESC = "\x1b";

// The error text of every request while the application is not running.
inline const std::string NOT_RUNNING = "Tolvane is not running. Please start the Tolvane app first.";
// The same as the error line of the human form.
inline const std::string NOT_RUNNING_LINE = "Error: " + NOT_RUNNING + "\n";

// The rule under headings: width box-drawing characters.
std::string rule_line (int width);

// A request line as the client sends it, without its line feed.
std::string request (const std::string& method, const std::string& params, uint64_t id = 1);

// The params of the application's index-th request in compact form.
std::string params_text (const FakeApp& app, size_t index);

// The application's environment with colours forced on.
std::map<std::string, std::string> coloured (const FakeApp& app);

// Replaces or creates the file with exactly these bytes; returns path.
std::string write_file (const std::string& path, const std::string& bytes);
// The whole file's bytes ("" when it cannot be read).
std::string read_bytes (const std::string& path);

// The words of a followed by those of b.
std::vector<std::string> concat (std::vector<std::string> a, const std::vector<std::string>& b);

// A file of size bytes that takes no room on disk; returns path.
std::string sparse_file (const std::string& path, uint64_t size);

// A character device node of our own, such as full (1, 7) or zero (1, 5);
// false where this system does not let us make one.
bool make_device (const std::string& path, unsigned major, unsigned minor);

// A standard output that takes nothing, and the system's text for the failed write.
struct UnwritableOutput
{
  std::string name;
  RunOptions  options;
  std::string reason;
};

// A full device node made in dir (when the system lets us), a pipe whose
// reader has gone, and no standard output at all.
std::vector<UnwritableOutput> unwritable_outputs (const TempDir& dir);

// One run of the program against an application that answers every method of
// the group with result.
struct CommandCase
{
  std::vector<std::string> args;
  json::Value              result;   // the reply to whatever is sent
  std::string              request;  // the expected request line, "" when nothing is sent
  int                      status;
  std::string              out;
  std::string              err = "";
};

// Runs each case with a fresh application answering methods and checks the
// status, both outputs and the requests sent.
void run_cases (const std::vector<std::string>& methods, const std::vector<CommandCase>& cases);

// Each command line against an application that answers every method with an
// error, once for each server code: -32002 to -32005 end with statuses 4 to 7,
// other_code with 1; the server's message alone is the error line.
void expect_server_errors (const std::vector<std::string>& methods,
                           const std::vector<std::vector<std::string>>& command_lines, int64_t other_code,
                           const std::string& message);

// Each command line is a usage error: status 2, nothing on standard output, a
// message on standard error, and the application never contacted.
void expect_usage_errors (const std::vector<std::vector<std::string>>& command_lines);

}  // namespace fake
