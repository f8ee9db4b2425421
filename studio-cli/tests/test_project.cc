// tolvane-cli project, end to end against the fake application: the params of
// each request, the views of every output form, the rows of the listing, the
// confirmation of delete, and how failures end.
#include <gtest/gtest.h>

#include "commands/project.hh"
#include "fake_app.hh"
#include "run_cli.hh"

using commands::project::ProjectRow;
using fake::FakeApp;
using fake::Reply;
using fake::run_cli;

namespace {

const std::string ESC = "\x1b";

std::string
line_of (int width)
{
  std::string out;
  for (int i = 0; i < width; i++)
    out += "\xE2\x94\x80";
  return out;
}

std::string
request (const std::string& method, const std::string& params, int id = 1)
{
  return R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

struct Case
{
  std::vector<std::string> args;
  json::Value              result;   // the reply to whatever is sent
  std::string              request;  // the expected request line, "" when nothing is sent
  int                      status;
  std::string              out;
  std::string              err = "";
};

void
run_cases (const std::vector<Case>& cases)
{
  for (const auto& c : cases)
    {
      FakeApp app;
      for (const char *method : { "project.create", "project.list", "project.get", "project.update", "project.delete" })
        app.on (method, Reply::result (c.result));
      auto run = run_cli (c.args, app.env());
      std::string label;
      for (const auto& arg : c.args)
        label += arg + " ";
      EXPECT_EQ (run.status, c.status) << label;
      EXPECT_EQ (run.out, c.out) << label;
      EXPECT_EQ (run.err, c.err) << label;
      EXPECT_EQ (app.requests(), c.request.empty() ? std::vector<std::string>() : std::vector<std::string> { c.request })
        << label;
    }
}

}  // namespace

TEST (Project, Create)
{
  run_cases ({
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
  const std::string details = "Project Details\n" + line_of (40) + "\n";
  run_cases ({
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
  const std::string heading = "Projects\n" + line_of (80) + "\n";
  json::Value projects = json::Value::array ({
    { { "id", 7 }, { "name", "Pod" }, { "description", "A weekly show about sound and the people who make it" },
      { "created_at", "2026-02-15T10:00:00Z" }, { "owner", "ana" } },
    { { "id", 8 }, { "name", "Über" } },
  });
  const std::string table =
    "+----+------+--------------------------------+------------+\n"
    "| ID | Name | Description                    | Created    |\n"
    "+----+------+--------------------------------+------------+\n"
    "| 7  | Pod  | A weekly show about sound and  | 2026-02-15 |\n"
    "+----+------+--------------------------------+------------+\n"
    "| 8  | Über |                                |            |\n"
    "+----+------+--------------------------------+------------+\n";
  const std::string list = request ("project.list", "{}");
  run_cases ({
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
      run_cases ({ { { "project", "list", "--format", format }, result, list, 0, "" } });

  FakeApp app;
  app.on ("project.list", Reply::result (json::Value::array()));
  auto env = app.env();
  env["CLICOLOR_FORCE"] = "1";
  auto run = run_cli ({ "project", "list" }, env);
  EXPECT_EQ (run.out, ESC + "[1;94mProjects" + ESC + "[0m\n" + line_of (80) + "\n" + ESC + "[2mNo items found." + ESC + "[0m\n");
}

TEST (Project, RowsFromListElements)
{
  std::string thirty_accented;  // 30 characters, 60 bytes
  for (int i = 0; i < 30; i++)
    thirty_accented += "\u00e9";
  struct Case { json::Value element; std::vector<std::string> cells; };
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
  const std::string refused = "Warning: This will permanently delete the project and all its content.\n"
                              "Use --force to confirm deletion.\n"
                              "Error: Deletion cancelled. Use --force to confirm.\n";
  const std::string sent = request ("project.delete", R"({"id":3})");
  run_cases ({
    { { "project", "delete", "-i", "3" }, true, "", 3, "", refused },
    { { "project", "delete", "-i", "3", "-f" }, true, sent, 0, "OK Deleted project 3\n" },
    { { "project", "delete", "-i", "3", "--force" }, true, sent, 0, "OK Deleted project 3\n" },
    { { "project", "-f", "json", "delete", "-i", "3" }, { { "deleted", 3 } }, sent, 0, "{\n  \"deleted\": 3\n}\n" },
    { { "project", "delete", "-i", "3", "--format", "quiet" }, true, sent, 0, "" },
  });

  fake::TempDir home;
  auto run = run_cli ({ "project", "delete", "-i", "3" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
  EXPECT_EQ (run.err, refused);
}

TEST (Project, UsageErrorsSendNothing)
{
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
  for (const auto& args : cases)
    {
      FakeApp app;
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 2) << args.back();
      EXPECT_EQ (run.out, "") << args.back();
      EXPECT_NE (run.err, "");
      EXPECT_EQ (app.connection_count(), 0u);
    }
}

TEST (Project, RequestFailures)
{
  struct Code { int64_t code; int status; };
  for (const Code c : { Code { -32002, 4 }, Code { -32003, 5 }, Code { -32004, 6 }, Code { -32005, 7 }, Code { -32000, 1 } })
    for (const auto& args : std::vector<std::vector<std::string>> {
           { "project", "create", "-n", "Pod" }, { "project", "list" }, { "project", "get", "-i", "9" },
           { "project", "update", "-i", "9" }, { "project", "delete", "-i", "9", "-f" } })
      {
        FakeApp app;
        for (const char *method : { "project.create", "project.list", "project.get", "project.update", "project.delete" })
          app.on (method, Reply::error (c.code, "Project 9 not found"));
        auto run = run_cli (args, app.env());
        EXPECT_EQ (run.status, c.status) << args[1];
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (run.err, "Error: Project 9 not found\n");
      }

  fake::TempDir home;
  auto run = run_cli ({ "project", "list", "-f", "json" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 2,\n    \"message\": \"Tolvane is not running. Please start the Tolvane app first.\"\n  }\n}\n");
}
