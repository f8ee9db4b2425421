/*
 * Drives the command-line program through run_cli against fake applications and compares its exit
 * status, outputs and sent requests with expected values. The table loops build a new FakeApp for
 * each command line, so scripted replies and recorded requests do not carry over between cases.
 * Replies are registered before run_cli starts, and the recorded requests are read after it
 * returns. Checks use the EXPECT macros, so a failed case is reported with its command line and
 * the remaining cases still run.
 */
#include "cli_fixture.hh"

#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fake {

namespace {

std::string
label_of (const std::vector<std::string>& args)
{
  std::string label;
  for (const auto& arg : args)
    label += arg + " ";
  return label;
}

}  // namespace

std::string
rule_line (int width)
{
  std::string text;
  // One box-drawing character is three bytes in UTF-8, so a width of 40 gives 120 bytes.
  for (int i = 0; i < width; i++)
    text += "\xE2\x94\x80";
  return text;
}

std::string
request (const std::string& method, const std::string& params, uint64_t id)
{
  // params goes in as it stands, so it must already be compact JSON; run_cases compares the whole
  // line as text, which makes member order and spacing count.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

std::string
params_text (const FakeApp& app, size_t index)
{
  // A value that cannot be written yields a marker text, so the caller's comparison fails with
  // something readable.
  auto text = json::write_compact (app.params (index));
  return text ? *text : std::string ("<unwritable>");
}

std::map<std::string, std::string>
coloured (const FakeApp& app)
{
  auto env = app.env();
  env["CLICOLOR_FORCE"] = "1";
  return env;
}

std::string
write_file (const std::string& path, const std::string& bytes)
{
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller can use the path.
  std::ofstream (path, std::ios::binary) << bytes;
  return path;
}

std::string
read_bytes (const std::string& path)
{
  std::ifstream     in (path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string>
concat (std::vector<std::string> a, const std::vector<std::string>& b)
{
  a.insert (a.end(), b.begin(), b.end());
  return a;
}

std::string
sparse_file (const std::string& path, uint64_t size)
{
  int fd = open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // ftruncate sets the length without writing data, which is why even a huge size takes no disk
  // blocks.
  if (fd < 0 || ftruncate (fd, off_t (size)) != 0)
    ADD_FAILURE() << "cannot make " << path;
  if (fd >= 0)
    close (fd);
  return path;
}

bool
make_device (const std::string& path, unsigned major, unsigned minor)
{
  return mknod (path.c_str(), S_IFCHR | 0600, makedev (major, minor)) == 0;
}

std::vector<UnwritableOutput>
unwritable_outputs (const TempDir& dir)
{
  std::vector<UnwritableOutput> outputs;
  std::string full = dir.path() + "/full";
  if (make_device (full, 1, 7))
    {
      RunOptions options;
      options.stdout_file = full;
      outputs.push_back ({ "full device", options, "No space left on device (os error 28)" });
    }
  else
    std::cerr << "note: cannot make a device node here; the full-device cases are left out\n";
  RunOptions gone;
  gone.stdout_reader_gone = true;
  outputs.push_back ({ "pipe without reader", gone, "Broken pipe (os error 32)" });
  RunOptions closed;
  closed.stdout_closed = true;
  outputs.push_back ({ "closed", closed, "Bad file descriptor (os error 9)" });
  return outputs;
}

void
run_cases (const std::vector<std::string>& methods, const std::vector<CommandCase>& cases)
{
  for (const auto& c : cases)
    {
      FakeApp app;
      for (const auto& method : methods)
        app.on (method, Reply::result (c.result));
      auto run = run_cli (c.args, app.env());
      const std::string label = label_of (c.args);
      EXPECT_EQ (run.status, c.status) << label;
      EXPECT_EQ (run.out, c.out) << label;
      EXPECT_EQ (run.err, c.err) << label;
      // The whole list is compared, so an extra request fails the case just as a missing one does;
      // an empty request text stands for an empty list.
      EXPECT_EQ (app.requests(), c.request.empty() ? std::vector<std::string>() : std::vector<std::string> { c.request })
        << label;
    }
}

void
expect_server_errors (const std::vector<std::string>& methods, const std::vector<std::vector<std::string>>& command_lines,
                      int64_t other_code, const std::string& message)
{
  struct Code { int64_t code; int status; };
  // Each code is paired with the exit status it must produce, and every command line runs once per
  // pair: three command lines make 15 runs.
  for (const Code c : { Code { -32002, 4 }, Code { -32003, 5 }, Code { -32004, 6 }, Code { -32005, 7 }, Code { other_code, 1 } })
    for (const auto& args : command_lines)
      {
        FakeApp app;
        for (const auto& method : methods)
          app.on (method, Reply::error (c.code, message));
        auto run = run_cli (args, app.env());
        const std::string label = label_of (args) + "(code " + std::to_string (c.code) + ")";
        EXPECT_EQ (run.status, c.status) << label;
        EXPECT_EQ (run.out, "") << label;
        EXPECT_EQ (run.err, "Error: " + message + "\n") << label;
      }
}

void
expect_usage_errors (const std::vector<std::vector<std::string>>& command_lines)
{
  for (const auto& args : command_lines)
    {
      FakeApp app;
      auto run = run_cli (args, app.env());
      const std::string label = label_of (args);
      EXPECT_EQ (run.status, 2) << label;
      EXPECT_EQ (run.out, "") << label;
      EXPECT_NE (run.err, "") << label;
      // A refused command line must not even connect, so no replies are scripted here.
      EXPECT_EQ (app.connection_count(), 0u) << label;
    }
}

}  // namespace fake
