/*
 * Turns the `script` subcommands into requests to the application and prints the replies. The
 * table from subcommands() builds a command value from the parser's matches, and the public run()
 * passes it to the overload for its type. Where an overload has input to check or a file to read,
 * it does so first, so bad input ends as a CliError with no request sent. It then names an
 * application method, hands over JSON parameters and reports the reply in the chosen output
 * format. The two listings go through row types, whose from_json, headers and cells give the table
 * its contents.
 */
#include "commands/script.hh"

#include <cstdio>

#include "cli_parser.hh"
#include "files.hh"
#include "json_writer.hh"
#include "request.hh"
#include "text.hh"

namespace commands::script {

// ---------------------------------------------------------------- command line

Subcommands<ScriptCommands>
ScriptCommands::subcommands()
{
  // Called once per command, so create, list and reorder each get an option of their own with the
  // same spelling and the same required rule.
  auto project = [] { return cli::i64 ('p', "project", "PROJECT", "Project ID").required(); };
  auto content_file = [] { return cli::path (0, "content-file", "CONTENT_FILE", "Read content from file"); };
  return {
    { cli::Command ("create", "Create a new script in a project")
        .option (project())
        .option (cli::text ('t', "title", "TITLE", "Script title").required())
        .option (cli::text ('c', "content", "CONTENT", "Script content"))
        .option (content_file()),
      [] (const cli::Matches& m) {
        // The lookup uses an underscore, content_file, though the option is declared with a
        // hyphen. The * on project and title relies on required() above; the other two stay
        // optional and are passed on without a dereference.
        return Create { *m.i64 ("project"), *m.text ("title"), m.text ("content"), m.text ("content_file") };
      } },
    { cli::Command ("list", "List scripts in a project").option (project()),
      [] (const cli::Matches& m) { return List { *m.i64 ("project") }; } },
    { cli::Command ("get", "Get script details").option (id_option ("Script ID")),
      [] (const cli::Matches& m) { return Get { *m.i64 ("id") }; } },
    { cli::Command ("update", "Update a script")
        .option (id_option ("Script ID"))
        .option (cli::text ('t', "title", "TITLE", "New title"))
        .option (cli::text ('c', "content", "CONTENT", "New content"))
        .option (content_file()),
      [] (const cli::Matches& m) {
        // Title and content keep their absence here, so run() can tell an option left out from one
        // given as an empty string.
        return Update { *m.i64 ("id"), m.text ("title"), m.text ("content"), m.text ("content_file") };
      } },
    { cli::Command ("delete", "Delete a script").option (id_option ("Script ID")).option (force_option()),
      [] (const cli::Matches& m) { return Delete { *m.i64 ("id"), m.flag ("force") }; } },
    { cli::Command ("reorder", "Reorder scripts in a project")
        .option (project())
        .option (cli::text ('o', "order", "ORDER", "Comma-separated list of script IDs in new order").required()),
      [] (const cli::Matches& m) { return Reorder { *m.i64 ("project"), *m.text ("order") }; } },
    { cli::Command ("generate", "Generate TTS for all segments in a script")
        .long_about ("Generate TTS for all segments in a script\n\n"
                     "Parses the script content for speaker dialogue and generates audio for each "
                     "segment. Script format: [Speaker Name]: Dialogue text")
        .option (id_option ("Script ID"))
        .option (cli::text ('v', "voice", "VOICE", "Default voice ID (used when no speaker mapping exists)")
                   .default_value ("odalie"))
        .option (cli::f32 ('s', "speed", "SPEED", "Speech speed multiplier (0.5-2.0)").default_value ("1.0")),
      [] (const cli::Matches& m) { return Generate { *m.i64 ("id"), *m.text ("voice"), *m.f32 ("speed") }; } },
    { cli::Command ("segments", "List segments in a script").option (id_option ("Script ID")),
      [] (const cli::Matches& m) { return Segments { *m.i64 ("id") }; } },
  };
}

// ---------------------------------------------------------------- rows

ScriptRow
ScriptRow::from_json (const json::Value& element)
{
  ScriptRow row;
  row.id = json::member_int (element, "id");
  row.title = json::member_string (element, "title");
  // Narrowed from 64 bits to the 32-bit field of the row.
  row.order = json::low_i32 (json::member_int (element, "order_index"));
  // Ten characters keep the date part of an ISO timestamp: YYYY-MM-DDThh:mm:ss is cut to
  // YYYY-MM-DD.
  row.updated = truncate_chars (json::member_string (element, "updated_at"), 10);
  return row;
}

// Sizes are in bytes, so text with multibyte characters is cut after fewer than 37 characters. 41
// ASCII letters become 37 plus the three dots, 40 bytes in all, so a shortened cell is never
// longer than the longest whole one.
std::string
shorten_segment_text (std::string_view text)
{
  if (text.size() <= 40)
    return std::string (text);
  // back off to the start of a character so that the cell stays valid UTF-8
  size_t cut = 37;
  // Bytes of the form 10xxxxxx continue a character. If a three-byte character fills bytes 36 to
  // 38, text[37] is such a byte, cut drops to 36 and the whole character is left out. The index is
  // in range because the text has more than 40 bytes here, and the test on 0 stops the walk in
  // text that holds continuation bytes alone.
  while (cut > 0 && (static_cast<unsigned char> (text[cut]) & 0xC0) == 0x80)
    cut--;
  return std::string (text.substr (0, cut)) + "...";
}

// The duration stays optional so that cells() can tell a segment without one from a real length of
// 0. A missing speaker reads "?".
SegmentRow
SegmentRow::from_json (const json::Value& element)
{
  SegmentRow row;
  row.id = json::member_int (element, "id");
  row.speaker = json::member_string (element, "speaker_name", "?");
  row.text = shorten_segment_text (json::member_string (element, "text"));
  row.duration_ms = json::find_int (element, "duration_ms");
  row.has_audio = json::member_bool (element, "has_audio");
  return row;
}

// The order has to match cells(), since headers and values correspond by position alone.
std::vector<std::string>
SegmentRow::headers()
{
  return { "ID", "Speaker", "Text", "Duration", "Audio" };
}

std::vector<std::string>
SegmentRow::cells() const
{
  // 1500 ms gives "1.5s"; a known duration of 0 gives "0.0s", not the dash.
  std::string duration = duration_ms ? format_fixed (double (*duration_ms) / 1000.0, 1) + "s" : "-";
  std::string audio = has_audio ? paint ("Yes", Color::Green) : paint ("No", Color::Red);
  return { std::to_string (id), speaker, text, duration, audio };
}

// ---------------------------------------------------------------- order list

std::vector<int64_t>
parse_order (std::string_view text)
{
  std::vector<int64_t> ids;
  // Each round takes the piece up to the next comma, or up to the end when none is left, and that
  // last piece ends the loop. "3, 1,x,2" gives 3, 1, 2: the blank is trimmed and x is dropped.
  // Order and duplicates are kept as typed.
  for (size_t start = 0;;)
    {
      size_t comma = text.find (',', start);
      std::string_view piece = trim_white_space (text.substr (start, comma == std::string_view::npos
                                                                     ? std::string_view::npos : comma - start));
      int64_t id;
      // A true result from parse_i64 means failure, so id is read only after a successful parse.
      if (!cli::parse_i64 (piece, id))
        ids.push_back (id);
      if (comma == std::string_view::npos)
        return ids;
      // After a trailing comma start equals the size of the text, which substr still accepts; the
      // piece is then empty.
      start = comma + 1;
    }
}

// ---------------------------------------------------------------- requests

namespace {

// The content of create and update: the file wins over --content.
Expected<std::optional<std::string>, CliError>
resolve_content (const std::optional<std::string>& content, const std::optional<std::string>& content_file)
{
  // An unreadable file ends the command even if --content was given too; there is no fall-back to
  // it.
  if (content_file)
    {
      auto text = read_file_error (read_file (*content_file));
      if (!text)
        return text.error();
      // An empty file yields a present but empty string, which differs from the nullopt that
      // stands for no content at all.
      return std::optional<std::string> (std::move (*text));
    }
  return content;
}

CliResult
run (const ScriptCommands::Create& cmd, const OutputFormat& format)
{
  auto content = resolve_content (cmd.content, cmd.content_file);
  if (!content)
    return content.error();

  // content holds an optional inside an Expected: the test above rules out the error, and value_or
  // turns absent content into "", so the request has a content field in either case.
  json::Value params = { { "content", content->value_or ("") }, { "project_id", cmd.project }, { "title", cmd.title } };
  return call_and_report_created (format, "script.create", std::move (params), "Created script '" + cmd.title + "'");
}

// Prints the members in the order items() gives them and the content last as plain text, since its
// JSON form would show line breaks as escapes on one long line. A reply that is not an object
// leaves the heading alone.
void
print_script_view (const json::Value& script)
{
  write_out (paint ("Script Details", Color::BrightBlue, Emphasis::Bold) + "\n" + rule (40) + "\n");
  if (!script.is_object())
    return;
  for (const auto& [key, value] : script.items())
    {
      if (key == "script_content")
        continue;
      // Values appear as JSON, so a string keeps its quotes; if one cannot be written, its key is
      // shown with nothing after it.
      auto text = json::write_compact (value);
      write_out ("  " + paint (key, Color::BrightBlack) + ": " + (text ? *text : std::string()) + "\n");
    }
  if (auto content = json::find_string (script, "script_content"))
    write_out ("\n" + paint ("Content:", Color::BrightBlack) + "\n" + rule (40) + "\n" + *content + "\n");
}

CliResult
run (const ScriptCommands::List& cmd, const OutputFormat& format)
{
  return call_and_list<ScriptRow> (format, "script.list", { { "project_id", cmd.project } },
                                   "Scripts in Project " + std::to_string (cmd.project), 60);
}

CliResult
run (const ScriptCommands::Get& cmd, const OutputFormat& format)
{
  auto result = call_app ("script.get", { { "id", cmd.id } });
  if (!result)
    return result.error();
  if (format == OutputFormat::Human)
    print_script_view (*result);
  else
    print_value (format, *result);
  return {};
}

CliResult
run (const ScriptCommands::Update& cmd, const OutputFormat& format)
{
  auto content = resolve_content (cmd.content, cmd.content_file);
  if (!content)
    return content.error();

  // Unlike create, no "" is put in for missing content: the optionals go to set_optional as they
  // are.
  json::Value params = { { "id", cmd.id } };
  set_optional (params, "title", cmd.title);
  set_optional (params, "content", *content);
  return call_and_report (format, "script.update", std::move (params), "Updated script " + std::to_string (cmd.id));
}

CliResult
run (const ScriptCommands::Delete& cmd, const OutputFormat& format)
{
  return confirm_and_report (format, cmd.force, "Warning: This will permanently delete the script and all generated audio.",
                             "script.delete", { { "id", cmd.id } }, "Deleted script " + std::to_string (cmd.id));
}

CliResult
run (const ScriptCommands::Reorder& cmd, const OutputFormat& format)
{
  std::vector<int64_t> ids = parse_order (cmd.order);
  // One parsed ID is enough to go on: "1,x,3" sends 1 and 3, while "a,b" ends here with no call
  // made.
  if (ids.empty())
    return CliError::invalid_args ("Invalid order format. Use comma-separated IDs: '1,2,3'");

  json::Value params = { { "project_id", cmd.project }, { "script_ids", ids } };
  return call_and_report (format, "script.reorder", std::move (params), "Scripts reordered successfully");
}

// Reads a segment of the script.generate reply, where the speaker is under "speaker"; SegmentRow
// takes it from "speaker_name" for the listing. A duration_ms of 2340 shows as "2.3s".
std::string
segment_line (const json::Value& segment)
{
  std::string index = "#" + std::to_string (json::member_int (segment, "index"));
  std::string speaker = json::member_string (segment, "speaker", "?");
  std::string voice = json::member_string (segment, "voice_id", "?");
  double      seconds = double (json::member_int (segment, "duration_ms")) / 1000.0;
  return "  " + paint (index, Color::BrightBlack) + " [" + paint (speaker, Color::BrightCyan) + "] " + voice + " ("
         + format_fixed (seconds, 1) + "s)\n";
}

CliResult
run (const ScriptCommands::Generate& cmd, const OutputFormat& format)
{
  print_heading (format, "Generating TTS for script...", 40, Color::BrightBlue, Emphasis::None);
  fflush (stdout);  // the heading shows while the application synthesises

  // a non-finite speed is written as null
  json::Value params = { { "id", cmd.id }, { "speed", double (cmd.speed) }, { "voice", cmd.voice } };
  auto result = call_app ("script.generate", std::move (params));
  if (!result)
    return result.error();

  // Kept optional because the formats treat a missing total differently: quiet output prints
  // nothing for it, the human summary shows 0.0.
  std::optional<double> total = json::find_number (*result, "total_duration_secs");
  switch (format)
    {
    case OutputFormat::Json:
      print_json (*result);
      return {};
    case OutputFormat::Quiet:
      if (total)
        write_out (format_fixed (*total, 1) + "\n");
      return {};
    case OutputFormat::Human:
      break;
    }

  write_out ("\n");
  print_ok (format, "Generated " + std::to_string (json::member_int (*result, "segment_count")) + " segments ("
                      + format_fixed (total.value_or (0), 1) + "s total audio)");
  // The summary above stands even when the reply has no segments array; just the list is left out.
  const json::Value *segments = json::find_array (*result, "segments");
  if (!segments)
    return {};
  write_out ("\n" + paint ("Segments:", Color::BrightBlack) + "\n");
  for (const auto& segment : *segments)
    write_out (segment_line (segment));
  return {};
}

CliResult
run (const ScriptCommands::Segments& cmd, const OutputFormat& format)
{
  return call_and_list<SegmentRow> (format, "segment.list", { { "script_id", cmd.id } },
                                    "Segments in Script " + std::to_string (cmd.id), 80);
}

}  // namespace

// The overloads have to be declared above this point: they sit in an unnamed namespace, where
// argument-dependent lookup would not find later ones. A type added to the variant without an
// overload does not compile.
CliResult
run (ScriptCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::script
