// tolvane-cli timeline, end to end against the fake application: the three
// views of get, the file checks of save, the confirmation of delete, and how
// request failures and usage errors end.
#include <fstream>
#include <gtest/gtest.h>

#include "cli_fixture.hh"

using namespace fake;

// Each row pairs a reply with the whole human output it must give. Fields of the wrong type never
// fail the command: a duration that is not a number prints as 0.0, a "tracks" that is not an array
// drops the track lines, and a result that is no object at all still gets the heading.
TEST (Timeline, GetHumanViews)
{
  // The view for an empty timeline has neither this title nor the rule, so its row spells out its
  // one line by itself.
  const std::string heading = "Timeline for Script 7\n" + rule_line (60) + "\n";
  struct Case { json::Value result; std::string out; };
  // In the last row 61.04 rounds to 61.0. The count of 3 includes the string "not a track": an
  // entry that is no object is still listed, with "?" for name and type. A name of 5, a muted of
  // "true" and a "clips" object fall back the same way, to "?", no mark and 0 clips.
  const Case cases[] = {
    { { { "empty", true } }, "No timeline found for script 7\n" },
    // 12.25 is a tie: it rounds to the even digit
    { { { "empty", false }, { "duration", 12.25 }, { "tracks", json::Value::array() } },
      heading + "Duration: 12.2s\nTracks: 0\n\n" },
    { { { "duration", 3 } }, heading + "Duration: 3.0s\n" },
    { { { "duration", 1.75 }, { "tracks", { { "name", "x" } } } }, heading + "Duration: 1.8s\n" },  // tracks not an array
    // an "empty" that is not JSON true does not mean empty
    { { { "empty", "true" }, { "duration", "12" } }, heading + "Duration: 0.0s\n" },
    { json::Value::array ({ 1, 2 }), heading + "Duration: 0.0s\n" },
    { { { "duration", 61.04 },
        { "tracks", json::Value::array ({
            { { "name", "Narration" }, { "type", "voice" }, { "muted", true }, { "clips", json::Value::array ({ json::Value::object(), json::Value::object() }) } },
            { { "name", 5 }, { "muted", "true" }, { "clips", { { "a", 1 } } } },
            "not a track",
          }) } },
      heading + "Duration: 61.0s\nTracks: 3\n\n"
                "  Narration [voice] 2 clips (muted)\n"
                "  ? [?] 0 clips\n"
                "  ? [?] 0 clips\n" },
  };
  for (const auto& c : cases)
    {
      // A new application for each row keeps its request list down to the one run under test.
      FakeApp app;
      app.on ("timeline.get", Reply::result (c.result));
      auto run = run_cli ({ "timeline", "get", "--script-id", "7" }, app.env());
      EXPECT_EQ (run.status, 0) << c.result;
      EXPECT_EQ (run.out, c.out) << c.result;
      EXPECT_EQ (run.err, "");
      // Comparing the whole list shows that exactly one request went out, with the id as a JSON
      // number and not as the string typed on the command line.
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("timeline.get", R"({"script_id":7})") });
    }
}

// The two replies are used up in order, so the first run must get the empty timeline and the
// second the one with a track. Swapping the runs or the replies breaks both expectations.
TEST (Timeline, GetColours)
{
  FakeApp app;
  app.on ("timeline.get", { Reply::result ({ { "empty", true } }),
                            Reply::result ({ { "duration", 2 },
                                             { "tracks", json::Value::array ({ { { "name", "Music" }, { "type", "music" }, { "muted", true } } }) } }) });
  auto env = coloured (app);
  auto run = run_cli ({ "timeline", "get", "-s", "7" }, env);
  EXPECT_EQ (run.out, ESC + "[90mNo timeline found for script 7" + ESC + "[0m\n");

  run = run_cli ({ "timeline", "get", "-s", "7" }, env);
  // Colour goes around the title but not the rule below it, and around the type but not its
  // brackets. The space before "(muted)" lies inside the red sequence, so moving it out changes
  // the bytes compared here. A track without "clips" counts as 0 clips.
  EXPECT_EQ (run.out, ESC + "[1;94mTimeline for Script 7" + ESC + "[0m\n" + rule_line (60) + "\nDuration: 2.0s\nTracks: 1\n\n"
                        "  " + ESC + "[96mMusic" + ESC + "[0m [" + ESC + "[90mmusic" + ESC + "[0m] 0 clips" + ESC
                        + "[31m (muted)" + ESC + "[0m\n");
}

// The format is given once before the subcommand and once after it; both places must work.
TEST (Timeline, GetJsonAndQuiet)
{
  FakeApp app;
  // Just the "result" member is printed, indented by two spaces; the envelope with its id is left
  // out.
  app.on ("timeline.get", Reply::raw (R"({"jsonrpc":"2.0","id":1,"result":{"empty":true}})" "\n"
                                      ));
  auto run = run_cli ({ "-f", "json", "timeline", "get", "-s", "7" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "{\n  \"empty\": true\n}\n");

  FakeApp busy;
  busy.on ("timeline.get", Reply::result ({ { "tracks", json::Value::array ({ { { "name", "A" } } }) }, { "duration", 1 } }));
  // Quiet stays silent even though this timeline has a track, which leaves the exit status as the
  // sole answer.
  run = run_cli ({ "timeline", "get", "-s", "7", "--format", "quiet" }, busy.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "");
}

// The file is parsed and sent under "tracks" whatever its JSON type is. The two counts in the
// message come from the reply, not from the file.
TEST (Timeline, SaveSendsTheFileAsTracks)
{
  TempDir dir;
  struct Case { std::string content; json::Value result; std::vector<std::string> format; std::string params, out; };
  // A count is shown when the reply holds a fitting integer and is 0 otherwise. 1.0 is a floating
  // number and gives 0; 9223372036854775808 is one more than the largest signed 64-bit integer and
  // gives 0 too; a missing count or a reply of "done" also ends at 0. The expected params list
  // object keys in sorted order, so "clips" comes before "name" although the file has them the
  // other way round.
  const Case cases[] = {
    { "[{\"name\": \"Voice\", \"clips\": [1, 2.5]}]\n", { { "track_count", 2 } }, {},
      R"({"script_id":5,"tracks":[{"clips":[1,2.5],"name":"Voice"}]})", "OK Saved timeline for script 5 (2 tracks, 0 clips)\n" },
    // any document goes as it is: an object is not unwrapped
    { R"({"tracks": []})", { { "track_count", 1.0 }, { "clip_count", 9223372036854775808u } }, {},
      R"({"script_id":5,"tracks":{"tracks":[]}})", "OK Saved timeline for script 5 (0 tracks, 0 clips)\n" },
    { "  \"text\"  ", json::Value ("done"), {}, R"({"script_id":5,"tracks":"text"})",
      "OK Saved timeline for script 5 (0 tracks, 0 clips)\n" },
    { "[]", { { "clip_count", 3 }, { "track_count", 1 } }, { "--format", "json" }, R"({"script_id":5,"tracks":[]})",
      "{\n  \"clip_count\": 3,\n  \"track_count\": 1\n}\n" },
    { "[]", { { "clip_count", 3 } }, { "--format", "quiet" }, R"({"script_id":5,"tracks":[]})", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("timeline.save", Reply::result (c.result));
      std::string file = dir.path() + "/tracks.json";
      write_file (file, c.content);
      // After save, -f names the file, so the rows have to spell the output format as --format.
      std::vector<std::string> args = concat ({ "timeline", "save", "--script-id", "5", "-f", file }, c.format);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << c.content << run.err;
      EXPECT_EQ (run.out, c.out) << c.content;
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("timeline.save", c.params) });
    }
}

// A file that cannot be read, is not UTF-8 or is not JSON ends with status 3 and one line on
// standard error. The encoding is checked before the JSON, as the Latin-1 row shows.
TEST (Timeline, SaveRefusesUnreadableOrInvalidFiles)
{
  TempDir dir;
  write_file (dir.path() + "/open.json", "[{\"name\": \"A\"},");
  // E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the bytes are invalid.
  write_file (dir.path() + "/latin1.json", "[\"caf\xE9\"]");
  write_file (dir.path() + "/trailing.json", "[] []");
  write_file (dir.path() + "/empty.json", "");
  std::string deep (200, '[');
  // 200 open brackets reach past the nesting limit, which the parser reports at the 128th. With
  // fewer than that the error would be about the end of the input instead.
  write_file (dir.path() + "/deep.json", deep);

  struct Case { std::string file, message; };
  // The "-" row relies on there being no file of that name in the working directory. A directory
  // can be opened but not read, which is why its row expects error 21 and not a missing file.
  const Case cases[] = {
    { dir.path() + "/missing.json", "Failed to read file: No such file or directory (os error 2)" },
    { "-", "Failed to read file: No such file or directory (os error 2)" },  // never standard input
    { dir.path(), "Failed to read file: Is a directory (os error 21)" },
    { dir.path() + "/latin1.json", "Failed to read file: stream did not contain valid UTF-8" },
    { dir.path() + "/open.json", "Invalid JSON: EOF while parsing a value at line 1 column 15" },
    { dir.path() + "/trailing.json", "Invalid JSON: trailing characters at line 1 column 4" },
    { dir.path() + "/empty.json", "Invalid JSON: EOF while parsing a value at line 1 column 0" },
    { dir.path() + "/deep.json", "Invalid JSON: recursion limit exceeded at line 1 column 128" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      auto run = run_cli ({ "timeline", "save", "-s", "5", "--file", c.file }, app.env());
      EXPECT_EQ (run.status, 3) << c.file;
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "Error: " + c.message + "\n");
      EXPECT_EQ (app.connection_count(), 0u) << c.file;
    }

  // checked before the application is looked for
  TempDir home;
  // With no application under this HOME a request would end with status 2, so status 3 proves that
  // the file was judged first.
  auto run = run_cli ({ "timeline", "save", "-s", "5", "--file", dir.path() + "/open.json" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
}

// Human form refuses to delete without --force, while json and quiet delete at once. A script that
// switches from json to human form therefore has to add the flag.
TEST (Timeline, DeleteNeedsConfirmationInHumanForm)
{
  struct Case { std::vector<std::string> args; int status; std::string out, err; bool sent; };
  // All three lines go to standard error; standard output stays empty when the deletion is
  // refused.
  const std::string refused = "Warning: This will permanently delete the timeline for this script.\n"
                              "Use --force to confirm deletion.\n"
                              "Error: Deletion cancelled. Use --force to confirm.\n";
  const Case cases[] = {
    { { "timeline", "delete", "--script-id", "5" }, 3, "", refused, false },
    { { "timeline", "delete", "--script-id", "5", "-f" }, 0, "OK Deleted timeline for script 5\n", "", true },
    { { "timeline", "delete", "--force", "--script-id", "5" }, 0, "OK Deleted timeline for script 5\n", "", true },
    { { "-f", "json", "timeline", "delete", "--script-id", "5" }, 0, "{\n  \"deleted\": true\n}\n", "", true },
    { { "timeline", "-f", "json", "delete", "--script-id", "5" }, 0, "{\n  \"deleted\": true\n}\n", "", true },
    { { "timeline", "delete", "--script-id", "5", "--format", "json" }, 0, "{\n  \"deleted\": true\n}\n", "", true },
    { { "timeline", "delete", "--script-id", "5", "--format", "quiet" }, 0, "", "", true },
    // after delete, -f is --force and takes no value
    { { "timeline", "delete", "--script-id", "5", "-f", "json" }, 2, "", "", false },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("timeline.delete", Reply::result ({ { "deleted", true } }));
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, c.status) << c.args.back();
      EXPECT_EQ (run.out, c.out) << c.args.back();
      // For a usage error the wording is left open; status, empty output and the absence of a
      // request are still checked.
      if (c.status != 2)
        {
          EXPECT_EQ (run.err, c.err);
        }
      // The empty list matters for the refused rows: it would catch a request sent before the
      // confirmation was checked.
      EXPECT_EQ (app.requests(), c.sent ? std::vector<std::string> { request ("timeline.delete", R"({"script_id":5})") }
                                        : std::vector<std::string>());
    }

  // the refusal needs no application; the warning is yellow when colours are on
  TempDir home;
  auto run = run_cli ({ "timeline", "delete", "-s", "5" }, { { "HOME", home.path() }, { "CLICOLOR_FORCE", "1" } });
  EXPECT_EQ (run.status, 3);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test,
  // and the lines after the warning are not compared.
  EXPECT_EQ (run.err.rfind (ESC + "[33mWarning: This will permanently delete the timeline for this script." + ESC + "[0m\n", 0), 0u)
    << run.err;
}

// Ids are signed 64-bit decimal integers: 9223372036854775807 passes and one more is refused, as
// is hexadecimal. A negative id has to be attached with "=", because a separate "-1" is refused as
// a usage error.
TEST (Timeline, ScriptIdsAndUsageErrors)
{
  struct Case { std::vector<std::string> args; int status; std::string params; };
  const Case cases[] = {
    { { "timeline", "get", "--script-id=-1" }, 0, R"({"script_id":-1})" },
    { { "timeline", "get", "-s", "9223372036854775807" }, 0, R"({"script_id":9223372036854775807})" },
    { { "timeline", "get", "-s", "-1" }, 2, "" },
    { { "timeline", "get", "-s", "9223372036854775808" }, 2, "" },
    { { "timeline", "get", "-s", "0x10" }, 2, "" },
    { { "timeline", "get", "-s", "abc" }, 2, "" },
    { { "timeline", "get" }, 2, "" },
    { { "timeline", "save", "-s", "1" }, 2, "" },
    { { "timeline", "save", "-f", "x.json" }, 2, "" },
    { { "timeline", "show", "-s", "1" }, 2, "" },
    { { "timeline" }, 2, "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      // The rows that succeed are all get requests, so no other method needs a reply.
      app.on ("timeline.get", Reply::result ({ { "empty", true } }));
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, c.status) << c.args.back();
      if (c.status == 2)
        {
          EXPECT_EQ (run.out, "");
          EXPECT_NE (run.err, "");
          EXPECT_EQ (app.connection_count(), 0u);
        }
      else
        EXPECT_EQ (app.requests(), std::vector<std::string> { request ("timeline.get", c.params) });
    }
}

// The application's error code picks the exit status: -32002 to -32005 become 4 to 7, and other
// codes such as -32601 become 1. A null result counts as no result, which makes the response
// invalid.
TEST (Timeline, RequestFailures)
{
  struct Case { Reply reply; int status; std::string message; };
  const Case cases[] = {
    { Reply::error (-32002, "Script 9 not found"), 4, "Script 9 not found" },
    { Reply::error (-32003, "Invalid tracks"), 5, "Invalid tracks" },
    { Reply::error (-32004, "Busy"), 6, "Busy" },
    { Reply::error (-32005, "Storage failed"), 7, "Storage failed" },
    { Reply::error (-32601, "Method not found"), 1, "Method not found" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}\n"), 1,
      "Invalid response: Response missing both result and error" },
  };
  TempDir dir;
  write_file (dir.path() + "/t.json", "[]");
  // Each reply is tried with all three subcommands. Delete carries -f here, since without it the
  // run would stop at the confirmation with status 3 and never see the reply.
  for (const auto& c : cases)
    for (const auto& args : std::vector<std::vector<std::string>> {
           { "timeline", "get", "-s", "9" },
           { "timeline", "save", "-s", "9", "-f", dir.path() + "/t.json" },
           { "timeline", "delete", "-s", "9", "-f" } })
      {
        FakeApp app;
        app.on ("timeline.get", c.reply);
        app.on ("timeline.save", c.reply);
        app.on ("timeline.delete", c.reply);
        auto run = run_cli (args, app.env());
        EXPECT_EQ (run.status, c.status) << args[1] << " " << c.message;
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (run.err, "Error: " + c.message + "\n");

        auto json_args = concat (args, { "--format", "json" });
        run = run_cli (json_args, app.env());
        // The "code" in the JSON error is the exit status and not the application's number: -32002
        // shows up as 4.
        EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": " + std::to_string (c.status) + ",\n    \"message\": \""
                              + c.message + "\"\n  }\n}\n");
      }

  TempDir home;
  for (const auto& format : { "human", "quiet" })
    {
      auto run = run_cli ({ "--format", format, "timeline", "get", "-s", "9" }, { { "HOME", home.path() } });
      EXPECT_EQ (run.status, 2);
      EXPECT_EQ (run.out, "");
      // The loop variable is a plain character pointer; wrapping it in a string makes this compare
      // the text and not the addresses. Quiet suppresses the line, so status 2 alone tells that
      // nothing is running.
      EXPECT_EQ (run.err, std::string (format) == "quiet" ? "" : NOT_RUNNING_LINE);
    }
}
