// tolvane-cli export: local checks, params, the audio format option against
// the output format, result messages and the profile listings, end to end
// against the fake application.
#include <fstream>
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/export.hh"

using commands::export_::ProfileRow;
using namespace fake;

namespace {

// A temporary directory with an input file in it.
struct Inputs
{
  TempDir     dir;
  // The path is built from dir, so dir has to stay declared above it: members are initialized in
  // the order of their declaration.
  std::string wav = dir.path() + "/in.wav";

  // The temporary stream is closed at the end of the statement, so the file is on disk before a
  // test uses it. Four bytes are enough, as the command line tool only checks that the input
  // exists.
  Inputs() { std::ofstream (wav) << "RIFF"; }
};

}  // namespace

TEST (Export, AudioParamsAndChecks)
{
  Inputs in;
  const std::string& wav = in.wav;
  const std::string missing = in.dir.path() + "/missing.wav";
  // This is the shared middle part of the expected params. Keys are sorted in the request line, so
  // bitrate and format go before it and target_lufs after it.
  const std::string p = R"("input":")" + wav + R"(","normalize":false,"output":"out.x")";
  const std::string pn = R"("input":")" + wav + R"(","normalize":true,"output":"out.x")";

  // The last field depends on the status: for 0 it holds the expected params, for 3 the expected
  // error message, and for 2 it is empty and not compared.
  struct Case { std::vector<std::string> args; int status; std::string params_or_error; };
  // The target is read as a 32-bit float and widened, so -14.1 is sent as -14.100000381469727,
  // while -16 is exact. JSON has no NaN, so nan becomes null. A negative target needs the "="
  // form, otherwise it is taken for an option. The bitrate is an unsigned 32-bit number:
  // 4294967296 is 2^32 and already fails as an argument with 2, whereas 100 parses and fails the
  // list check with 3, even for wav.
  const Case cases[] = {
    { {}, 0, R"({"format":"mp3",)" + p + "}" },
    { { "-f", "M4A" }, 0, R"({"format":"M4A",)" + p + "}" },
    { { "--format", "wav", "-b", "128" }, 0, R"({"bitrate":128,"format":"wav",)" + p + "}" },
    { { "--normalize", "--target-lufs=-14.1" }, 0, R"({"format":"mp3",)" + pn + R"(,"target_lufs":-14.100000381469727})" },
    { { "--target-lufs", "-16.0" }, 2, "" },
    { { "--target-lufs=-16" }, 0, R"({"format":"mp3",)" + p + R"(,"target_lufs":-16.0})" },
    { { "--target-lufs", "nan" }, 0, R"({"format":"mp3",)" + p + R"(,"target_lufs":null})" },
    { { "-f", "flac" }, 3, R"(Invalid format 'flac'. Supported: ["mp3", "wav", "aac", "m4a"])" },
    { { "--format", "json" }, 3, R"(Invalid format 'json'. Supported: ["mp3", "wav", "aac", "m4a"])" },
    { { "-f", "wav", "-b", "100" }, 3, "Invalid bitrate 100. Use one of: [64, 128, 192, 256, 320]" },
    { { "-b", "0" }, 3, "Invalid bitrate 0. Use one of: [64, 128, 192, 256, 320]" },
    { { "-b", "-1" }, 2, "" },
    { { "-b", "4294967296" }, 2, "" },
    { { "-f", "wav", "-f", "mp3" }, 2, "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("export.audio", Reply::result ({ { "normalized", false } }));
      auto run = run_cli (concat ({ "export", "audio", "-i", wav, "-o", "out.x" }, c.args), app.env());
      EXPECT_EQ (run.status, c.status) << c.args[0] << " " << run.err;
      if (c.status == 0)
        {
          // Comparing the whole list also proves that the run sent a single request.
          EXPECT_EQ (app.requests(), std::vector<std::string> { request ("export.audio", c.params_or_error) });
        }
      else
        {
          // Refused arguments must be noticed before the client connects, so the application sees
          // nothing of such a run.
          EXPECT_EQ (app.connection_count(), 0u);
        }
      if (c.status == 3)
        {
          EXPECT_EQ (run.err, "Error: " + c.params_or_error + "\n");
        }
    }

  // the input check comes first; a directory counts as existing
  FakeApp app;
  // Both the input and the format are wrong here. Status 4 instead of 3 shows which check runs
  // first.
  auto run = run_cli ({ "export", "audio", "-i", missing, "-o", "o", "-f", "flac" }, app.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.err, "Error: Input file: " + missing + " not found\n");
  EXPECT_EQ (app.connection_count(), 0u);
  app.on ("export.audio", Reply::result (json::Value::object()));
  run = run_cli ({ "export", "audio", "-i", in.dir.path(), "-o", "o" }, app.env());
  EXPECT_EQ (run.status, 0);
  // The count covers both runs on this application, so 1 also confirms that the refused run did
  // not connect.
  EXPECT_EQ (app.connection_count(), 1u);
}

// The place of -f decides its meaning. Before the word "audio" it selects the output format, after
// it the audio format, so one command line can carry both. With two output formats, the one nearer
// to the subcommand wins, as "quiet" followed by "human" shows.
TEST (Export, AudioFormatAgainstOutputFormat)
{
  Inputs in;
  FakeApp app;
  app.on ("export.audio", Reply::result ({ { "normalized", true }, { "path", "out.wav" } }));

  struct Case { std::vector<std::string> args; std::string audio_format; std::string out; };
  const Case cases[] = {
    { { "-f", "json", "export", "audio", "-i", in.wav, "-o", "out.wav" }, "mp3",
      "{\n  \"normalized\": true,\n  \"path\": \"out.wav\"\n}\n" },
    { { "export", "--format", "quiet", "audio", "-i", in.wav, "-o", "out.wav", "-f", "wav" }, "wav", "out.wav\n" },
    { { "export", "audio", "-i", in.wav, "-o", "out.wav", "-f", "wav" }, "wav", "OK Exported to out.wav (wav, normalized)\n" },
    { { "-f", "json", "export", "audio", "-i", in.wav, "-o", "out.wav", "--format", "AAC" }, "AAC",
      "{\n  \"normalized\": true,\n  \"path\": \"out.wav\"\n}\n" },
    { { "-f", "quiet", "export", "-f", "human", "audio", "-i", in.wav, "-o", "out.wav" }, "mp3",
      "OK Exported to out.wav (mp3, normalized)\n" },
  };
  for (const auto& c : cases)
    {
      // All cases share one application and its list of requests grows, so the size before the run
      // is also the index of the request that this run adds.
      size_t before = app.requests().size();
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (run.out, c.out);
      // This has to stop the test on failure, because the next line reads the request at that
      // index.
      ASSERT_EQ (app.requests().size(), before + 1);
      EXPECT_EQ (app.params (before)["format"], c.audio_format);
    }
}

TEST (Export, AudioMessages)
{
  Inputs in;
  struct Case { json::Value result; std::vector<std::string> extra; std::string human; };
  // Only the boolean true adds "normalized" to the message; the string "true" does not, and
  // neither does a reply that is not an object. The format is shown as it was typed, so M4A keeps
  // its capitals.
  const Case cases[] = {
    { { { "normalized", true } }, { "-f", "M4A" }, "OK Exported to out.m4a (M4A, normalized)\n" },
    { { { "normalized", "true" } }, {}, "OK Exported to out.m4a (mp3)\n" },
    { json::Value::array(), {}, "OK Exported to out.m4a (mp3)\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("export.audio", Reply::result (c.result));
      auto args = concat ({ "export", "audio", "-i", in.wav, "-o", "out.m4a" }, c.extra);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.out, c.human);
      // The quiet option has to go in front of "export", since after "audio" it would be read as
      // an audio format and refused.
      run = run_cli (concat ({ "-f", "quiet" }, args), app.env());
      EXPECT_EQ (run.out, "out.m4a\n");
    }
}

TEST (Export, WithProfileAndMp3)
{
  Inputs in;
  struct Case { const char *method; std::vector<std::string> args; json::Value result; std::string params, human; };
  // Missing fields or fields of the wrong type do not fail the export. The profile name falls back
  // to the argument given with -p, the format to "unknown" and the loudness to 0. Numbers are
  // printed in their shortest form without an exponent: -16.0 becomes -16, and 1e21 is written out
  // with all its zeros. Without an option, mp3 uses 192 kbps.
  const Case cases[] = {
    { "export.with_profile", { "with-profile", "-p", "acx" },
      { { "profile_name", "ACX Audiobook" }, { "format", "mp3" }, { "target_lufs", -16.0 } },
      R"({"input":")" + in.wav + R"(","output":"o.mp3","profile":"acx"})",
      "OK Exported to o.mp3 using 'ACX Audiobook' profile (mp3, -16 LUFS)\n" },
    { "export.with_profile", { "with-profile", "--profile", "acx" }, { { "target_lufs", -14.5 } },
      R"({"input":")" + in.wav + R"(","output":"o.mp3","profile":"acx"})",
      "OK Exported to o.mp3 using 'acx' profile (unknown, -14.5 LUFS)\n" },
    { "export.with_profile", { "with-profile", "-p", "x" },
      { { "profile_name", 1 }, { "format", nullptr }, { "target_lufs", "-16" } },
      R"({"input":")" + in.wav + R"(","output":"o.mp3","profile":"x"})",
      "OK Exported to o.mp3 using 'x' profile (unknown, 0 LUFS)\n" },
    { "export.with_profile", { "with-profile", "-p", "x" }, { { "target_lufs", 1e21 } },
      R"({"input":")" + in.wav + R"(","output":"o.mp3","profile":"x"})",
      "OK Exported to o.mp3 using 'x' profile (unknown, 1000000000000000000000 LUFS)\n" },
    { "export.mp3", { "mp3" }, json::Value::object(),
      R"({"bitrate":192,"input":")" + in.wav + R"(","output":"o.mp3"})", "OK Exported to o.mp3 (192kbps)\n" },
    { "export.mp3", { "mp3", "--bitrate", "320" }, json::Value::object(),
      R"({"bitrate":320,"input":")" + in.wav + R"(","output":"o.mp3"})", "OK Exported to o.mp3 (320kbps)\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on (c.method, Reply::result (c.result));
      auto args = concat (concat ({ "export" }, c.args), { "-i", in.wav, "-o", "o.mp3" });
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (run.out, c.human);
      // The requests are compared before the next two runs, which would add lines of their own to
      // the list.
      EXPECT_EQ (app.requests(), std::vector<std::string> { request (c.method, c.params) });
      // These subcommands have no -f of their own, so here the option selects the output format
      // even at the end of the line.
      EXPECT_EQ (run_cli (concat (args, { "-f", "quiet" }), app.env()).out, "o.mp3\n");
      EXPECT_EQ (run_cli (concat (args, { "--format", "json" }), app.env()).out, pretty_json (c.result) + "\n");
    }

  struct Refused { std::vector<std::string> args; int status; std::string message; };
  // In the first case the bitrate is wrong as well, yet the missing input is what gets reported.
  // The last case lacks the required profile and fails while the arguments are parsed; its empty
  // message means that the error text is not compared.
  const Refused refused[] = {
    { { "mp3", "-i", "/nonexistent/in.wav", "-o", "o", "-b", "100" }, 4, "Input file: /nonexistent/in.wav not found" },
    { { "with-profile", "-i", "/nonexistent/in.wav", "-o", "o", "-p", "acx" }, 4, "Input file: /nonexistent/in.wav not found" },
    { { "mp3", "-i", in.wav, "-o", "o", "-b", "96" }, 3, "Invalid bitrate 96. Use one of: [64, 128, 192, 256, 320]" },
    { { "with-profile", "-i", in.wav, "-o", "o" }, 2, "" },
  };
  for (const auto& r : refused)
    {
      FakeApp app;
      auto run = run_cli (concat ({ "export" }, r.args), app.env());
      EXPECT_EQ (run.status, r.status);
      EXPECT_EQ (app.connection_count(), 0u);
      if (!r.message.empty())
        {
          EXPECT_EQ (run.err, "Error: " + r.message + "\n");
        }
    }
}

TEST (Export, Compile)
{
  struct Case { std::vector<std::string> args; const char *method; std::string params; json::Value result;
                std::string human, quiet; };
  // Durations may be integers or floating point numbers and are shown with one decimal. 0.25 is
  // exactly halfway in binary and rounds to the even digit, giving 0.2. Counts must be integers,
  // so 3.0 is shown as 0. A path that is missing or not a string reads "unknown" for people, but
  // quiet prints nothing, so a script never takes that word for a file name. Negative ids are
  // passed on to the application.
  const Case cases[] = {
    { { "compile-script", "-s", "5" }, "export.compile_script", R"({"script_id":5})",
      { { "audio_path", "/a/s.wav" }, { "duration_seconds", 12.34 }, { "segment_count", 7 } },
      "OK Compiled 7 segments (12.3s) -> /a/s.wav\n", "/a/s.wav\n" },
    { { "compile-script", "--script", "5" }, "export.compile_script", R"({"script_id":5})",
      { { "audio_path", 3 }, { "duration_seconds", "9" } }, "OK Compiled 0 segments (0.0s) -> unknown\n", "" },
    { { "compile-project", "-p", "2" }, "export.compile_project", R"({"project_id":2})",
      { { "audio_path", "/a/p.wav" }, { "duration_seconds", 60 }, { "script_count", 3.0 } },
      "OK Compiled 0 scripts (60.0s) -> /a/p.wav\n", "/a/p.wav\n" },
    { { "compile-project", "--project=-2" }, "export.compile_project", R"({"project_id":-2})",
      { { "duration_seconds", 0.25 }, { "script_count", 4 } }, "OK Compiled 4 scripts (0.2s) -> unknown\n", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on (c.method, Reply::result (c.result));
      auto args = concat ({ "export" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (run.out, c.human);
      // This check too has to come before the quiet and JSON runs, which send the same request
      // again.
      EXPECT_EQ (app.requests(), std::vector<std::string> { request (c.method, c.params) });
      run = run_cli (concat (args, { "-f", "quiet" }), app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.quiet);
      EXPECT_EQ (run_cli (concat (args, { "-f", "json" }), app.env()).out, pretty_json (c.result) + "\n");
    }

  FakeApp app;
  app.on ("export.compile_script", Reply::error (-32004, "No audio generated for script 5"));
  auto run = run_cli ({ "export", "compile-script", "-s", "5" }, app.env());
  // Code -32004 gives status 6. The message goes to the error output alone, so a script reading
  // the path receives nothing.
  EXPECT_EQ (run.status, 6);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "Error: No audio generated for script 5\n");
  // An id that is not a number fails while the arguments are parsed, with 2, and not with the 3 of
  // a value that parses but is refused.
  EXPECT_EQ (run_cli ({ "export", "compile-script", "-s", "x" }, app.env()).status, 2);
}

TEST (Export, ProfileRows)
{
  struct Case { json::Value element; std::vector<std::string> cells; };
  // Text cells become empty when the field is missing or not a string, while the two number cells
  // show "-". The bitrate must be an integer, so 128.0 and "128" do not count. The loudness may be
  // either kind of number and is rounded: -23.7 gives -24, and the tie -16.5 goes to the even -16.
  // An element that is not an object still makes a row.
  const Case cases[] = {
    { { { "id", "acx" }, { "name", "ACX" }, { "category", "audiobook" }, { "format", "mp3" }, { "bitrate_kbps", 192 },
        { "target_lufs", -16.2 } },
      { "acx", "ACX", "audiobook", "mp3", "192kbps", "-16" } },
    { { { "id", 7 }, { "bitrate_kbps", -1 }, { "target_lufs", -23.7 } }, { "", "", "", "", "-1kbps", "-24" } },
    { { { "bitrate_kbps", 128.0 }, { "target_lufs", -16 } }, { "", "", "", "", "-", "-16" } },
    { { { "bitrate_kbps", "128" }, { "target_lufs", "-16" } }, { "", "", "", "", "-", "-" } },
    { { { "target_lufs", -16.5 } }, { "", "", "", "", "-", "-16" } },
    { { { "target_lufs", nullptr } }, { "", "", "", "", "-", "-" } },
    { 42, { "", "", "", "", "-", "-" } },
    { nullptr, { "", "", "", "", "-", "-" } },
  };
  // The row is tested directly, without a process or a socket, and the JSON element is printed if
  // the cells differ.
  for (const auto& c : cases)
    EXPECT_EQ (ProfileRow::from_json (c.element).cells(), c.cells) << c.element.dump();
}

TEST (Export, Profiles)
{
  FakeApp app;
  // The second element is a plain string, to show that an odd entry neither ends the listing nor
  // disappears from it.
  json::Value profiles = json::Value::array ({
    { { "id", "acx_audiobook" }, { "name", "ACX" }, { "category", "audiobook" }, { "format", "mp3" },
      { "bitrate_kbps", 192 }, { "target_lufs", -20 } },
    "odd",
  });
  app.on ("profile.list", Reply::result (profiles));
  auto run = run_cli ({ "export", "profiles" }, app.env());
  EXPECT_EQ (run.status, 0);
  // Columns are as wide as their longest cell: "acx_audiobook" has 13 characters, and a space on
  // both sides makes 15 dashes.
  EXPECT_EQ (run.out, "Output Profiles\n" + rule_line (80) + "\n"
                      "+---------------+------+-----------+--------+---------+------+\n"
                      "| ID            | Name | Category  | Format | Bitrate | LUFS |\n"
                      "+---------------+------+-----------+--------+---------+------+\n"
                      "| acx_audiobook | ACX  | audiobook | mp3    | 192kbps | -20  |\n"
                      "+---------------+------+-----------+--------+---------+------+\n"
                      "|               |      |           |        | -       | -    |\n"
                      "+---------------+------+-----------+--------+---------+------+\n");
  EXPECT_EQ (app.requests(), std::vector<std::string> { request ("profile.list", "{}") });
  // Quiet prints the number of elements, and the odd one is counted too.
  EXPECT_EQ (run_cli ({ "export", "profiles", "-f", "quiet" }, app.env()).out, "2\n");
  EXPECT_EQ (run_cli ({ "export", "profiles", "-f", "json" }, app.env()).out, pretty_json (profiles) + "\n");

  struct Case { json::Value result; std::string human, json, quiet; };
  // An empty list still prints the title and the rule in the human format. An object around the
  // list is not itself an array, so nothing is printed in the three formats, and the human run
  // ends with status 0.
  const Case cases[] = {
    { json::Value::array(), "Output Profiles\n" + rule_line (80) + "\nNo items found.\n", "[]\n", "0\n" },
    { { { "profiles", json::Value::array() } }, "", "", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("profile.list", Reply::result (c.result));
      auto human = run_cli ({ "export", "profiles" }, other.env());
      EXPECT_EQ (human.out, c.human);
      EXPECT_EQ (human.status, 0);
      EXPECT_EQ (run_cli ({ "export", "profiles", "-f", "json" }, other.env()).out, c.json);
      EXPECT_EQ (run_cli ({ "export", "profiles", "-f", "quiet" }, other.env()).out, c.quiet);
    }
}

TEST (Export, Profile)
{
  FakeApp app;
  // The reply gives the name before the id, yet the details below list the id first, because the
  // keys of the object are kept sorted.
  app.on ("profile.get", Reply::result ({ { "name", "ACX" }, { "id", "acx" }, { "target_lufs", -20 } }));
  auto run = run_cli ({ "export", "profile", "-i", "acx" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "Profile Details\n" + rule_line (50) + "\nid: acx\nname: ACX\ntarget_lufs: -20\n");
  EXPECT_EQ (app.requests(), std::vector<std::string> { request ("profile.get", R"({"id":"acx"})") });
  run = run_cli ({ "export", "profile", "-i", "acx", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.status, 0);
  // Quiet has no single value to print for a profile, so the exit status is the only answer a
  // script gets.
  EXPECT_EQ (run.out, "");
  run = run_cli ({ "export", "profile", "-i", "acx", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"id\": \"acx\",\n  \"name\": \"ACX\",\n  \"target_lufs\": -20\n}\n");

  // A second application is used because the first one already answers profile.get with a result.
  FakeApp missing;
  missing.on ("profile.get", Reply::error (-32002, "Profile not found: nope"));
  run = run_cli ({ "export", "profile", "-i", "nope" }, missing.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "Error: Profile not found: nope\n");

  // No application listens under this empty home directory. Quiet also silences the error line, so
  // status 2 is all that tells what happened.
  TempDir home;
  run = run_cli ({ "-f", "quiet", "export", "profiles" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  // Joining both outputs checks with one comparison that each of them is empty.
  EXPECT_EQ (run.out + run.err, "");
}
