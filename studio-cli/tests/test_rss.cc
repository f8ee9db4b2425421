// tolvane-cli rss generate, end to end against the fake application: the
// eleven params with their defaults, the episodes file and its errors, and
// the three output forms.
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli_fixture.hh"

using namespace fake;

namespace {

// These are the options that generate needs, as a bare command line that tests extend with concat.
// Repeating one of them is a usage error, as the "-t Again" case below shows, so another output
// path has to come in through the parameter.
std::vector<std::string>
required_options (const std::string& output = "feed.xml")
{
  return { "rss", "generate", "-t", "My Show", "-d", "About things", "-l", "https://example.org", "-a", "Ana", "-o", output };
}

}  // namespace

// The whole request text is compared, so a param that is missing, added or renamed fails here.
// Without --owner-name the owner_name follows the author: "Ana" in the first case, "Bo" once the
// option is given, and empty when the author is empty.
TEST (Rss, ParamsAndDefaults)
{
  TempDir dir;
  // Just the outer value has to be a list: the 3 and the null reach the application beside the
  // object. The title is written first here but comes out after the duration, because object keys
  // are sent in sorted order.
  write_file (dir.path() + "/episodes.json", R"([{"title": "One", "duration": 61.5}, 3, null])");
  // White space around the list is accepted, and an empty list gives the same "episodes":[] as
  // leaving the option out.
  write_file (dir.path() + "/none.json", " [ ] \n");

  struct Case { std::vector<std::string> args; std::string params; };
  const Case cases[] = {
    { required_options(),
      R"({"author":"Ana","category":"Technology","description":"About things","episodes":[],"explicit":false,)"
      R"("image_url":"","link":"https://example.org","output":"feed.xml","owner_email":"","owner_name":"Ana","title":"My Show"})" },
    { concat (required_options ("out/feed.xml"),
              { "--owner-name", "Bo", "--owner-email", "not an address", "--image-url", "cover.png", "--category", "Arts",
                "--explicit", "--episodes-file", dir.path() + "/episodes.json" }),
      R"({"author":"Ana","category":"Arts","description":"About things","episodes":[{"duration":61.5,"title":"One"},3,null],)"
      R"("explicit":true,"image_url":"cover.png","link":"https://example.org","output":"out/feed.xml","owner_email":"not an address",)"
      R"("owner_name":"Bo","title":"My Show"})" },
    // options are passed unchecked, empty texts included
    { { "rss", "generate", "--title", "", "--description", "", "--link", "", "--author", "", "--output", "",
        "--episodes-file", dir.path() + "/none.json" },
      R"({"author":"","category":"Technology","description":"","episodes":[],"explicit":false,"image_url":"","link":"",)"
      R"("output":"","owner_email":"","owner_name":"","title":""})" },
  };
  for (const auto& c : cases)
    {
      // Each case gets its own application, so the request list compared below holds this one run
      // and nothing from earlier cases.
      FakeApp app;
      app.on ("rss.generate", Reply::result ({ { "episode_count", 3 } }));
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("rss.generate", c.params) });
    }
}

TEST (Rss, RelativeEpisodesFileAndOutputPath)
{
  // the episodes file is read from the working directory; the output path goes out as typed
  TempDir dir;
  write_file (dir.path() + "/eps.json", R"([{"title":"One"}])");
  // The working directory belongs to the whole process, so it is saved here and put back straight
  // after the run. An ASSERT that fails returns from the test at once, so none may stand between
  // the two chdir calls, or later tests would start in the temporary directory.
  char previous[4096];
  ASSERT_NE (getcwd (previous, sizeof previous), nullptr);
  ASSERT_EQ (chdir (dir.path().c_str()), 0);
  FakeApp app;
  app.on ("rss.generate", Reply::result ({ { "episode_count", 1 } }));
  auto run = run_cli (concat (required_options ("feeds/f.xml"), { "--episodes-file", "eps.json", "-f", "quiet" }), app.env());
  ASSERT_EQ (chdir (previous), 0);
  EXPECT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (run.out, "feeds/f.xml\n");
  // The outer braces are the list, the middle ones the episode object and the inner ones its key
  // and value; dropping a level builds a different value.
  EXPECT_EQ (app.params (0)["episodes"], json::Value::array ({ { { "title", "One" } } }));
  EXPECT_EQ (app.params (0)["output"], "feeds/f.xml");
}

TEST (Rss, OutputForms)
{
  const std::string heading = "RSS Feed Generated\n" + rule_line (40) + "\n";
  struct Case { std::vector<std::string> format; json::Value result; std::string out; };
  // The count is used when it is a non-negative integer. A missing count, -2, the floating 2.0 and
  // a reply that is no object all read as 0, and the run still succeeds. The Output line shows the
  // path from the command line, so "elsewhere.xml" in the reply changes nothing. The json form
  // prints the reply itself, with sorted keys.
  const Case cases[] = {
    { {}, { { "episode_count", 4 }, { "output", "elsewhere.xml" } },
      heading + "Output: feed.xml\nEpisodes: 4\n\nOK Generated RSS feed with 4 episodes\n" },
    { {}, { { "path", "feed.xml" } }, heading + "Output: feed.xml\nEpisodes: 0\n\nOK Generated RSS feed with 0 episodes\n" },
    { {}, { { "episode_count", -2 } }, heading + "Output: feed.xml\nEpisodes: 0\n\nOK Generated RSS feed with 0 episodes\n" },
    { {}, { { "episode_count", 2.0 } }, heading + "Output: feed.xml\nEpisodes: 0\n\nOK Generated RSS feed with 0 episodes\n" },
    { {}, json::Value ("ok"), heading + "Output: feed.xml\nEpisodes: 0\n\nOK Generated RSS feed with 0 episodes\n" },
    // quiet prints the path asked for, whatever the answer says
    { { "-f", "quiet" }, { { "output", "elsewhere.xml" } }, "feed.xml\n" },
    { { "--format", "json" }, { { "output", "feed.xml" }, { "episode_count", 4 } },
      "{\n  \"episode_count\": 4,\n  \"output\": \"feed.xml\"\n}\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("rss.generate", Reply::result (c.result));
      auto run = run_cli (concat (required_options(), c.format), app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.out) << c.result;
      EXPECT_EQ (run.err, "");
    }

  // the heading is green, not blue
  FakeApp app;
  app.on ("rss.generate", Reply::result ({ { "episode_count", 1 } }));
  // Colour has to be switched on through the environment; the runs above use the plain one and
  // expect no escape sequences. Only the heading and the OK are painted, while the rule and the
  // detail lines stay plain.
  auto env = coloured (app);
  auto run = run_cli (required_options(), env);
  EXPECT_EQ (run.out, ESC + "[1;92mRSS Feed Generated" + ESC + "[0m\n" + rule_line (40) + "\nOutput: feed.xml\nEpisodes: 1\n\n" + ESC
                        + "[1;32mOK" + ESC + "[0m Generated RSS feed with 1 episodes\n");
}

TEST (Rss, OutputPathThatIsNotUtf8)
{
  FakeApp app;
  app.on ("rss.generate", Reply::result ({ { "episode_count", 0 } }));
  // The byte E9 alone is not valid UTF-8, and JSON text has to be. It is replaced by U+FFFD, the
  // bytes EF BF BD, both in the param and in the path that quiet prints.
  auto run = run_cli (concat (required_options ("caf\xE9.xml"), { "-f", "quiet" }), app.env());
  EXPECT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (run.out, "caf\xEF\xBF\xBD.xml\n");
  EXPECT_EQ (app.params (0)["output"], "caf\xEF\xBF\xBD.xml");
}

TEST (Rss, EpisodesFileErrors)
{
  TempDir dir;
  write_file (dir.path() + "/object.json", R"({"episodes": []})");
  write_file (dir.path() + "/two.json", "[] [1]");
  write_file (dir.path() + "/broken.json", "[{\"title\": }]");
  write_file (dir.path() + "/text.json", "\"episodes\"");
  write_file (dir.path() + "/latin1.json", "[\"caf\xE9\"]");
  write_file (dir.path() + "/empty.json", "");

  struct Case { std::string file, message; };
  // The checks run in order: reading, then UTF-8, then JSON, then the outer type. Columns count
  // from 1 at the character that stopped the parser: in "[] [1]" the second bracket is column 4,
  // and in broken.json the closing brace is column 12. A map is refused before any of it is
  // consumed, hence column 0, while a string is read to its end, ten characters with its quotes.
  const Case cases[] = {
    { dir.path() + "/missing.json", "Failed to read episodes file: No such file or directory (os error 2)" },
    { dir.path(), "Failed to read episodes file: Is a directory (os error 21)" },
    { dir.path() + "/latin1.json", "Failed to read episodes file: stream did not contain valid UTF-8" },
    { dir.path() + "/object.json", "Invalid episodes JSON: invalid type: map, expected a sequence at line 1 column 0" },
    { dir.path() + "/text.json", "Invalid episodes JSON: invalid type: string \"episodes\", expected a sequence at line 1 column 10" },
    { dir.path() + "/two.json", "Invalid episodes JSON: trailing characters at line 1 column 4" },
    { dir.path() + "/broken.json", "Invalid episodes JSON: expected value at line 1 column 12" },
    { dir.path() + "/empty.json", "Invalid episodes JSON: EOF while parsing a value at line 1 column 0" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      auto run = run_cli (concat (required_options(), { "--episodes-file", c.file }), app.env());
      EXPECT_EQ (run.status, 3) << c.file;
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "Error: " + c.message + "\n");
      // No reply was registered for these runs; a bad file has to stop the command before it
      // connects at all.
      EXPECT_EQ (app.connection_count(), 0u);
    }

  // read before the application is looked for
  TempDir home;
  // An empty home directory means no running application, which alone would give status 2. Status
  // 3 therefore proves that the file was checked first.
  auto run = run_cli (concat (required_options(), { "--episodes-file", dir.path() + "/object.json" }), { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
}

TEST (Rss, UsageErrorsAndRequestFailures)
{
  // In order: no subcommand, no output, no author, a value given to a plain flag, an option
  // without its value, a short form that category does not have, and a required option given
  // twice.
  const std::vector<std::vector<std::string>> usage = {
    { "rss" },
    { "rss", "generate", "-t", "T", "-d", "D", "-l", "L", "-a", "A" },  // no --output
    { "rss", "generate", "-t", "T", "-d", "D", "-l", "L", "-o", "f.xml" },
    concat (required_options(), { "--explicit=true" }),
    concat (required_options(), { "--category" }),
    concat (required_options(), { "-c", "Arts" }),
    concat (required_options(), { "-t", "Again" }),
  };
  expect_usage_errors (usage);

  struct Code { int64_t code; int status; };
  // Four application codes have an exit status of their own, -32002 to -32005 giving 4 to 7;
  // another code, here -1, falls back to 1.
  for (const Code c : { Code { -32002, 4 }, Code { -32003, 5 }, Code { -32004, 6 }, Code { -32005, 7 }, Code { -1, 1 } })
    {
      FakeApp app;
      app.on ("rss.generate", Reply::error (c.code, "Cannot write feed.xml"));
      auto run = run_cli (concat (required_options(), { "-f", "quiet" }), app.env());
      EXPECT_EQ (run.status, c.status);
      EXPECT_EQ (run.out + run.err, "");  // quiet: not even the path
      run = run_cli (required_options(), app.env());
      EXPECT_EQ (run.err, "Error: Cannot write feed.xml\n");
    }

  // With nothing to connect to, status 2 and the fixed line on the error output are expected, and
  // no heading is printed.
  TempDir home;
  auto run = run_cli (required_options(), { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}
