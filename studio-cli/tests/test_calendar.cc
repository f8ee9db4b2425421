// tolvane-cli calendar, end to end against the fake application: params with
// optional members, the publication-time check of schedule, the views, the
// listing's rows, the confirmation of delete, and how failures end.
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/calendar.hh"

using commands::calendar::CalendarRow;
using commands::calendar::is_rfc3339_date_time;
using namespace fake;

namespace {

// The method names that the expected requests below use, one for each calendar subcommand tested
// here.
const std::vector<std::string> METHODS = { "calendar.create", "calendar.list", "calendar.get",
                                             "calendar.update", "calendar.schedule", "calendar.delete" };

}  // namespace

// An optional member is sent when its option was typed, not when it has content: --description
// with an empty text still appears in the params, while leaving it out drops the key. The same
// holds for update, where -i 9 alone sends nothing but the id.
TEST (Calendar, CreateGetUpdate)
{
  // The details view lists members by key, so scheduled_at comes before status and title whatever
  // order the result had. Its rule is 40 wide, against 80 in the list view.
  const std::string details = "Scheduled Content Details\n" + rule_line (40) + "\n";
  // A row holds the arguments, the result served, the expected request, the exit status and
  // standard output, with standard error as an optional last member. For create, a null id prints
  // as 0 in the human form, and the quiet form prints the bare id, or nothing when the result has
  // none.
  run_cases (METHODS, {
    { { "calendar", "create", "-p", "2", "-t", "Launch" }, { { "id", 21 } },
      request ("calendar.create", R"({"project_id":2,"title":"Launch"})"), 0, "OK Created scheduled content 'Launch' (ID: 21)\n" },
    { { "calendar", "create", "--project", "2", "--script", "8", "--title", "Launch", "--description", "" }, { { "id", 21 } },
      request ("calendar.create", R"({"description":"","project_id":2,"script_id":8,"title":"Launch"})"), 0,
      "OK Created scheduled content 'Launch' (ID: 21)\n" },
    { { "calendar", "create", "-p", "2", "-s", "8", "-t", "Launch" }, { { "id", nullptr } },
      request ("calendar.create", R"({"project_id":2,"script_id":8,"title":"Launch"})"), 0,
      "OK Created scheduled content 'Launch' (ID: 0)\n" },
    { { "calendar", "create", "-p", "2", "-t", "Launch", "-f", "quiet" }, { { "id", 21 } },
      request ("calendar.create", R"({"project_id":2,"title":"Launch"})"), 0, "21\n" },
    { { "calendar", "create", "-p", "2", "-t", "Launch", "-f", "quiet" }, { { "ok", true } },
      request ("calendar.create", R"({"project_id":2,"title":"Launch"})"), 0, "" },
    { { "calendar", "create", "-p", "2", "-t", "Launch", "-f", "json" }, { { "id", 21 } },
      request ("calendar.create", R"({"project_id":2,"title":"Launch"})"), 0, "{\n  \"id\": 21\n}\n" },

    { { "calendar", "get", "-i", "5" }, { { "title", "Launch" }, { "status", "draft" }, { "scheduled_at", nullptr } },
      request ("calendar.get", R"({"id":5})"), 0, details + "scheduled_at: null\nstatus: draft\ntitle: Launch\n" },
    { { "calendar", "get", "-i", "5", "-f", "json" }, { { "title", "Launch" } }, request ("calendar.get", R"({"id":5})"), 0,
      "{\n  \"title\": \"Launch\"\n}\n" },
    { { "calendar", "get", "-i", "5", "-f", "quiet" }, { { "title", "Launch" } }, request ("calendar.get", R"({"id":5})"), 0, "" },

    { { "calendar", "update", "-i", "9" }, true, request ("calendar.update", R"({"id":9})"), 0, "OK Updated scheduled content 9\n" },
    { { "calendar", "update", "-i", "9", "-t", "T", "-d", "D", "--status", "archived" }, true,
      request ("calendar.update", R"({"description":"D","id":9,"status":"archived","title":"T"})"), 0,
      "OK Updated scheduled content 9\n" },
    { { "calendar", "update", "-i", "9", "--status", "", "-f", "json" }, { { "id", 9 } },
      request ("calendar.update", R"({"id":9,"status":""})"), 0, "{\n  \"id\": 9\n}\n" },
    { { "calendar", "update", "-i", "9", "-f", "quiet" }, true, request ("calendar.update", R"({"id":9})"), 0, "" },
  });
}

// The checker is first tried directly on many texts, then through the program, where an accepted
// time must reach the request unchanged: 12:00:00+02:00 is not converted to 10:00:00Z.
TEST (Calendar, ScheduleChecksTheTimeAndSendsItAsTyped)
{
  struct Time { const char *text; bool valid; };
  // The rejected texts tend to differ from a good one in a single point, so a failure names the
  // broken rule. February 29 passes for 2024 but not for 2026, which is no leap year; hour 24 and
  // minute 60 are out of range, though second 60 is allowed; a dot needs digits after it; and an
  // offset needs its colon and an hour below 24.
  const Time times[] = {
    { "2026-02-15T10:00:00Z", true },
    { "2026-02-15T12:00:00+02:00", true },
    { "2026-02-15T12:00:00.123456-05:30", true },
    { "2024-02-29T23:59:60z", true },  // a leap day and a leap second, lower-case zone
    { "2026-02-15t10:00:00-00:00", true },
    { "2026-02-15", false },
    { "2026-02-15T10:00:00", false },
    { "tomorrow", false },
    { "", false },
    { "2026-02-15 10:00:00Z", false },
    { "2026-02-29T10:00:00Z", false },
    { "2026-13-01T10:00:00Z", false },
    { "2026-04-31T10:00:00Z", false },
    { "2026-02-15T24:00:00Z", false },
    { "2026-02-15T10:60:00Z", false },
    { "2026-02-15T10:00:00.Z", false },
    { "2026-02-15T10:00:00+0200", false },
    { "2026-02-15T10:00:00+24:00", false },
    { "2026-02-15T10:00:00Z ", false },
    { "2026-2-15T10:00:00Z", false },
    { "+2026-02-15T10:00:00Z", false },
  };
  for (const auto& t : times)
    EXPECT_EQ (is_rfc3339_date_time (t.text), t.valid) << t.text;

  // A bad time ends with status 3 and an empty request, meaning that nothing is sent. With -f json
  // the error is an object on standard error, so standard output stays empty in both forms.
  run_cases (METHODS, {
    { { "calendar", "schedule", "-i", "5", "-t", "2026-02-15T12:00:00+02:00" }, true,
      request ("calendar.schedule", R"({"id":5,"scheduled_at":"2026-02-15T12:00:00+02:00"})"), 0,
      "OK Scheduled content 5 for 2026-02-15T12:00:00+02:00\n" },
    { { "calendar", "schedule", "--id", "5", "--time", "2026-02-15T10:00:00Z", "-f", "json" }, { { "scheduled", true } },
      request ("calendar.schedule", R"({"id":5,"scheduled_at":"2026-02-15T10:00:00Z"})"), 0, "{\n  \"scheduled\": true\n}\n" },
    { { "calendar", "schedule", "-i", "5", "-t", "2026-02-15T10:00:00Z", "-f", "quiet" }, true,
      request ("calendar.schedule", R"({"id":5,"scheduled_at":"2026-02-15T10:00:00Z"})"), 0, "" },
    { { "calendar", "schedule", "-i", "5", "-t", "tomorrow" }, true, "", 3, "",
      "Error: Invalid time format 'tomorrow'. Use ISO 8601: 2026-02-15T10:00:00Z\n" },
    { { "calendar", "schedule", "-i", "5", "-t", "2026-02-15T10:00:00", "-f", "json" }, true, "", 3, "",
      "{\n  \"error\": {\n    \"code\": 3,\n    \"message\": \"Invalid time format '2026-02-15T10:00:00'. Use ISO 8601: "
      "2026-02-15T10:00:00Z\"\n  }\n}\n" },
  });

  // checked before the application is looked for
  TempDir home;
  // HOME is a temporary directory. Status 3 instead of the 2 that a list gets in the same setting
  // shows that the time was checked first.
  auto run = run_cli ({ "calendar", "schedule", "-i", "5", "-t", "2026-02-15" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (run.err, "Error: Invalid time format '2026-02-15'. Use ISO 8601: 2026-02-15T10:00:00Z\n");
}

// Covers how the filters become params, and what the human, json and quiet views make of the same
// kind of result.
TEST (Calendar, ListFiltersAndViews)
{
  const std::string heading = "Scheduled Content\n" + rule_line (80) + "\n";
  // The first entry has a title and a time that are too long for their columns; the second lacks
  // status and scheduled_at and has a null project, so its row must show the fallbacks draft, -
  // and 0.
  json::Value entries = json::Value::array ({
    { { "id", 7 }, { "title", "Spring Launch Episode: Behind the Scenes" }, { "status", "scheduled" },
      { "scheduled_at", "2026-02-15T10:00:00.000+01:00" }, { "project_id", 3 } },
    { { "id", 8 }, { "title", "Intro" }, { "project_id", nullptr } },
  });
  // Quiet prints the number of entries, here 2 or 0, not their ids. The project -1 is written with
  // an equals sign because a separate argument that starts with a hyphen would be taken for an
  // option.
  run_cases (METHODS, {
    { { "calendar", "list" }, entries, request ("calendar.list", "{}"), 0,
      heading + "+----+--------------------------------+-----------+---------------------+---------+\n"
                "| ID | Title                          | Status    | Scheduled           | Project |\n"
                "+----+--------------------------------+-----------+---------------------+---------+\n"
                "| 7  | Spring Launch Episode: Behind  | scheduled | 2026-02-15T10:00:00 | 3       |\n"
                "+----+--------------------------------+-----------+---------------------+---------+\n"
                "| 8  | Intro                          | draft     | -                   | 0       |\n"
                "+----+--------------------------------+-----------+---------------------+---------+\n" },
    { { "calendar", "list", "-s", "scheduled", "-p", "3" }, json::Value::array(),
      request ("calendar.list", R"({"project_id":3,"status":"scheduled"})"), 0, heading + "No items found.\n" },
    { { "calendar", "list", "--status", "archived", "-f", "quiet" }, entries, request ("calendar.list", R"({"status":"archived"})"),
      0, "2\n" },
    { { "calendar", "list", "--project=-1", "-f", "quiet" }, json::Value::array(), request ("calendar.list", R"({"project_id":-1})"),
      0, "0\n" },
    { { "calendar", "list", "-f", "json" }, json::Value::array ({ { { "zeta", 1 }, { "id", 7 } } }), request ("calendar.list", "{}"),
      0, "[\n  {\n    \"id\": 7,\n    \"zeta\": 1\n  }\n]\n" },
  });
  // A successful result that is not an array prints nothing and still ends with status 0, in the
  // three formats alike: an object with items, a string and a number make nine runs.
  for (const json::Value& result : { json::Value ({ { "items", json::Value::array() } }), json::Value ("none"), json::Value (0) })
    for (const char *format : { "human", "json", "quiet" })
      run_cases (METHODS, { { { "calendar", "list", "--format", format }, result, request ("calendar.list", "{}"), 0, "" } });
}

// Tests the row conversion without starting the program, so odd elements can be compared cell by
// cell.
TEST (Calendar, RowsFromListElements)
{
  // The title is cut by characters, not bytes: 31 characters take 93 bytes, and the expected cell
  // keeps 30 of them, which is 90 bytes. A cut by bytes could split a character.
  std::string kana;  // 31 three-byte characters
  for (int i = 0; i < 31; i++)
    kana += "\u30AB";
  struct Case { json::Value element; std::vector<std::string> cells; };
  // A member of the wrong type counts as absent: the id 7.0 is not an integer and gives 0, as does
  // the project "3", and a numeric scheduled_at gives -. Texts at or below the limit stay whole,
  // such as a title of exactly 30 characters or a bare date. An element that is no object yields a
  // row of fallbacks.
  const Case cases[] = {
    { { { "id", 7 }, { "title", "Spring Launch Episode: Behind the Scenes" }, { "status", "published" },
        { "scheduled_at", "2026-02-15T10:00:00Z" }, { "project_id", 3 } },
      { "7", "Spring Launch Episode: Behind ", "published", "2026-02-15T10:00:00", "3" } },
    { { { "title", kana } }, { "0", kana.substr (0, 90), "draft", "-", "0" } },
    { { { "id", 7.0 }, { "status", nullptr }, { "scheduled_at", 5 }, { "project_id", "3" } }, { "0", "", "draft", "-", "0" } },
    { { { "title", std::string (30, 't') }, { "scheduled_at", "2026-02-15" }, { "project_id", -2 } },
      { "0", std::string (30, 't'), "draft", "2026-02-15", "-2" } },
    { json::Value ("entry"), { "0", "", "draft", "-", "0" } },
  };
  for (const auto& c : cases)
    EXPECT_EQ (CalendarRow::from_json (c.element).cells(), c.cells) << c.element;
  // The headers must stay in the order of the cells, since the table pairs them by position.
  EXPECT_EQ (CalendarRow::headers(), (std::vector<std::string> { "ID", "Title", "Status", "Scheduled", "Project" }));
}

// The human form refuses to delete without --force, while json and quiet go ahead without it. For
// this subcommand -f means --force, so the format is given before calendar or as --format.
TEST (Calendar, DeleteNeedsConfirmationInHumanForm)
{
  // The warning and the error both go to standard error, so standard output is empty on refusal.
  const std::string refused = "Warning: This will permanently delete the scheduled content.\n"
                              "Use --force to confirm deletion.\n"
                              "Error: Deletion cancelled. Use --force to confirm.\n";
  const std::string sent = request ("calendar.delete", R"({"id":4})");
  run_cases (METHODS, {
    { { "calendar", "delete", "-i", "4" }, true, "", 3, "", refused },
    { { "calendar", "delete", "-i", "4", "-f" }, true, sent, 0, "OK Deleted scheduled content 4\n" },
    { { "-f", "json", "calendar", "delete", "-i", "4" }, { { "deleted", true } }, sent, 0, "{\n  \"deleted\": true\n}\n" },
    { { "calendar", "delete", "-i", "4", "--format", "quiet" }, true, sent, 0, "" },
  });
  // The refusal must come before the application is looked for; otherwise this run would end with
  // 2, not 3.
  TempDir home;
  auto run = run_cli ({ "calendar", "delete", "-i", "4" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (run.err, refused);
}

TEST (Calendar, UsageErrorsSendNothing)
{
  // Each command line breaks one rule, such as a missing required option, a number that is not an
  // integer, or an unknown subcommand. In the delete row -f is taken as --force, which leaves json
  // as an argument too many.
  const std::vector<std::vector<std::string>> cases = {
    { "calendar" },
    { "calendar", "create", "-t", "Launch" },
    { "calendar", "create", "-p", "2" },
    { "calendar", "create", "-p", "1.5", "-t", "Launch" },
    { "calendar", "create", "-p", "2", "-s", "x", "-t", "Launch" },
    { "calendar", "list", "-p", "abc" },
    { "calendar", "get" },
    { "calendar", "update", "-i", "9", "-s", "draft" },  // --status has no short form there
    { "calendar", "schedule", "-i", "5" },
    { "calendar", "schedule", "-t", "2026-02-15T10:00:00Z" },
    { "calendar", "delete", "-i", "4", "-f", "json" },
    { "calendar", "publish", "-i", "4" },
  };
  expect_usage_errors (cases);
}

TEST (Calendar, RequestFailures)
{
  // The arguments must pass the local checks, or no request would be made: schedule therefore has
  // a valid time and delete has its -f.
  expect_server_errors (METHODS,
                        { { "calendar", "create", "-p", "2", "-t", "T" }, { "calendar", "list" }, { "calendar", "get", "-i", "9" },
                          { "calendar", "update", "-i", "9" }, { "calendar", "schedule", "-i", "9", "-t", "2026-02-15T10:00:00Z" },
                          { "calendar", "delete", "-i", "9", "-f" } },
                        -32700, "Content 9 not found");

  TempDir home;
  // In quiet form a failure leaves no text on either stream, so the status is the one sign of it.
  // Joining the two outputs checks both at once.
  auto run = run_cli ({ "calendar", "list", "-f", "quiet" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out + run.err, "");
}
