#include "commands/project.hh"

#include <type_traits>

#include "request.hh"
#include "text.hh"

namespace commands::project {

ProjectRow
ProjectRow::from_json (const json::Value& element)
{
  return { json::member_int (element, "id"), json::member_string (element, "name"),
           truncate_chars (json::member_string (element, "description"), 30),
           truncate_chars (json::member_string (element, "created_at"), 10) };
}

std::vector<std::string>
ProjectRow::headers()
{
  return { "ID", "Name", "Description", "Created" };
}

std::vector<std::string>
ProjectRow::cells() const
{
  return { std::to_string (id), name, description, created_at };
}

void
define (cli::Command& group)
{
  group.subcommand (cli::Command ("create", "Create a new project")
                      .option (cli::text ('n', "name", "NAME", "Project name").required())
                      .option (cli::text ('d', "description", "DESCRIPTION", "Project description")));
  group.subcommand (cli::Command ("list", "List all projects"));
  group.subcommand (cli::Command ("get", "Get project details")
                      .option (cli::i64 ('i', "id", "ID", "Project ID").required()));
  group.subcommand (cli::Command ("update", "Update a project")
                      .option (cli::i64 ('i', "id", "ID", "Project ID").required())
                      .option (cli::text ('n', "name", "NAME", "New name"))
                      .option (cli::text ('d', "description", "DESCRIPTION", "New description")));
  group.subcommand (cli::Command ("delete", "Delete a project")
                      .option (cli::i64 ('i', "id", "ID", "Project ID").required())
                      .option (cli::flag ('f', "force", "Skip confirmation")));
}

CliResult
dispatch (const cli::Matches& matches, const OutputFormat& format)
{
  const std::string name = matches.subcommand_name();
  const cli::Matches sub = *matches.subcommand();
  if (name == "create")
    return run ({ ProjectCommands::Create { *sub.text ("name"), sub.text ("description") } }, format);
  if (name == "list")
    return run ({ ProjectCommands::List {} }, format);
  if (name == "get")
    return run ({ ProjectCommands::Get { *sub.i64 ("id") } }, format);
  if (name == "update")
    return run ({ ProjectCommands::Update { *sub.i64 ("id"), sub.text ("name"), sub.text ("description") } }, format);
  return run ({ ProjectCommands::Delete { *sub.i64 ("id"), sub.flag ("force") } }, format);
}

namespace {

CliResult
create (const ProjectCommands::Create& cmd, const OutputFormat& format)
{
  json::Value params = { { "name", cmd.name } };
  if (cmd.description)
    params["description"] = *cmd.description;
  return call_and_report_created (format, "project.create", std::move (params), "Created project '" + cmd.name + "'");
}

CliResult
update (const ProjectCommands::Update& cmd, const OutputFormat& format)
{
  json::Value params = { { "id", cmd.id } };
  if (cmd.name)
    params["name"] = *cmd.name;
  if (cmd.description)
    params["description"] = *cmd.description;
  return call_and_report (format, "project.update", std::move (params), "Updated project " + std::to_string (cmd.id));
}

CliResult
remove (const ProjectCommands::Delete& cmd, const OutputFormat& format)
{
  if (auto confirmed = confirm_destructive (format, cmd.force,
                                            "Warning: This will permanently delete the project and all its content.");
      !confirmed)
    return confirmed;
  return call_and_report (format, "project.delete", { { "id", cmd.id } }, "Deleted project " + std::to_string (cmd.id));
}

}  // namespace

CliResult
run (ProjectCommands command, const OutputFormat& format)
{
  return std::visit (
    [&] (const auto& cmd) -> CliResult {
      using T = std::decay_t<decltype (cmd)>;
      if constexpr (std::is_same_v<T, ProjectCommands::Create>)
        return create (cmd, format);
      else if constexpr (std::is_same_v<T, ProjectCommands::List>)
        return call_and_list<ProjectRow> (format, "project.list", json::Value::object(), "Projects", 80);
      else if constexpr (std::is_same_v<T, ProjectCommands::Get>)
        return call_and_show (format, "project.get", { { "id", cmd.id } }, "Project Details", 40);
      else if constexpr (std::is_same_v<T, ProjectCommands::Update>)
        return update (cmd, format);
      else
        return remove (cmd, format);
    },
    command.command);
}

}  // namespace commands::project
