/*
 * Carries out the project subcommands by sending one request to the application for the chosen one
 * and reporting the result. The table in subcommands() builds the variant's alternative from the
 * matches, and the public run dispatches on its type. Create and update start from their fixed
 * parameters and then add the optional ones, while list shows its answer through ProjectRow.
 */
#include "commands/project.hh"

#include "request.hh"
#include "text.hh"

namespace commands::project {

Subcommands<ProjectCommands>
ProjectCommands::subcommands()
{
  // A dereferenced match must have a value, as the required name of create does. Options that may
  // be missing are handed on as std::optional, undereferenced.
  return {
    { cli::Command ("create", "Create a new project")
        .option (cli::text ('n', "name", "NAME", "Project name").required())
        .option (cli::text ('d', "description", "DESCRIPTION", "Project description")),
      [] (const cli::Matches& m) { return Create { *m.text ("name"), m.text ("description") }; } },
    { cli::Command ("list", "List all projects"), List {} },
    { cli::Command ("get", "Get project details").option (id_option ("Project ID")),
      [] (const cli::Matches& m) { return Get { *m.i64 ("id") }; } },
    { cli::Command ("update", "Update a project")
        .option (id_option ("Project ID"))
        .option (cli::text ('n', "name", "NAME", "New name"))
        .option (cli::text ('d', "description", "DESCRIPTION", "New description")),
      [] (const cli::Matches& m) { return Update { *m.i64 ("id"), m.text ("name"), m.text ("description") }; } },
    { cli::Command ("delete", "Delete a project").option (id_option ("Project ID")).option (force_option()),
      [] (const cli::Matches& m) { return Delete { *m.i64 ("id"), m.flag ("force") }; } },
  };
}

ProjectRow
ProjectRow::from_json (const json::Value& element)
{
  return { json::member_int (element, "id"), json::member_string (element, "name"),
           truncate_chars (json::member_string (element, "description"), 30),
           truncate_chars (json::member_string (element, "created_at"), 10) };
}

namespace {

CliResult
run (const ProjectCommands::Create& cmd, const OutputFormat& format)
{
  json::Value params = { { "name", cmd.name } };
  // Passed as an optional, so a description that was not given stays distinct from one given as
  // empty text.
  set_optional (params, "description", cmd.description);
  return call_and_report_created (format, "project.create", std::move (params), "Created project '" + cmd.name + "'");
}

CliResult
run (const ProjectCommands::List&, const OutputFormat& format)
{
  return call_and_list<ProjectRow> (format, "project.list", json::Value::object(), "Projects", 80);
}

CliResult
run (const ProjectCommands::Get& cmd, const OutputFormat& format)
{
  return call_and_show (format, "project.get", { { "id", cmd.id } }, "Project Details", 40);
}

CliResult
run (const ProjectCommands::Update& cmd, const OutputFormat& format)
{
  json::Value params = { { "id", cmd.id } };
  // Neither field is required: with both missing the request still goes out, and the application
  // decides what that means.
  set_optional (params, "name", cmd.name);
  set_optional (params, "description", cmd.description);
  return call_and_report (format, "project.update", std::move (params), "Updated project " + std::to_string (cmd.id));
}

CliResult
run (const ProjectCommands::Delete& cmd, const OutputFormat& format)
{
  // The id is a plain number in the request but text in the message, so 7 is sent as 7 and
  // reported as "Deleted project 7".
  return confirm_and_report (format, cmd.force, "Warning: This will permanently delete the project and all its content.",
                             "project.delete", { { "id", cmd.id } }, "Deleted project " + std::to_string (cmd.id));
}

}  // namespace

CliResult
run (ProjectCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::project
