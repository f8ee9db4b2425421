// tolvane-cli project, end to end against the fake application: the params of
// each request, the views of every output form, the rows of the listing, the
// confirmation of delete, and how failures end.
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/project.hh"

using commands::project::ProjectRow;
using namespace fake;

namespace {

// The methods behind the five project subcommands, passed along with the tables of cases because a
// case itself does not say which method its result belongs to.
const std::vector<std::string> METHODS = { "project.create", "project.list", "project.get", "project.update",
                                             "project.delete" };

}  // namespace

TEST (Project, Create)
{
  // The expected params have their keys sorted, so description stands before name. A description
  // is sent when the option is given, even with an empty text, and is otherwise left out. The
  // success line takes the name from the command line and the id from the reply: the second case
  // shows "My Podcast" although the reply says "x".
  run_cases (METHODS, {
    { { "project", "create", "-n", "Pod" }, { { "id", 12 } }, request ("project.create", R"({"name":"Pod"})"), 0,
      "OK Created project 'Pod' (ID: 12)\n" },
    { { "project", "create", "--name", "My Podcast", "--description", "" }, { { "id", 3 }, { "name", "x" } },
      request ("project.create", R"({"description":"","name":"My Podcast"})"), 0, "OK Created project 'My Podcast' (ID: 3)\n" },
    // an id the application did not send as an integer shows as 0 and is not printed in quiet form
    { { "project", "create", "-n", "Pod" }, { { "id", 7.0 } }, request ("project.create", R"({"name":"Pod"})"), 0,
      "OK Created project 'Pod' (ID: 0)\n" },
    { { "project", "create", "-n", "Pod", "-f", "quiet" }, { { "id", "7" } }, request ("project.create", R"({"name":"Pod"})"), 0, "" },
    { { "project", "create", "-n", "Pod", "-f", "quiet" }, json::Value::array(), request ("project.create", R"({"name":"Pod"})"), 0, "" },
    { { "-f", "quiet", "project", "create", "-n", "Pod" }, { { "id", -4 } }, request ("project.create", R"({"name":"Pod"})"), 0, "-4\n" },
    { { "project", "create", "-n", "Pod", "-f", "json" }, { { "name", "Pod" }, { "id", 12 } },
      request ("project.create", R"({"name":"Pod"})"), 0, "{\n  \"id\": 12,\n  \"name\": \"Pod\"\n}\n" },
  });
}

TEST (Project, UpdateAndGet)
{
  const std::string details = "Project Details\n" + rule_line (40) + "\n";
  // The id in the success line is the one typed, so the 99 in the first reply has no effect. An
  // update sends the id and just those options that were given; with -d "" the empty text is sent.
  // For get, an object prints one sorted line per member under the heading, a plain text prints as
  // a single line, and the quiet form prints nothing.
  run_cases (METHODS, {
    { { "project", "update", "-i", "7" }, { { "id", 99 } }, request ("project.update", R"({"id":7})"), 0, "OK Updated project 7\n" },
    { { "project", "update", "--id", "4", "-n", "New", "-d", "Desc" }, true,
      request ("project.update", R"({"description":"Desc","id":4,"name":"New"})"), 0, "OK Updated project 4\n" },
    { { "project", "update", "-i", "4", "-d", "", "-f", "json" }, { { "ok", true } },
      request ("project.update", R"({"description":"","id":4})"), 0, "{\n  \"ok\": true\n}\n" },
    { { "project", "update", "-i", "4", "-f", "quiet" }, true, request ("project.update", R"({"id":4})"), 0, "" },
    { { "project", "get", "-i", "3" }, { { "name", "Pod" }, { "id", 3 }, { "tags", { "a", "b" } } },
      request ("project.get", R"({"id":3})"), 0, details + "id: 3\nname: Pod\ntags: [a, b]\n" },
    { { "project", "get", "-i", "3" }, "just text", request ("project.get", R"({"id":3})"), 0, details + "just text\n" },
    { { "project", "get", "-i", "3", "-f", "json" }, { { "name", "Pod" }, { "id", 3 } }, request ("project.get", R"({"id":3})"),
      0, "{\n  \"id\": 3,\n  \"name\": \"Pod\"\n}\n" },
    { { "project", "get", "-i", "3", "-f", "quiet" }, { { "id", 3 } }, request ("project.get", R"({"id":3})"), 0, "" },
  });
}

TEST (Project, ListViews)
{
  const std::string heading = "Projects\n" + rule_line (80) + "\n";
  // The first description is longer than its column allows, and owner is a member without a
  // column. The second project lacks a description and a date, which leaves those cells empty.
  json::Value projects = json::Value::array ({
    { { "id", 7 }, { "name", "Pod" }, { "description", "A weekly show about sound and the people who make it" },
      { "created_at", "2026-02-15T10:00:00Z" }, { "owner", "ana" } },
    { { "id", 8 }, { "name", "Über" } },
  });
  // The description is cut after 30 characters with no mark of the cut. Here the thirtieth is the
  // blank after "and", which is kept, so the border has 32 dashes. The date is the first 10
  // characters of created_at. "Über" takes four columns although it is five bytes long.
  const std::string table =
    "+----+------+--------------------------------+------------+\n"
    "| ID | Name | Description                    | Created    |\n"
    "+----+------+--------------------------------+------------+\n"
    "| 7  | Pod  | A weekly show about sound and  | 2026-02-15 |\n"
    "+----+------+--------------------------------+------------+\n"
    "| 8  | Über |                                |            |\n"
    "+----+------+--------------------------------+------------+\n";
  const std::string list = request ("project.list", "{}");
  // The empty list keeps its heading in human form, while the quiet form gives just the number of
  // projects and the JSON form just the array.
  run_cases (METHODS, {
    { { "project", "list" }, projects, list, 0, heading + table },
    { { "project", "list" }, json::Value::array(), list, 0, heading + "No items found.\n" },
    { { "project", "list", "-f", "quiet" }, projects, list, 0, "2\n" },
    { { "project", "list", "-f", "quiet" }, json::Value::array(), list, 0, "0\n" },
    { { "project", "list", "-f", "json" }, json::Value::array(), list, 0, "[]\n" },
    // json shows the application's array, keys sorted, not the table's columns
    { { "project", "list", "-f", "json" }, json::Value::array ({ { { "owner", "ana" }, { "id", 7 } } }), list, 0,
      "[\n  {\n    \"id\": 7,\n    \"owner\": \"ana\"\n  }\n]\n" },
  });
  // a result that is no array prints nothing in any form
  for (const json::Value& result : { json::Value ({ { "projects", json::Value::array() } }), json::Value ("none"), json::Value (3) })
    for (const char *format : { "human", "json", "quiet" })
      run_cases (METHODS, { { { "project", "list", "--format", format }, result, list, 0, "" } });

  // This run has colours switched on: the heading is bold bright blue, the rule is plain and the
  // empty notice is dimmed.
  FakeApp app;
  app.on ("project.list", Reply::result (json::Value::array()));
  auto env = coloured (app);
  auto run = run_cli ({ "project", "list" }, env);
  EXPECT_EQ (run.out, ESC + "[1;94mProjects" + ESC + "[0m\n" + rule_line (80) + "\n" + ESC + "[2mNo items found." + ESC + "[0m\n");
}

TEST (Project, RowsFromListElements)
{
  // Exactly as long as a description may be, counted in characters. With one more accent added
  // below, the cell must come back as these 30; a limit of 30 bytes would leave 15.
  std::string thirty_accented;  // 30 characters, 60 bytes
  for (int i = 0; i < 30; i++)
    thirty_accented += "\u00e9";
  struct Case { json::Value element; std::vector<std::string> cells; };
  // An id counts only as an integer that fits a signed 64-bit number: 9223372036854775807 is kept,
  // while one more, 3.0 and "5" all give 0. A description of exactly 30 characters and a date
  // shorter than 10 stay whole. Members of the wrong type, and elements that are not objects, give
  // empty cells.
  const Case cases[] = {
    { { { "id", 7 }, { "name", "Pod" }, { "description", std::string (45, 'd') }, { "created_at", "2026-02-15T10:00:00Z" } },
      { "7", "Pod", std::string (30, 'd'), "2026-02-15" } },
    { { { "id", -3 }, { "description", std::string (30, 'x') }, { "created_at", "2026" } }, { "-3", "", std::string (30, 'x'), "2026" } },
    { { { "description", thirty_accented + "é" } }, { "0", "", thirty_accented, "" } },
    { { { "id", 3.0 }, { "name", 5 }, { "created_at", 20260215 } }, { "0", "", "", "" } },
    { { { "id", "5" } }, { "0", "", "", "" } },
    { { { "id", 9223372036854775808u } }, { "0", "", "", "" } },
    { { { "id", 9223372036854775807 } }, { "9223372036854775807", "", "", "" } },
    { json::Value ("Pod"), { "0", "", "", "" } },
    { json::Value(), { "0", "", "", "" } },
  };
  for (const auto& c : cases)
    EXPECT_EQ (ProjectRow::from_json (c.element).cells(), c.cells) << c.element;
  EXPECT_EQ (ProjectRow::headers(), (std::vector<std::string> { "ID", "Name", "Description", "Created" }));
}

TEST (Project, DeleteNeedsConfirmationInHumanForm)
{
  // Three lines on standard error: the warning and the hint of the confirmation, then the error
  // line that goes with status 3.
  const std::string refused = "Warning: This will permanently delete the project and all its content.\n"
                              "Use --force to confirm deletion.\n"
                              "Error: Deletion cancelled. Use --force to confirm.\n";
  const std::string sent = request ("project.delete", R"({"id":3})");
  // The position of -f decides its meaning. Behind delete it is --force; between project and
  // delete it takes a value and sets the format. The JSON and quiet cases go through without
  // force, and the refused case expects no request at all.
  run_cases (METHODS, {
    { { "project", "delete", "-i", "3" }, true, "", 3, "", refused },
    { { "project", "delete", "-i", "3", "-f" }, true, sent, 0, "OK Deleted project 3\n" },
    { { "project", "delete", "-i", "3", "--force" }, true, sent, 0, "OK Deleted project 3\n" },
    { { "project", "-f", "json", "delete", "-i", "3" }, { { "deleted", 3 } }, sent, 0, "{\n  \"deleted\": 3\n}\n" },
    { { "project", "delete", "-i", "3", "--format", "quiet" }, true, sent, 0, "" },
  });

  // No application runs for this home directory, yet the status is 3 and not 2, so the refusal
  // comes before the attempt to connect.
  TempDir home;
  auto run = run_cli ({ "project", "delete", "-i", "3" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (run.err, refused);
}

TEST (Project, UsageErrorsSendNothing)
{
  // Among these, an option given twice is refused and does not simply replace the first value, and
  // -n needs a value after it. An id must be an integer, so abc and 1.5 fail, and so does -3
  // written as a separate word after -i. In the delete entry -f is --force, which leaves json
  // over.
  const std::vector<std::vector<std::string>> cases = {
    { "project" },
    { "project", "create" },
    { "project", "create", "-d", "x" },
    { "project", "create", "-n", "A", "-n", "B" },
    { "project", "create", "-n" },
    { "project", "get" },
    { "project", "get", "-i", "abc" },
    { "project", "get", "-i", "1.5" },
    { "project", "get", "-i", "-3" },
    { "project", "update", "-n", "x" },
    { "project", "delete", "-i", "3", "-f", "json" },
    { "project", "list", "--all" },
    { "project", "remove", "-i", "3" },
  };
  expect_usage_errors (cases);
}

TEST (Project, RequestFailures)
{
  // The same failure is expected from a command of each kind. delete carries -f so that it gets
  // past the confirmation and reaches the request.
  expect_server_errors (METHODS,
                        { { "project", "create", "-n", "Pod" }, { "project", "list" }, { "project", "get", "-i", "9" },
                          { "project", "update", "-i", "9" }, { "project", "delete", "-i", "9", "-f" } },
                        -32000, "Project 9 not found");

  // With the JSON format a failure is JSON too, but it goes to standard error and leaves standard
  // output empty for whoever parses it. The code inside is the same number as the exit status.
  TempDir home;
  auto run = run_cli ({ "project", "list", "-f", "json" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 2,\n    \"message\": \"Tolvane is not running. Please start the Tolvane app first.\"\n  }\n}\n");
}
