#include "commands/speaker.hh"

#include <type_traits>

#include "request.hh"

namespace commands::speaker {

SpeakerRow
SpeakerRow::from_json (const json::Value& element)
{
  return { json::member_int (element, "id"), json::member_string (element, "name"),
           json::member_string (element, "voice_id"), json::member_string (element, "color"),
           json::low_i32 (json::member_int (element, "order_index")) };
}

std::vector<std::string>
SpeakerRow::headers()
{
  return { "ID", "Name", "Voice", "Color", "Order" };
}

std::vector<std::string>
SpeakerRow::cells() const
{
  return { std::to_string (id), name, voice_id, color, std::to_string (order_index) };
}

void
define (cli::Command& group)
{
  group.subcommand (cli::Command ("create", "Create a new speaker in a script")
                      .option (cli::i64 ('s', "script", "SCRIPT", "Script ID").required())
                      .option (cli::text ('n', "name", "NAME", "Speaker name").required())
                      .option (cli::text ('v', "voice", "VOICE", "Voice ID").default_value ("odalie"))
                      .option (cli::text ('c', "color", "COLOR", "Speaker color (hex)").default_value ("#6366f1")));
  group.subcommand (cli::Command ("list", "List speakers in a script")
                      .option (cli::i64 ('s', "script", "SCRIPT", "Script ID").required()));
  group.subcommand (cli::Command ("update", "Update a speaker")
                      .option (cli::i64 ('i', "id", "ID", "Speaker ID").required())
                      .option (cli::text ('v', "voice", "VOICE", "New voice ID"))
                      .option (cli::text ('b', "blend", "BLEND", "Voice blend (JSON string)")));
  group.subcommand (cli::Command ("delete", "Delete a speaker")
                      .option (cli::i64 ('i', "id", "ID", "Speaker ID").required()));
}

CliResult
dispatch (const cli::Matches& matches, const OutputFormat& format)
{
  const std::string name = matches.subcommand_name();
  const cli::Matches sub = *matches.subcommand();
  if (name == "create")
    return run ({ SpeakerCommands::Create { *sub.i64 ("script"), *sub.text ("name"), *sub.text ("voice"),
                                            *sub.text ("color") } },
                format);
  if (name == "list")
    return run ({ SpeakerCommands::List { *sub.i64 ("script") } }, format);
  if (name == "update")
    return run ({ SpeakerCommands::Update { *sub.i64 ("id"), sub.text ("voice"), sub.text ("blend") } }, format);
  return run ({ SpeakerCommands::Delete { *sub.i64 ("id") } }, format);
}

namespace {

CliResult
create (const SpeakerCommands::Create& cmd, const OutputFormat& format)
{
  json::Value params = { { "script_id", cmd.script }, { "name", cmd.name }, { "voice", cmd.voice },
                         { "color", cmd.color } };
  return call_and_report_created (format, "speaker.create", std::move (params), "Created speaker '" + cmd.name + "'",
                                  " with voice '" + cmd.voice + "'");
}

CliResult
update (const SpeakerCommands::Update& cmd, const OutputFormat& format)
{
  // --voice is optional for the parser (a blend alone reads naturally), but
  // the application needs it.
  if (!cmd.voice)
    return CliError::invalid_args ("--voice is required for speaker update");

  json::Value params = { { "id", cmd.id }, { "voice", *cmd.voice } };
  // the blend goes out as the text typed, not parsed; null when not given
  params["voice_blend"] = cmd.blend ? json::Value (*cmd.blend) : json::Value();
  return call_and_report (format, "speaker.update", std::move (params), "Updated speaker " + std::to_string (cmd.id));
}

}  // namespace

CliResult
run (SpeakerCommands command, const OutputFormat& format)
{
  return std::visit (
    [&] (const auto& cmd) -> CliResult {
      using T = std::decay_t<decltype (cmd)>;
      if constexpr (std::is_same_v<T, SpeakerCommands::Create>)
        return create (cmd, format);
      else if constexpr (std::is_same_v<T, SpeakerCommands::List>)
        return call_and_list<SpeakerRow> (format, "speaker.list", { { "script_id", cmd.script } },
                                          "Speakers in Script " + std::to_string (cmd.script), 60);
      else if constexpr (std::is_same_v<T, SpeakerCommands::Update>)
        return update (cmd, format);
      else
        return call_and_report (format, "speaker.delete", { { "id", cmd.id } }, "Deleted speaker " + std::to_string (cmd.id));
    },
    command.command);
}

}  // namespace commands::speaker
