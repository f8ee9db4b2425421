// tolvane-cli pronunciation, end to end against the fake application: the
// params of every request, listings and their rows, the delete-scope
// confirmation, and the CSV import and export with their local files.
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.hh"

using namespace fake;

namespace {

// lstat looks at the name itself and does not follow a link, so a dangling symbolic link counts as
// existing. A failing call, for whatever reason, gives false.
bool
exists (const std::string& path)
{
  struct stat st;
  return lstat (path.c_str(), &st) == 0;
}

}  // namespace

TEST (Pronunciation, RequestParams)
{
  // export writes its file: to a null device of our own where the system lets us make one
  TempDir dir;
  // Where a device node can't be made, a regular file in the temporary directory does as well,
  // because this test looks at the params and not at the file.
  std::string sink = dir.path() + "/null";
  if (!make_device (sink, 1, 3))
    sink = dir.path() + "/out.csv";

  struct Case { std::vector<std::string> args; std::string method, params; };
  // add fills in language "en" and scope "global" when they are not given, whereas list, search
  // and export leave the scope out. A context is sent once the option is there, even if empty. The
  // lowest 64-bit id is written with an equals sign, as one word with its option. An empty scope
  // for delete-scope is sent as it is.
  const Case cases[] = {
    { { "list" }, "pronunciation.list", "{}" },
    { { "list", "-s", "42" }, "pronunciation.list", R"({"scope":"42"})" },
    { { "add", "-w", "Tolvane", "-p", "TOL-vain" }, "pronunciation.add",
      R"({"language":"en","pronunciation":"TOL-vain","scope":"global","word":"Tolvane"})" },
    { { "add", "--word", "Tolvane", "--pronunciation", "TOL-vain", "--scope", "7", "--context", "", "--language", "de" },
      "pronunciation.add", R"({"context":"","language":"de","pronunciation":"TOL-vain","scope":"7","word":"Tolvane"})" },
    { { "update", "-i", "5" }, "pronunciation.update", R"({"id":5})" },
    { { "update", "--id=-9223372036854775808", "-w", "W", "-p", "P", "-c", "" }, "pronunciation.update",
      R"({"context":"","id":-9223372036854775808,"pronunciation":"P","word":"W"})" },
    { { "delete", "-i", "5" }, "pronunciation.delete", R"({"id":5})" },
    { { "delete-scope", "-s", "7", "-f" }, "pronunciation.delete_scope", R"({"scope":"7"})" },
    { { "delete-scope", "--scope", "", "--force" }, "pronunciation.delete_scope", R"({"scope":""})" },
    { { "search", "-q", "tol" }, "pronunciation.search", R"({"query":"tol"})" },
    { { "search", "-q", "Tol", "-s", "global" }, "pronunciation.search", R"({"query":"Tol","scope":"global"})" },
    { { "export", "-o", sink }, "pronunciation.export", "{}" },
    { { "export", "-o", sink, "-s", "3" }, "pronunciation.export", R"({"scope":"3"})" },
  };
  for (const auto& c : cases)
    {
      // A new application for each case, so its list of methods holds this command alone and
      // request 0 is the one to look at.
      FakeApp app;
      // An empty object is enough of a reply for all of these commands: members they would show
      // may be missing without making the command fail.
      app.on (c.method, Reply::result (json::Value::object()));
      std::vector<std::string> args = concat ({ "pronunciation" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << c.args[0] << run.err;
      // Comparing the whole list also catches a second request. It is an ASSERT because the next
      // line reads request 0.
      ASSERT_EQ (app.methods(), std::vector<std::string> { c.method });
      EXPECT_EQ (params_text (app, 0), c.params);
    }
}

TEST (Pronunciation, UsageErrorsSendNothing)
{
  // Ids must be plain decimal integers within 64 bits: 12.0 and 0x10 are refused, and so is
  // 9223372036854775808, one above the largest. A scope given twice is an error even with -f
  // present.
  const std::vector<std::vector<std::string>> cases = {
    { "pronunciation" },
    { "pronunciation", "delete", "--id", "abc" },
    { "pronunciation", "delete", "-i", "12.0" },
    { "pronunciation", "update", "-i", "0x10" },
    { "pronunciation", "update", "-i", "9223372036854775808" },
    { "pronunciation", "add", "-w", "x" },
    { "pronunciation", "search" },
    { "pronunciation", "import" },
    { "pronunciation", "delete-scope", "-s", "a", "-s", "b", "-f" },
    // after delete-scope, -f is --force and takes no value
    { "pronunciation", "delete-scope", "-s", "a", "-f", "json" },
  };
  expect_usage_errors (cases);
}

TEST (PronunciationListing, RowsAndForms)
{
  // One complete entry, then ones that go wrong in different ways: an id sent as text, an id with
  // a fraction next to a number for the word and a null scope, and an element that is no object.
  // None of them is dropped from the listing.
  const json::Value entries = json::Value::array ({
    { { "id", 1 }, { "word", "Tolvane" }, { "pronunciation", "TOL-vain" }, { "scope", "7" }, { "language", "de" },
      { "context", "brand" } },
    { { "id", "2" }, { "word", "Quiltone" }, { "pronunciation", "KWIL-tone" } },
    { { "id", 12.0 }, { "word", 5 }, { "scope", nullptr } },
    json::Value ("stray"),
  });
  // Both methods return the same entries, so differences between list and search come from the
  // commands themselves. The one application serves all the runs of this test.
  FakeApp app;
  app.on ("pronunciation.list", Reply::result (entries));
  app.on ("pronunciation.search", Reply::result (entries));

  // Ids that are not integers show as 0, so "2" and 12.0 both do. A missing or null scope becomes
  // "global" and a missing language "en". The context has no column.
  const std::string table = "+----+----------+---------------+--------+----------+\n"
                            "| ID | Word     | Pronunciation | Scope  | Language |\n"
                            "+----+----------+---------------+--------+----------+\n"
                            "| 1  | Tolvane  | TOL-vain      | 7      | de       |\n"
                            "+----+----------+---------------+--------+----------+\n"
                            "| 0  | Quiltone | KWIL-tone     | global | en       |\n"
                            "+----+----------+---------------+--------+----------+\n"
                            "| 0  |          |               | global | en       |\n"
                            "+----+----------+---------------+--------+----------+\n"
                            "| 0  |          |               | global | en       |\n"
                            "+----+----------+---------------+--------+----------+\n";
  auto run = run_cli ({ "pronunciation", "list" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "Pronunciation Dictionary\n" + rule_line (70) + "\n" + table);
  run = run_cli ({ "pronunciation", "search", "-q", "to" }, app.env());
  EXPECT_EQ (run.out, "Search Results for 'to'\n" + rule_line (70) + "\n" + table);

  // list: the result as received; search: the rows, defaults applied, other members gone
  run = run_cli ({ "pronunciation", "list", "-f", "json" }, app.env());
  // Compared as parsed values, so the context and the stray text must both have survived.
  EXPECT_EQ (json::parse (run.out).value(), entries);
  EXPECT_NE (run.out.find ("\"context\": \"brand\""), std::string::npos);
  run = run_cli ({ "pronunciation", "search", "-q", "to", "--format", "json" }, app.env());
  // Search gives four objects with the same five members: the context of the first entry is gone,
  // and the stray text has become a row of defaults.
  json::Value rows = json::Value::array ({
    { { "id", 1 }, { "language", "de" }, { "pronunciation", "TOL-vain" }, { "scope", "7" }, { "word", "Tolvane" } },
    { { "id", 0 }, { "language", "en" }, { "pronunciation", "KWIL-tone" }, { "scope", "global" }, { "word", "Quiltone" } },
    { { "id", 0 }, { "language", "en" }, { "pronunciation", "" }, { "scope", "global" }, { "word", "" } },
    { { "id", 0 }, { "language", "en" }, { "pronunciation", "" }, { "scope", "global" }, { "word", "" } },
  });
  EXPECT_EQ (json::parse (run.out).value(), rows);
  // The comparison of parsed values says nothing about layout or the order of keys, so the
  // beginning of the output is also checked as text.
  const std::string first_row = "[\n  {\n    \"id\": 1,\n    \"language\": \"de\",\n    \"pronunciation\": \"TOL-vain\",\n"
                                "    \"scope\": \"7\",\n    \"word\": \"Tolvane\"\n  },\n";
  EXPECT_EQ (run.out.substr (0, first_row.size()), first_row);

  // The count is 4 in both commands, so the entry that is no object is counted as well.
  EXPECT_EQ (run_cli ({ "pronunciation", "list", "-f", "quiet" }, app.env()).out, "4\n");
  EXPECT_EQ (run_cli ({ "pronunciation", "search", "-q", "x", "-f", "quiet" }, app.env()).out, "4\n");
}

TEST (PronunciationListing, EmptyAndNonArrayResults)
{
  // An empty human_body stands for no output at all, heading included. The loop below uses it to
  // decide whether a heading is expected.
  struct Case { json::Value result; std::string human_body, json, quiet; };
  const Case cases[] = {
    { json::Value::array(), "No items found.\n", "[]\n", "0\n" },
    { { { "entries", json::Value::array() } }, "", "", "" },
    { json::Value (3), "", "", "" },
    { json::Value ("none"), "", "", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("pronunciation.list", Reply::result (c.result));
      app.on ("pronunciation.search", Reply::result (c.result));
      // Search puts the query into its title, so the title belongs to the arguments and is kept
      // beside them.
      const std::vector<std::pair<std::vector<std::string>, std::string>> subs = {
        { { "pronunciation", "list" }, "Pronunciation Dictionary" },
        { { "pronunciation", "search", "-q", "zz" }, "Search Results for 'zz'" },
      };
      for (const auto& [args, title] : subs)
        {
          // An empty array still gets its heading above the notice. A result of another kind gets
          // neither, and this expression keeps the two apart.
          std::string heading = c.human_body.empty() ? "" : title + "\n" + rule_line (70) + "\n";
          EXPECT_EQ (run_cli (args, app.env()).out, heading + c.human_body);
          auto json_args = concat (args, { "--format", "json" });
          auto quiet_args = concat (args, { "--format", "quiet" });
          EXPECT_EQ (run_cli (json_args, app.env()).out, c.json);
          auto quiet = run_cli (quiet_args, app.env());
          EXPECT_EQ (quiet.out, c.quiet);
          EXPECT_EQ (quiet.status, 0);
        }
    }
}

TEST (PronunciationAdd, IdForms)
{
  // only a number without fraction or exponent that fits 64 bits is an id
  struct Case { std::string id_text; std::string human_id, quiet; };
  // The id is kept as JSON text because its spelling matters: 12, 12.0 and "12" must reach the
  // command exactly so. An id that can't be used shows as 0 in human form and prints nothing in
  // quiet form, so a script never reads a 0 that was not sent.
  const Case cases[] = {
    { "12", "12", "12\n" },
    { "-3", "-3", "-3\n" },
    { "9223372036854775807", "9223372036854775807", "9223372036854775807\n" },
    { "9223372036854775808", "0", "" },
    { "12.0", "0", "" },
    { "1e2", "0", "" },
    { "12.5", "0", "" },
    { "\"12\"", "0", "" },
    { "null", "0", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      // The reply is put together by hand around id_text, so no JSON writer can change the
      // spelling of the number. The line break at the end is part of the raw text.
      app.on ("pronunciation.add", Reply::raw (R"({"jsonrpc":"2.0","id":1,"result":{"id":)" + c.id_text + "}}\n"));
      auto human = run_cli ({ "pronunciation", "add", "-w", "Tolvane", "-p", "TOL-vain" }, app.env());
      EXPECT_EQ (human.status, 0);
      EXPECT_EQ (human.out, "OK Added: 'Tolvane' -> 'TOL-vain' (ID: " + c.human_id + ")\n") << c.id_text;
    }
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("pronunciation.add", Reply::raw (R"({"jsonrpc":"2.0","id":1,"result":{"id":)" + c.id_text + "}}\n"));
      auto quiet = run_cli ({ "pronunciation", "add", "-w", "a", "-p", "b", "-f", "quiet" }, app.env());
      EXPECT_EQ (quiet.status, 0);
      EXPECT_EQ (quiet.out, c.quiet) << c.id_text;
    }

  FakeApp app;
  // The JSON form prints the whole result, not just the id.
  app.on ("pronunciation.add", Reply::result ({ { "id", 12 }, { "word", "Tolvane" } }));
  auto run = run_cli ({ "pronunciation", "add", "-w", "Tolvane", "-p", "TOL-vain", "--format", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"id\": 12,\n  \"word\": \"Tolvane\"\n}\n");
}

TEST (Pronunciation, UpdateDeleteAndDeleteScopeForms)
{
  struct Case { std::vector<std::string> args; std::string method; json::Value result; std::string human; };
  // The success line of update and delete uses the id typed: the 99 in the first reply is not
  // shown, and a result of false still ends in OK. delete-scope takes its number from the reply,
  // where 3.0 is no integer and counts as 0, just like a missing member.
  const Case cases[] = {
    { { "update", "-i", "5" }, "pronunciation.update", { { "id", 99 } }, "OK Updated pronunciation entry 5\n" },
    { { "delete", "-i", "5" }, "pronunciation.delete", json::Value (false), "OK Deleted pronunciation entry 5\n" },
    { { "delete-scope", "-s", "7", "-f" }, "pronunciation.delete_scope", { { "deleted_count", 3 } },
      "OK Deleted 3 entries from scope '7'\n" },
    { { "delete-scope", "-s", "7", "-f" }, "pronunciation.delete_scope", json::Value::object(),
      "OK Deleted 0 entries from scope '7'\n" },
    { { "delete-scope", "-s", "7", "-f" }, "pronunciation.delete_scope", { { "deleted_count", 3.0 } },
      "OK Deleted 0 entries from scope '7'\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on (c.method, Reply::result (c.result));
      std::vector<std::string> args = concat ({ "pronunciation" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.human);

      // The long --format is used because the delete-scope cases already carry -f as --force.
      // Spelled out, it can be added behind all three subcommands.
      auto json_args = concat (args, { "--format", "json" });
      auto quiet_args = concat (args, { "--format", "quiet" });
      run = run_cli (json_args, app.env());
      // The result is passed on unchanged, so for the delete case this is the bare value false.
      EXPECT_EQ (json::parse (run.out).value(), c.result);
      run = run_cli (quiet_args, app.env());
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.status, 0);
    }
}

TEST (PronunciationDeleteScope, Confirmation)
{
  // human without --force: nothing is sent, even when the application is not running
  TempDir home;
  // Colours are forced in the environment of the command, since its output is captured and would
  // otherwise be plain.
  auto run = run_cli ({ "pronunciation", "delete-scope", "-s", "global" }, { { "HOME", home.path() }, { "CLICOLOR_FORCE", "1" } });
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, ESC + "[33mWarning: This will delete ALL entries in scope 'global'." + ESC + "[0m\n"
                      "Use --force to confirm deletion.\n" + ESC + "[1;31mError:" + ESC
                        + "[0m Deletion cancelled. Use --force to confirm.\n");

  // The same refusal with an application that is running and would answer. A count of 0
  // connections shows that the command does not even connect before it stops.
  FakeApp app;
  app.on ("pronunciation.delete_scope", Reply::result ({ { "deleted_count", 2 } }));
  run = run_cli ({ "pronunciation", "delete-scope", "-s", "7" }, app.env());
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (app.connection_count(), 0u);

  // json and quiet forms proceed without asking; -f before the subcommand is the format
  run = run_cli ({ "pronunciation", "delete-scope", "-s", "7", "--format", "json" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "{\n  \"deleted_count\": 2\n}\n");
  EXPECT_EQ (run.err, "");
  run = run_cli ({ "pronunciation", "-f", "quiet", "delete-scope", "-s", "7" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out + run.err, "");
  // The two connections belong to the JSON and the quiet run; the refused run before them added
  // none.
  EXPECT_EQ (app.connection_count(), 2u);
}

TEST (Pronunciation, FailedRequests)
{
  // The output path of export is relative, so a file written by mistake would appear in the
  // current directory, where the check after the loop looks for it.
  const std::vector<std::vector<std::string>> subcommands = {
    { "list" }, { "add", "-w", "a", "-p", "b" }, { "update", "-i", "1" }, { "delete", "-i", "1" },
    { "delete-scope", "-s", "x", "-f" }, { "search", "-q", "a" }, { "export", "-o", "never-written.csv" },
  };
  TempDir home;
  for (const auto& sub : subcommands)
    {
      std::vector<std::string> args = concat ({ "pronunciation" }, sub);
      auto run = run_cli (args, { { "HOME", home.path() } });
      EXPECT_EQ (run.status, 2) << sub[0];
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, NOT_RUNNING_LINE);
    }
  // export asks the application first, so when that fails no file is created, not even an empty
  // one.
  EXPECT_FALSE (exists ("never-written.csv"));

  FakeApp app;
  // For this error code the exit status is 4, the number that CliError::not_found carries too, and
  // the application's message is shown as received.
  app.on ("pronunciation.delete", Reply::error (-32002, "Entry 1 not found"));
  auto run = run_cli ({ "pronunciation", "delete", "-i", "1" }, app.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.err, "Error: Entry 1 not found\n");
}

// ---------------------------------------------------------------- CSV import and export

TEST (PronunciationImport, SendsTheTextAsRead)
{
  TempDir dir;
  struct Case { std::string bytes; };
  // The file is sent byte for byte: mixed line endings, quotes, tabs, backslashes and a missing
  // final line break all stay. An empty file is no error and is sent as an empty text.
  const Case cases[] = {
    { "word,pronunciation,context\nTolvane,TOL-vain,brand\r\n\"a,b\",x,\n" },
    { "" },
    { "\xEF\xBB\xBFword,pronunciation\n" },  // a byte-order mark stays the first character
    { "caf\u00E9,ka-FAY,\u2014\n\ttabs and \\ backslashes \"quoted\"" },
  };
  for (const auto& c : cases)
    {
      std::string file = write_file (dir.path() + "/in.csv", c.bytes);
      FakeApp app;
      app.on ("pronunciation.import", Reply::result ({ { "imported_count", 2 } }));
      // For import, -f names the file. The format has to be given as --format or as an -f before
      // the subcommand.
      auto run = run_cli ({ "pronunciation", "import", "-f", file }, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (run.out, "OK Imported 2 entries from " + file + "\n");
      // The scope is sent as "global" when none is given. The number 2 in the success line comes
      // from the reply and not from counting lines, as the empty file shows.
      json::Value expected = { { "csv_data", c.bytes }, { "scope", "global" } };
      EXPECT_EQ (app.params (0), expected);
    }
}

TEST (PronunciationImport, OutputForms)
{
  TempDir dir;
  std::string   file = write_file (dir.path() + "/in.csv", "a,b,\n");
  struct Case { json::Value result; std::string human, quiet; };
  // The count must be an integer in the reply. If it is 2.5 or missing, the human form says 0 and
  // the quiet form prints nothing, and the command still succeeds.
  const Case cases[] = {
    { { { "imported_count", 2 } }, "OK Imported 2 entries from " + file + "\n", "2\n" },
    { { { "imported_count", 2.5 } }, "OK Imported 0 entries from " + file + "\n", "" },
    { json::Value::object(), "OK Imported 0 entries from " + file + "\n", "" },
    { json::Value::array(), "OK Imported 0 entries from " + file + "\n", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("pronunciation.import", Reply::result (c.result));
      EXPECT_EQ (run_cli ({ "pronunciation", "import", "--file", file, "-s", "7" }, app.env()).out, c.human);
      EXPECT_EQ (run_cli ({ "pronunciation", "import", "-f", file, "--format", "quiet" }, app.env()).out, c.quiet);
      EXPECT_EQ (json::parse (run_cli ({ "-f", "json", "pronunciation", "import", "-f", file }, app.env()).out).value(), c.result);
      // Request 0 belongs to the first of the three runs, the one with -s 7.
      EXPECT_EQ (params_text (app, 0), R"({"csv_data":"a,b,\n","scope":"7"})");
    }
}

TEST (PronunciationImport, LocalFailures)
{
  TempDir dir;
  std::string   dangling = dir.path() + "/dangling.csv";
  // The link itself exists but its target does not. Import follows the link, so this must be
  // reported like a missing file.
  ASSERT_EQ (symlink ((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  std::string latin1 = write_file (dir.path() + "/latin1.csv", "caf\xE9,x\n");
  // One byte over the limit of 256 MiB, that is 268435457 bytes. The conversion to uint64_t comes
  // before the shift, so the size is computed in 64 bits.
  std::string huge = sparse_file (dir.path() + "/huge.csv", (uint64_t (256) << 20) + 1);

  struct Case { std::string file; int status; std::string message; };
  // A missing file ends with status 4. A file that is there but can't be used, being a directory,
  // not UTF-8 or too large, ends with status 3 and the reason after "Failed to read file".
  const Case cases[] = {
    { dir.path() + "/missing.csv", 4, "CSV file: " + dir.path() + "/missing.csv not found" },
    { dangling, 4, "CSV file: " + dangling + " not found" },
    { dir.path(), 3, "Failed to read file: Is a directory (os error 21)" },
    { latin1, 3, "Failed to read file: stream did not contain valid UTF-8" },
    { huge, 3, "Failed to read file: file is larger than 256 MiB" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      auto run = run_cli ({ "pronunciation", "import", "-f", c.file }, app.env());
      EXPECT_EQ (run.status, c.status);
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "Error: " + c.message + "\n");
      // The file is read and checked before the application is contacted, so a bad file leaves no
      // connection behind.
      EXPECT_EQ (app.connection_count(), 0u);
    }
}

TEST (PronunciationExport, WritesTheTextAsReceived)
{
  TempDir dir;
  const std::string csv = "word,pronunciation,context\r\nTolvane,TOL-vain,\"brand, \u00E9\"\n\t\\end";
  struct Case { std::vector<std::string> format; std::string out; };
  const std::string path = dir.path() + "/out.csv";
  // The CSV text goes to the file and not to standard output. The quiet form prints the path, so a
  // script can pass it on, and the JSON form reports the count and the path.
  const Case cases[] = {
    { {}, "OK Exported 1 entries to " + path + "\n" },
    { { "-f", "quiet" }, path + "\n" },
    { { "-f", "json" }, "{\n  \"entry_count\": 1,\n  \"output\": \"" + path + "\"\n}\n" },
  };
  for (const auto& c : cases)
    {
      // The file is filled anew before each run, so the bytes checked at the end can't be left
      // over from the run before.
      write_file (path, "an older, longer file that is replaced completely\n");
      FakeApp app;
      app.on ("pronunciation.export", Reply::result ({ { "csv_data", csv }, { "entry_count", 1 } }));
      std::vector<std::string> args = concat ({ "pronunciation", "export", "-o", path }, c.format);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.out);
      EXPECT_EQ (read_bytes (path), csv);
    }

  // a NUL character in the text is written too, byte for byte
  FakeApp app;
  app.on ("pronunciation.export", Reply::raw (R"({"jsonrpc":"2.0","id":1,"result":{"csv_data":"a\u0000b\n"}})" "\n"));
  auto run = run_cli ({ "pronunciation", "export", "-o", path, "-f", "quiet" }, app.env());
  EXPECT_EQ (run.status, 0);
  // The length 4 must be given: built from the pointer alone, the string would end at the NUL
  // after "a".
  EXPECT_EQ (read_bytes (path), std::string ("a\0b\n", 4));
}

TEST (PronunciationExport, MissingMembers)
{
  TempDir dir;
  const std::string path = dir.path() + "/out.csv";
  struct Case { json::Value result; std::string human, json_count; };
  // A csv_data that is missing, null or not a text is treated as an empty text. The count is
  // handled in two ways: the human line needs an integer and otherwise says 0, while the JSON form
  // repeats the member as received, so "3" stays a text and 2.0 keeps its fraction, and a missing
  // one becomes null.
  const Case cases[] = {
    { json::Value::object(), "OK Exported 0 entries to " + path + "\n", "null" },
    { { { "csv_data", nullptr }, { "entry_count", "3" } }, "OK Exported 0 entries to " + path + "\n", "\"3\"" },
    { { { "csv_data", 5 }, { "entry_count", 2.0 } }, "OK Exported 0 entries to " + path + "\n", "2.0" },
    { json::Value::array ({ "a,b" }), "OK Exported 0 entries to " + path + "\n", "null" },
  };
  for (const auto& c : cases)
    {
      write_file (path, "old");
      FakeApp app;
      app.on ("pronunciation.export", Reply::result (c.result));
      auto run = run_cli ({ "pronunciation", "export", "-o", path }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.human);
      // The old content is gone even though there was no text to write: export empties an existing
      // file.
      EXPECT_EQ (read_bytes (path), "");
      run = run_cli ({ "pronunciation", "export", "-o", path, "-f", "json" }, app.env());
      EXPECT_EQ (run.out, "{\n  \"entry_count\": " + c.json_count + ",\n  \"output\": \"" + path + "\"\n}\n");
    }
}

TEST (PronunciationExport, WriteFailures)
{
  TempDir dir;
  struct Case { std::string path; std::string reason; };
  // Two paths that can't be opened for writing: one below a directory that does not exist, and one
  // that is itself a directory.
  std::vector<Case> cases = {
    { dir.path() + "/no/such/dir/out.csv", "No such file or directory (os error 2)" },
    { dir.path(), "Is a directory (os error 21)" },
  };
  const std::string full = dir.path() + "/full";
  // This device can be opened but refuses the data, so it tests a failure while writing and not
  // while opening. The case is added only where the node can be made; elsewhere a note says it was
  // left out.
  if (make_device (full, 1, 7))
    cases.push_back ({ full, "No space left on device (os error 28)" });
  else
    std::cerr << "note: cannot make a device node here; the full-device case is left out\n";
  for (const auto& c : cases)
    for (const char *format : { "human", "quiet" })
      {
        FakeApp app;
        app.on ("pronunciation.export", Reply::result ({ { "csv_data", "a,b\n" }, { "entry_count", 1 } }));
        auto run = run_cli ({ "pronunciation", "export", "-o", c.path, "--format", format }, app.env());
        EXPECT_EQ (run.status, 3) << c.path;
        EXPECT_EQ (run.out, "");
        // In quiet form not even the error is printed, so the exit status 3 is the one sign of the
        // failure.
        EXPECT_EQ (run.err, std::string (format) == "human" ? "Error: Failed to write file: " + c.reason + "\n" : "");
        // The request has already been made when the file fails, in contrast to import, which
        // checks its file before it connects.
        EXPECT_EQ (app.connection_count(), 1u);
      }
  // Missing parent directories are not created on the way to the failure.
  EXPECT_FALSE (exists (dir.path() + "/no"));
}
