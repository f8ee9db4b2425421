/*
 * Manages the speakers of a script by sending requests to the application. The subcommand table
 * turns the parser's matches into a command value, and the public run() passes that value to the
 * overload for its type, which builds the JSON parameters and leaves the call and the report to
 * shared helpers. The listing is shown through SpeakerRow. Speakers are created and listed by
 * script ID, but updated and deleted by their own ID.
 */
#include "commands/speaker.hh"

#include "request.hh"

namespace commands::speaker {

Subcommands<SpeakerCommands>
SpeakerCommands::subcommands()
{
  auto script = [] { return cli::i64 ('s', "script", "SCRIPT", "Script ID").required(); };
  return {
    { cli::Command ("create", "Create a new speaker in a script")
        .option (script())
        .option (cli::text ('n', "name", "NAME", "Speaker name").required())
        .option (cli::text ('v', "voice", "VOICE", "Voice ID").default_value ("odalie"))
        .option (cli::text ('c', "color", "COLOR", "Speaker color (hex)").default_value ("#6366f1")),
      [] (const cli::Matches& m) {
        // The * needs a value to be there: script and name are required, voice and color have
        // defaults.
        return Create { *m.i64 ("script"), *m.text ("name"), *m.text ("voice"), *m.text ("color") };
      } },
    { cli::Command ("list", "List speakers in a script").option (script()),
      [] (const cli::Matches& m) { return List { *m.i64 ("script") }; } },
    { cli::Command ("update", "Update a speaker")
        .option (id_option ("Speaker ID"))
        .option (cli::text ('v', "voice", "VOICE", "New voice ID"))
        .option (cli::text ('b', "blend", "BLEND", "Voice blend (JSON string)")),
      [] (const cli::Matches& m) { return Update { *m.i64 ("id"), m.text ("voice"), m.text ("blend") }; } },
    { cli::Command ("delete", "Delete a speaker").option (id_option ("Speaker ID")),
      [] (const cli::Matches& m) { return Delete { *m.i64 ("id") }; } },
  };
}

SpeakerRow
SpeakerRow::from_json (const json::Value& element)
{
  // Filled by position, so the values must follow the field order of SpeakerRow; name, voice_id
  // and color are all strings, and a swap among them would still compile.
  return { json::member_int (element, "id"), json::member_string (element, "name"),
           json::member_string (element, "voice_id"), json::member_string (element, "color"),
           json::low_i32 (json::member_int (element, "order_index")) };
}

namespace {

CliResult
run (const SpeakerCommands::Create& cmd, const OutputFormat& format)
{
  // The request names the field "voice", while the listing reads it back as "voice_id".
  json::Value params = { { "script_id", cmd.script }, { "name", cmd.name }, { "voice", cmd.voice },
                         { "color", cmd.color } };
  return call_and_report_created (format, "speaker.create", std::move (params), "Created speaker '" + cmd.name + "'",
                                  " with voice '" + cmd.voice + "'");
}

CliResult
run (const SpeakerCommands::List& cmd, const OutputFormat& format)
{
  return call_and_list<SpeakerRow> (format, "speaker.list", { { "script_id", cmd.script } },
                                    "Speakers in Script " + std::to_string (cmd.script), 60);
}

// A missing voice is refused before any call, which also makes the * on cmd.voice valid below.
// voice_blend is part of each request, as null when --blend is absent.
CliResult
run (const SpeakerCommands::Update& cmd, const OutputFormat& format)
{
  // --voice is optional for the parser (a blend alone reads naturally), but
  // the application needs it.
  if (!cmd.voice)
    return CliError::invalid_args ("--voice is required for speaker update");

  // the blend goes out as the text typed, not parsed
  json::Value params = { { "id", cmd.id }, { "voice", *cmd.voice }, { "voice_blend", value_or_null (cmd.blend) } };
  return call_and_report (format, "speaker.update", std::move (params), "Updated speaker " + std::to_string (cmd.id));
}

CliResult
run (const SpeakerCommands::Delete& cmd, const OutputFormat& format)
{
  // No warning text or force flag is involved, unlike the deletion of scripts and timelines.
  return call_and_report (format, "speaker.delete", { { "id", cmd.id } }, "Deleted speaker " + std::to_string (cmd.id));
}

}  // namespace

CliResult
run (SpeakerCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::speaker
