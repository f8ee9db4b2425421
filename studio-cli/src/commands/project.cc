#include "commands/project.hh"

#include <type_traits>

#include "client.hh"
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
  auto result = IpcClient().call ("project.create", std::move (params));
  if (!result)
    return CliError::from (result.error());

  // the new id only when the application sent a usable integer
  std::optional<int64_t> id = json::as_int (result->is_object() ? result->value ("id", json::Value()) : json::Value());
  switch (format)
    {
    case OutputFormat::Quiet:
      if (id)
        write_out (std::to_string (*id) + "\n");
      break;
    case OutputFormat::Json:
      write_out (pretty_json (*result) + "\n");
      break;
    case OutputFormat::Human:
      print_ok (format, "Created project '" + cmd.name + "' (ID: " + std::to_string (id.value_or (0)) + ")");
      break;
    }
  return {};
}

CliResult
list (const OutputFormat& format)
{
  auto result = IpcClient().call ("project.list", json::Value::object());
  if (!result)
    return CliError::from (result.error());
  if (!result->is_array())
    return {};

  std::vector<ProjectRow> rows;
  for (const auto& element : *result)
    rows.push_back (ProjectRow::from_json (element));
  print_heading (format, "Projects", 80);
  print_table (format, rows, *result);
  return {};
}

CliResult
get (const ProjectCommands::Get& cmd, const OutputFormat& format)
{
  auto result = IpcClient().call ("project.get", { { "id", cmd.id } });
  if (!result)
    return CliError::from (result.error());
  print_heading (format, "Project Details", 40);
  print_value (format, *result);
  return {};
}

CliResult
update (const ProjectCommands::Update& cmd, const OutputFormat& format)
{
  json::Value params = { { "id", cmd.id } };
  if (cmd.name)
    params["name"] = *cmd.name;
  if (cmd.description)
    params["description"] = *cmd.description;
  auto result = IpcClient().call ("project.update", std::move (params));
  if (!result)
    return CliError::from (result.error());
  if (format == OutputFormat::Json)
    write_out (pretty_json (*result) + "\n");
  else
    print_ok (format, "Updated project " + std::to_string (cmd.id));
  return {};
}

CliResult
remove (const ProjectCommands::Delete& cmd, const OutputFormat& format)
{
  if (auto confirmed = confirm_destructive (format, cmd.force,
                                            "Warning: This will permanently delete the project and all its content.");
      !confirmed)
    return confirmed;
  auto result = IpcClient().call ("project.delete", { { "id", cmd.id } });
  if (!result)
    return CliError::from (result.error());
  if (format == OutputFormat::Json)
    write_out (pretty_json (*result) + "\n");
  else
    print_ok (format, "Deleted project " + std::to_string (cmd.id));
  return {};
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
        return list (format);
      else if constexpr (std::is_same_v<T, ProjectCommands::Get>)
        return get (cmd, format);
      else if constexpr (std::is_same_v<T, ProjectCommands::Update>)
        return update (cmd, format);
      else
        return remove (cmd, format);
    },
    command.command);
}

}  // namespace commands::project
