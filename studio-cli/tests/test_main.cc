// The entry of tolvane-cli, end to end: help, version and usage statuses, the
// global format wherever it stands, how a failed command is reported in each
// format, output that cannot be written, and the colour rule.
#include <gtest/gtest.h>

#include "cli_fixture.hh"

using namespace fake;

namespace {

// Scripts the reply that lets the status command succeed. It returns the app it was given, which
// stays owned by the caller and must outlive the run.
FakeApp&
running_app (FakeApp& app)
{
  app.on ("status", Reply::result ({ { "status", "running" }, { "version", "1.5.1" } }));
  return app;
}

}  // namespace

TEST (Entry, HelpVersionAndUsage)
{
  // Without a command the usage text goes to standard error with status 2, whereas requested help
  // goes to standard output with status 0.
  auto run = run_cli ({});
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_NE (run.err.find ("Usage: tolvane-cli [OPTIONS] <COMMAND>"), std::string::npos);

  for (const char *flag : { "--version", "-V" })
    {
      run = run_cli ({ flag });
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, "tolvane-cli 1.5.1\n");
    }

  run = run_cli ({ "--help" });
  EXPECT_EQ (run.status, 0);
  // rfind with position 0 can match only at the very start, so comparing with 0 is a prefix test.
  EXPECT_EQ (run.out.rfind ("\nTolvane CLI allows you to control the Tolvane desktop application from the command line.\n"
                           "This enables automation, scripting, and integration with AI coding agents.\n\n", 0),
             0u);
  EXPECT_NE (run.out.find ("PREREQUISITES:\n  - Tolvane app must be running\n\nEXAMPLES:\n"
                           "  tolvane-cli status                                           Check if Tolvane is running\n"),
             std::string::npos);
  EXPECT_NE (run.out.find ("  tolvane-cli model switch --engine multilingual                Switch to 23-language engine\n"),
             std::string::npos);

  // The short flag opens with a one-line summary, unlike the long text that --help gives.
  run = run_cli ({ "-h" });
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out.rfind ("Command-line interface for Tolvane voice AI studio\n", 0), 0u);
  for (const char *line : { "  status         Check if Tolvane is running and get status information\n",
                            "  timeline       Timeline management (multi-track audio arrangements)\n",
                            "  settings       Application settings\n",
                            "  -f, --format <FORMAT>  Output format: human, json, or quiet [default: human]\n" })
    EXPECT_NE (run.out.find (line), std::string::npos) << line;

  EXPECT_EQ (run_cli ({ "help" }).status, 0);
  EXPECT_EQ (run_cli ({ "status", "--help" }).status, 0);
  EXPECT_EQ (run_cli ({ "nonsense" }).status, 2);
  EXPECT_EQ (run_cli ({ "status", "--nonsense" }).status, 2);
}

TEST (Entry, FormatWhereverItStands)
{
  struct Case { std::vector<std::string> args; int status; bool json_out; bool nothing_out; };
  // The format is accepted before or after the command and in any letter case. When it stands in
  // both places, the one after the command wins: json before and quiet after prints nothing.
  const Case cases[] = {
    { { "-f", "JSON", "status" }, 0, true, false },
    { { "status", "-f", "json" }, 0, true, false },
    { { "status", "--format=Json" }, 0, true, false },
    { { "-f", "json", "status", "--format", "quiet" }, 0, false, true },
    { { "--format", "quiet", "status", "-f", "hUmAn" }, 0, false, false },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      running_app (app);
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, c.status);
      // An opening brace is enough to tell JSON from the human view. substr (0, 1) also works on
      // the empty quiet output, where it yields an empty string.
      EXPECT_EQ (run.out.substr (0, 1) == "{", c.json_out) << run.out;
      EXPECT_EQ (run.out.empty(), c.nothing_out) << run.out;
      EXPECT_EQ (app.connection_count(), 1u);
    }

  // a refused format is a usage error: nothing is sent
  FakeApp app;
  running_app (app);
  auto run = run_cli ({ "-f", "xml", "status" }, app.env());
  EXPECT_EQ (run.status, 2);
  EXPECT_NE (run.err.find ("Invalid format: xml. Use 'human', 'json', or 'quiet'"), std::string::npos) << run.err;
  // Both options follow the command here and count as a repetition, unlike the accepted pairs
  // above with one on each side.
  run = run_cli ({ "status", "-f", "json", "--format", "quiet" }, app.env());
  EXPECT_EQ (run.status, 2);
  EXPECT_NE (run.err.find ("cannot be used multiple times"), std::string::npos) << run.err;
  EXPECT_EQ (app.connection_count(), 0u);
}

// The home directory is empty, so no application is found. The report goes to standard error in
// both visible formats, and the JSON code repeats the exit status. In quiet the status is the only
// sign of failure.
TEST (Entry, FailureReportInEachFormat)
{
  TempDir home;
  std::map<std::string, std::string> env { { "HOME", home.path() } };

  auto run = run_cli ({ "status" }, env);
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);

  run = run_cli ({ "-f", "json", "status" }, env);
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 2,\n"
                      "    \"message\": \"Tolvane is not running. Please start the Tolvane app first.\"\n  }\n}\n");

  run = run_cli ({ "status", "-f", "quiet" }, env);
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "");
}

TEST (Entry, ColourRule)
{
  const std::string bold_red = "\x1b[1;31mError:\x1b[0m";
  struct Case { std::map<std::string, std::string> env; bool terminal; bool coloured; };
  // The rows show an order of precedence. A CLICOLOR_FORCE other than "0" beats NO_COLOR and the
  // lack of a terminal. Otherwise NO_COLOR switches colour off, even when empty, and so does
  // CLICOLOR=0. With none of these the terminal decides, and CLICOLOR_FORCE=0 forces nothing in
  // either direction.
  const Case cases[] = {
    { {}, false, false },
    { {}, true, true },
    { { { "NO_COLOR", "" } }, true, false },
    { { { "CLICOLOR", "0" } }, true, false },
    { { { "CLICOLOR_FORCE", "1" }, { "NO_COLOR", "1" } }, false, true },
    { { { "CLICOLOR_FORCE", "0" } }, true, true },
    { { { "CLICOLOR_FORCE", "0" } }, false, false },
    { { { "CLICOLOR_FORCE", "\xff" } }, false, false },  // not Unicode: counts as unset
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      running_app (app);
      RunOptions options;
      options.env = c.env;
      // Has to follow the assignment above, which replaces the whole map and would drop HOME
      // again.
      options.env["HOME"] = app.home();
      options.stdout_is_terminal = c.terminal;
      auto run = run_cli ({ "status" }, options);
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out.find ("\x1b[") != std::string::npos, c.coloured) << run.out;

      // standard error follows the same decision, whatever it is connected to
      TempDir nowhere;
      // An empty home makes the same command fail and print an error line, while the colour
      // variables and the terminal setting stay as they were.
      options.env["HOME"] = nowhere.path();
      run = run_cli ({ "status" }, options);
      EXPECT_EQ (run.status, 2);
      EXPECT_EQ (run.err.find (bold_red) != std::string::npos, c.coloured) << run.err;
    }
}

TEST (Entry, OutputThatCannotBeWritten)
{
  TempDir dir;
  // larger than any buffer, so that the writes fail in the middle of the value
  json::Value big = json::Value::array();
  for (int i = 0; i < 5000; i++)
    big.push_back ({ { "id", i }, { "name", "Episode " + std::to_string (i) } });

  struct Case { std::vector<std::string> args; bool json; };
  // The flag tells which form the error report takes. It is plain text for --version even with
  // json requested.
  const Case cases[] = {
    { { "status" }, false },
    { { "-f", "json", "status" }, true },
    { { "project", "list" }, false },
    { { "-f", "json", "project", "get", "-i", "1" }, true },
    // quiet prints no errors, but the caller must learn why the count is missing
    { { "-f", "quiet", "project", "list" }, false },
    // printed before any format applies
    { { "-f", "json", "--version" }, false },
    { { "--help" }, false },
  };
  // Each kind of unwritable output is combined with each command, using a fresh application so
  // that no run depends on an earlier one. The directory is declared outside the loops because the
  // outputs were set up with it.
  for (const auto& output : unwritable_outputs (dir))
    for (const auto& c : cases)
      {
        FakeApp app;
        running_app (app);
        app.on ("project.list", Reply::result ({ { { "id", 1 }, { "name", "Pod" } } }));
        app.on ("project.get", Reply::result (big));
        // A copy, since the environment is filled in per run and the output description serves all
        // commands.
        RunOptions options = output.options;
        options.env = app.env();
        auto run = run_cli (c.args, options);
        const std::string message = "Failed to write output: " + output.reason;
        EXPECT_EQ (run.status, 1) << output.name << ": " << c.args.back();
        // The message is pasted into the JSON without escaping, so the comparison holds only for
        // reasons free of quotes, backslashes and control characters.
        EXPECT_EQ (run.err, c.json ? "{\n  \"error\": {\n    \"code\": 1,\n    \"message\": \"" + message + "\"\n  }\n}\n"
                                   : "Error: " + message + "\n")
          << output.name << ": " << c.args.back();
      }

  // nothing to write, nothing that failed
  FakeApp app;
  running_app (app);
  RunOptions options;
  options.env = app.env();
  options.stdout_closed = true;
  // Quiet status has no text to print, so a closed standard output is no failure and the status
  // stays 0.
  auto run = run_cli ({ "-f", "quiet", "status" }, options);
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.err, "");
  // and a failed command keeps its own status and its one error line
  TempDir nowhere;
  // Standard output is still closed here. The command fails before it has a result to print, so
  // status 2 must not be replaced by the 1 of a write failure.
  options.env = { { "HOME", nowhere.path() } };
  run = run_cli ({ "status" }, options);
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}
