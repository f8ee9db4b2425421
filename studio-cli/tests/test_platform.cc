// tolvane-cli platform, end to end against the fake application: the listing
// with its own empty view, the connection details, the confirmation of
// disconnect, and how failures end.
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/platform.hh"

using commands::platform::PlatformRow;
using namespace fake;

namespace {

// A case in the tables below gives a result but names no method for it, so the full set of
// platform methods is handed to run_cases and expect_server_errors beside the cases.
const std::vector<std::string> METHODS = { "platform.list", "platform.get", "platform.disconnect" };

}  // namespace

TEST (Platform, ListViews)
{
  const std::string heading = "Platform Connections\n" + rule_line (60) + "\n";
  const std::string list = request ("platform.list", "{}");
  // The first element has all the members the table shows, and a token_hint that must not appear
  // in it. The second has just a name, so its other cells show the defaults.
  json::Value connections = json::Value::array ({
    { { "platform", "spotify" }, { "status", "connected" }, { "account_name", "Ana" },
      { "connected_at", "2026-02-15T10:00:00.123+02:00" }, { "token_hint", "x" } },
    { { "platform", "buzzsprout" } },
  });
  // The columns of a case are the arguments, the application's result, the expected request, the
  // exit status, standard output and, where given, standard error. The time is cut to its first 19
  // characters, which drops the fraction and the +02:00 offset without converting the hour.
  run_cases (METHODS, {
    { { "platform", "list" }, connections, list, 0,
      heading + "+------------+-----------+---------+---------------------+\n"
                "| Platform   | Status    | Account | Connected           |\n"
                "+------------+-----------+---------+---------------------+\n"
                "| spotify    | connected | Ana     | 2026-02-15T10:00:00 |\n"
                "+------------+-----------+---------+---------------------+\n"
                "| buzzsprout | unknown   | -       | -                   |\n"
                "+------------+-----------+---------+---------------------+\n" },
    { { "platform", "list" }, json::Value::array(), list, 0,
      heading + "No platforms connected.\n\nConnect platforms in Tolvane: Settings > Platforms\n" },
    { { "platform", "list", "-f", "quiet" }, connections, list, 0, "2\n" },
    { { "platform", "list", "-f", "quiet" }, json::Value::array(), list, 0, "0\n" },
    { { "platform", "list", "-f", "json" }, json::Value::array(), list, 0, "[]\n" },
    { { "platform", "list", "-f", "json" }, json::Value::array ({ { { "token_hint", "x" }, { "platform", "spotify" } } }), list, 0,
      "[\n  {\n    \"platform\": \"spotify\",\n    \"token_hint\": \"x\"\n  }\n]\n" },
  });
  // A result that is not an array ends with status 0 and no output in all three formats, without
  // even the heading. A list wrapped in an object is not unpacked.
  for (const json::Value& result : { json::Value ({ { "platforms", json::Value::array() } }), json::Value ("none"), json::Value (1.5) })
    for (const char *format : { "human", "json", "quiet" })
      run_cases (METHODS, { { { "platform", "list", "--format", format }, result, list, 0, "" } });

  // The cases above expect plain text, so the colours of the empty view get a run of their own.
  // Both lines of advice are dimmed separately, with an uncoloured blank line between them.
  FakeApp app;
  app.on ("platform.list", Reply::result (json::Value::array()));
  auto env = coloured (app);
  auto run = run_cli ({ "platform", "list" }, env);
  EXPECT_EQ (run.out, ESC + "[1;94mPlatform Connections" + ESC + "[0m\n" + rule_line (60) + "\n" + ESC + "[2mNo platforms connected." + ESC
                        + "[0m\n\n" + ESC + "[2mConnect platforms in Tolvane: Settings > Platforms" + ESC + "[0m\n");
}

TEST (Platform, RowsFromListElements)
{
  struct Case { json::Value element; std::vector<std::string> cells; };
  // A member of the wrong type counts as absent: platform 3 gives an empty cell and status 1 gives
  // "unknown". An account name that is an empty text is a value and stays empty instead of turning
  // into "-". The cut of the time counts characters, not bytes: the Japanese text has 22
  // characters and keeps 19, which are 57 bytes.
  const Case cases[] = {
    { { { "platform", "spotify" } }, { "spotify", "unknown", "-", "-" } },
    { { { "platform", 3 }, { "status", 1 }, { "account_name", nullptr }, { "connected_at", "2026-02-15T10:00:00Z" } },
      { "", "unknown", "-", "2026-02-15T10:00:00" } },
    { { { "connected_at", "2026-02-15" }, { "account_name", "" } }, { "", "unknown", "", "2026-02-15" } },
    { { { "connected_at", "２０２６年二月十五日、午前十時ちょうどに接続" } }, { "", "unknown", "-", "２０２６年二月十五日、午前十時ちょうど" } },
    { json::Value::array(), { "", "unknown", "-", "-" } },
  };
  for (const auto& c : cases)
    EXPECT_EQ (PlatformRow::from_json (c.element).cells(), c.cells) << c.element;
  EXPECT_EQ (PlatformRow::headers(), (std::vector<std::string> { "Platform", "Status", "Account", "Connected" }));
}

TEST (Platform, GetAndDisconnect)
{
  const std::string details = "Platform Connection\n" + rule_line (40) + "\n";
  // The first two lines come from the confirmation and the third is the error line. All of it goes
  // to standard error, and the name appears as typed.
  const std::string refused = "Warning: This will disconnect Spotify and remove stored credentials.\n"
                              "Use --force to confirm disconnection.\n"
                              "Error: Disconnection cancelled. Use --force to confirm.\n";
  // After disconnect, -f means --force, so these cases choose the format with --format or with an
  // -f placed before the subcommand. For get, -f is the format. The refused case expects an empty
  // request and status 3.
  run_cases (METHODS, {
    // the name goes out as typed: no check against the known names, no case change
    { { "platform", "get", "-p", "Spotify" }, { { "status", "connected" }, { "account_name", "Ana" }, { "scopes", { "read" } } },
      request ("platform.get", R"({"platform":"Spotify"})"), 0, details + "account_name: Ana\nscopes: [read]\nstatus: connected\n" },
    { { "platform", "get", "--platform", "x", "-f", "json" }, { { "status", "connected" } }, request ("platform.get", R"({"platform":"x"})"),
      0, "{\n  \"status\": \"connected\"\n}\n" },
    { { "platform", "get", "-p", "x", "-f", "quiet" }, { { "status", "connected" } }, request ("platform.get", R"({"platform":"x"})"), 0,
      "" },

    { { "platform", "disconnect", "-p", "Spotify" }, true, "", 3, "", refused },
    { { "platform", "disconnect", "-p", "Spotify", "-f" }, true, request ("platform.disconnect", R"({"platform":"Spotify"})"), 0,
      "OK Disconnected from Spotify\n" },
    { { "platform", "disconnect", "-p", "spotify", "--format", "json" }, { { "disconnected", true } },
      request ("platform.disconnect", R"({"platform":"spotify"})"), 0, "{\n  \"disconnected\": true\n}\n" },
    { { "-f", "quiet", "platform", "disconnect", "-p", "spotify" }, true, request ("platform.disconnect", R"({"platform":"spotify"})"),
      0, "" },
  });
  // The home directory is a fresh one in which no application runs. Status 3 instead of 2 shows
  // that the confirmation is settled before a connection is tried.
  TempDir home;
  auto run = run_cli ({ "platform", "disconnect", "-p", "Spotify" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (run.err, refused);
}

TEST (Platform, UsageErrorsAndRequestFailures)
{
  // In the fourth entry -f is taken as --force, which leaves json as an argument that has no
  // place. The entry before it has the force flag but lacks the platform name.
  const std::vector<std::vector<std::string>> usage = {
    { "platform" }, { "platform", "get" }, { "platform", "disconnect", "-f" },
    { "platform", "disconnect", "-p", "x", "-f", "json" }, { "platform", "connect", "-p", "x" }, { "platform", "list", "-p", "x" },
  };
  expect_usage_errors (usage);

  // The unknown name is not caught locally: the request goes out and the application's message
  // comes back. disconnect needs -f here, since the refusal would otherwise end it before a
  // request.
  expect_server_errors (METHODS,
                        { { "platform", "list" }, { "platform", "get", "-p", "myspace" },
                          { "platform", "disconnect", "-p", "myspace", "-f" } },
                        -32603, "Unknown platform: myspace");

  // Unlike disconnect without force, list goes straight to the connection, so the missing
  // application shows as status 2.
  TempDir home;
  auto run = run_cli ({ "platform", "list" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}
