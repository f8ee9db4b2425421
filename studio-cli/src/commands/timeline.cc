/*
 * Shows, saves and deletes the timeline of a script through requests to the application. The table
 * from subcommands() turns the parser's matches into a command value, and the public run() passes
 * it to the overload for its type. Data flows in from a JSON file for save and out to the terminal
 * for get, where print_track writes one line per track. Each request names its script by
 * script_id, and no timeline is kept here between calls.
 */
#include "commands/timeline.hh"

#include "files.hh"
#include "json_reader.hh"
#include "request.hh"
#include "text.hh"

namespace commands::timeline {

Subcommands<TimelineCommands>
TimelineCommands::subcommands()
{
  auto script_id = [] { return cli::i64 ('s', "script-id", "SCRIPT_ID", "Script ID").required(); };
  return {
    { cli::Command ("get", "Get the timeline for a script").option (script_id()),
      [] (const cli::Matches& m) { return Get { *m.i64 ("script_id") }; } },
    // The help names stdin, but the file is always opened as a path: "-" is a file name.
    { cli::Command ("save", "Save a timeline for a script (from JSON file or stdin)")
        .option (script_id())
        .option (cli::path ('f', "file", "FILE", "Path to JSON file containing tracks data").required()),
      [] (const cli::Matches& m) { return Save { *m.i64 ("script_id"), *m.text ("file") }; } },
    { cli::Command ("delete", "Delete the timeline for a script").option (script_id()).option (force_option()),
      [] (const cli::Matches& m) { return Delete { *m.i64 ("script_id"), m.flag ("force") }; } },
  };
}

namespace {

// A track without a clips array counts as 0 clips, and a missing name or type reads "?", so an
// incomplete track still gets its line.
void
print_track (const json::Value& track)
{
  std::string name = json::member_string (track, "name", "?");
  std::string type = json::member_string (track, "type", "?");
  const json::Value *clips = json::find_array (track, "clips");
  std::string muted = json::member_bool (track, "muted") ? paint (" (muted)", Color::Red) : std::string();
  write_out ("  " + paint (name, Color::BrightCyan) + " [" + paint (type, Color::BrightBlack) + "] "
             + std::to_string (clips ? clips->size() : 0) + " clips" + muted + "\n");
}

CliResult
run (const TimelineCommands::Get& cmd, const OutputFormat& format)
{
  auto result = call_app ("timeline.get", { { "script_id", cmd.script_id } });
  if (!result)
    return result.error();
  if (format != OutputFormat::Human)
    {
      print_value (format, *result);
      return {};
    }

  const std::string id = std::to_string (cmd.script_id);
  // Tested before the heading is printed, so a script with no timeline gets one line of text
  // instead of a heading and a duration.
  if (json::member_bool (*result, "empty"))
    {
      write_out (paint ("No timeline found for script " + id, Color::BrightBlack) + "\n");
      return {};
    }
  print_heading (format, "Timeline for Script " + id, 60);
  write_out ("Duration: " + format_fixed (json::member_number (*result, "duration"), 1) + "s\n");

  // Without a tracks array the view ends after the duration and shows no track count.
  const json::Value *tracks = json::find_array (*result, "tracks");
  if (!tracks)
    return {};
  write_out ("Tracks: " + std::to_string (tracks->size()) + "\n\n");
  for (const auto& track : *tracks)
    print_track (track);
  return {};
}

CliResult
run (const TimelineCommands::Save& cmd, const OutputFormat& format)
{
  // The whole document is read and checked before the application is contacted.
  auto text = read_file_error (read_file (cmd.file));
  if (!text)
    return text.error();
  // The file holds the tracks value itself, with no object around it: a file containing [] is sent
  // as "tracks": []. On a syntax error the parser's message is passed on to the user.
  auto tracks = json::parse (*text);
  if (!tracks)
    return CliError::invalid_args ("Invalid JSON: " + tracks.error());

  json::Owned params = json::Value { { "script_id", cmd.script_id } };
  // The parsed value is moved into params, so tracks must not be read after this line.
  json::set_member (*params, "tracks", std::move (*tracks));
  auto result = call_app ("timeline.save", std::move (*params));
  if (!result)
    return result.error();

  // Both counts come from the application's reply, not from the file that was read.
  print_outcome (format, *result,
                 "Saved timeline for script " + std::to_string (cmd.script_id) + " ("
                   + std::to_string (json::member_int (*result, "track_count")) + " tracks, "
                   + std::to_string (json::member_int (*result, "clip_count")) + " clips)");
  return {};
}

CliResult
run (const TimelineCommands::Delete& cmd, const OutputFormat& format)
{
  // The request is handed over together with the warning and the force flag, so the question to
  // the user and the call stay in one helper, as for the deletion of a script.
  return confirm_and_report (format, cmd.force, "Warning: This will permanently delete the timeline for this script.",
                             "timeline.delete", { { "script_id", cmd.script_id } },
                             "Deleted timeline for script " + std::to_string (cmd.script_id));
}

}  // namespace

CliResult
run (TimelineCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::timeline
