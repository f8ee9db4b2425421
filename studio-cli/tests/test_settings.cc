// tolvane-cli settings, end to end against the fake application: the consent
// flag (present or absent, never a value), the consent view, and failures.
#include <gtest/gtest.h>

#include "cli_fixture.hh"

using namespace fake;

// In the human view only a JSON true reads as Enabled. The string "true", the number 1 and a reply
// that is an array rather than an object all read as Disabled, and the run still ends with status
// 0.
TEST (Settings, GetConsent)
{
  const std::string heading = "Crash Reporting Settings\n" + rule_line (40) + "\n";
  struct Case { std::vector<std::string> args; json::Value result; std::string out; };
  // The json case gives its members as sentry_consent, asked and expects them back as asked,
  // sentry_consent: the output is sorted by key, and the mistyped "true" stays a string there.
  const Case cases[] = {
    { { "settings", "get-consent" }, { { "sentry_consent", true } }, heading + "Crash reporting: Enabled\n" },
    { { "settings", "get-consent" }, { { "sentry_consent", false } }, heading + "Crash reporting: Disabled\n" },
    { { "settings", "get-consent" }, { { "sentry_consent", "true" } }, heading + "Crash reporting: Disabled\n" },
    { { "settings", "get-consent" }, { { "sentry_consent", 1 } }, heading + "Crash reporting: Disabled\n" },
    { { "settings", "get-consent" }, json::Value::array ({ true }), heading + "Crash reporting: Disabled\n" },
    { { "settings", "get-consent", "-f", "json" }, { { "sentry_consent", "true" }, { "asked", false } },
      "{\n  \"asked\": false,\n  \"sentry_consent\": \"true\"\n}\n" },
    { { "settings", "get-consent", "-f", "quiet" }, { { "sentry_consent", true } }, "" },
  };
  for (const auto& c : cases)
    {
      // A new application for each case, so the request list compared below holds this run's
      // request alone.
      FakeApp app;
      app.on ("settings.get_sentry_consent", Reply::result (c.result));
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, 0);
      // Five cases share the same arguments, so the reply is printed to tell which one failed.
      EXPECT_EQ (run.out, c.out) << c.result;
      EXPECT_EQ (run.err, "");
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("settings.get_sentry_consent", "{}") });
    }

  FakeApp app;
  // Two replies are queued and used up in turn, so the first run below sees true and the second
  // false. Swapping the two runs would break both expectations.
  app.on ("settings.get_sentry_consent", { Reply::result ({ { "sentry_consent", true } }), Reply::result ({ { "sentry_consent", false } }) });
  auto env = coloured (app);
  EXPECT_EQ (run_cli ({ "settings", "get-consent" }, env).out,
             ESC + "[1;94mCrash Reporting Settings" + ESC + "[0m\n" + rule_line (40) + "\nCrash reporting: " + ESC + "[32mEnabled" + ESC + "[0m\n");
  EXPECT_EQ (run_cli ({ "settings", "get-consent" }, env).out,
             ESC + "[1;94mCrash Reporting Settings" + ESC + "[0m\n" + rule_line (40) + "\nCrash reporting: " + ESC + "[31mDisabled" + ESC + "[0m\n");
}

TEST (Settings, SetConsentSendsTheFlagsPresence)
{
  // An empty params string marks a case that must fail before anything is sent.
  struct Case { std::vector<std::string> args; int status; std::string params, out; };
  const Case cases[] = {
    // the word follows the flag, not the application's answer
    { { "settings", "set-consent", "--enabled" }, 0, R"({"enabled":true})", "OK Crash reporting enabled\n" },
    { { "settings", "set-consent" }, 0, R"({"enabled":false})", "OK Crash reporting disabled\n" },
    { { "settings", "set-consent", "--enabled", "-f", "json" }, 0, R"({"enabled":true})", "{\n  \"sentry_consent\": false\n}\n" },
    { { "settings", "set-consent", "-f", "quiet" }, 0, R"({"enabled":false})", "" },
    { { "settings", "set-consent", "--enabled", "true" }, 2, "", "" },
    { { "settings", "set-consent", "--enabled=false" }, 2, "", "" },
    { { "settings", "set-consent", "-e" }, 2, "", "" },
    { { "settings", "set-consent", "--enabled", "--enabled" }, 2, "", "" },
    { { "settings" }, 2, "", "" },
    { { "settings", "consent" }, 2, "", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      // The answer is false in every case, at odds with the cases that send true. That shows where
      // each view takes its data: the human line says enabled from the flag, while json prints the
      // false that came back.
      app.on ("settings.set_sentry_consent", Reply::result ({ { "sentry_consent", false } }));
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, c.status) << c.args.back();
      EXPECT_EQ (run.out, c.out) << c.args.back();
      EXPECT_EQ (app.requests(), c.params.empty() ? std::vector<std::string>()
                                                  : std::vector<std::string> { request ("settings.set_sentry_consent", c.params) });
      // The error text of the status 2 cases is not pinned here, only that they print nothing to
      // stdout and send nothing.
      if (c.status == 0)
        {
          EXPECT_EQ (run.err, "");
        }
    }
}

TEST (Settings, RequestFailures)
{
  expect_server_errors ({ "settings.get_sentry_consent", "settings.set_sentry_consent" },
                        { { "settings", "get-consent" }, { "settings", "set-consent" } }, 7, "Settings unavailable");

  // HOME is a fresh directory and no FakeApp is started, so there is nothing to connect to. Status
  // 2 is also what the bad arguments above give, so the stderr line is what tells the two failures
  // apart.
  TempDir home;
  auto run = run_cli ({ "settings", "set-consent", "--enabled" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}
