/*
 * Turns the parsed export subcommands into requests to the application and prints what comes back.
 * The table in subcommands() builds one variant alternative from the matched options, and the
 * public run at the end visits the variant to reach the overload for that alternative. The
 * overloads that take an input file test their arguments before any request is made, so a path
 * that does not exist ends in an error right away. Where an overload uses call_app itself, a
 * failed request returns its error and no outcome is printed.
 */
#include "commands/export.hh"

#include <algorithm>

#include "files.hh"
#include "request.hh"
#include "text.hh"

namespace commands::export_ {

// ---------------------------------------------------------------- command line

Subcommands<ExportCommands>
ExportCommands::subcommands()
{
  // Three subcommands take the same input option. The lambda builds a fresh one for each, so the
  // wording and the required mark cannot drift apart.
  auto input = [] { return cli::text ('i', "input", "INPUT", "Input WAV file path").required(); };
  return {
    // audio defines its own -f/--format: after the word "audio" both forms are
    // the audio format, and the output format can only be given before it
    { cli::Command ("audio", "Export audio to a specific format")
        .option (input())
        .option (cli::text ('o', "output", "OUTPUT", "Output file path").required())
        .option (cli::text ('f', "format", "FORMAT", "Output format: mp3, wav, aac, m4a").default_value ("mp3"))
        .option (cli::u32 ('b', "bitrate", "BITRATE", "Bitrate in kbps (for mp3/aac: 64, 128, 192, 256, 320)"))
        .option (cli::flag (0, "normalize", "Apply loudness normalization"))
        .option (cli::f32 (0, "target-lufs", "TARGET_LUFS",
                           "Target LUFS for normalization (e.g., -16.0 for podcasts, -19.0 for audiobooks)")),
      [] (const cli::Matches& m) {
        // Stays empty when -b was not given, which the Audio overload of run takes as nothing to
        // check.
        std::optional<uint32_t> bitrate;
        if (auto value = m.u64 ("bitrate"))
          bitrate = uint32_t (*value);  // range-checked by the parser
        // The dereferences rely on the option table above: input and output are required and
        // format has a default, so a text is present. Making one of them optional there would need
        // a test for absence here. Options are read by their long name with underscores, so
        // --target-lufs is found as target_lufs.
        return Audio { *m.text ("input"), *m.text ("output"), *m.text ("format"), bitrate, m.flag ("normalize"),
                          m.f32 ("target_lufs") };
      } },
    { cli::Command ("with-profile", "Export using an output profile (ACX, Apple Podcasts, etc.)")
        .option (input())
        .option (cli::text ('o', "output", "OUTPUT", "Output file path").required())
        .option (cli::text ('p', "profile", "PROFILE",
                            "Profile ID: acx_audiobook, apple_podcasts, spotify_podcasts, youtube_video, "
                            "generic_high_quality")
                   .required()),
      [] (const cli::Matches& m) { return WithProfile { *m.text ("input"), *m.text ("output"), *m.text ("profile") }; } },
    { cli::Command ("mp3", "Export audio to MP3 format (shortcut)")
        .option (input())
        .option (cli::text ('o', "output", "OUTPUT", "Output MP3 file path").required())
        .option (cli::u32 ('b', "bitrate", "BITRATE", "Bitrate in kbps (64, 128, 192, 256, 320)").default_value ("192")),
      [] (const cli::Matches& m) {
        // The default of 192 keeps a bitrate present even without -b, so it can be dereferenced.
        // It is also a member of BITRATES, so the default passes check_bitrate.
        return Mp3 { *m.text ("input"), *m.text ("output"), uint32_t (*m.u64 ("bitrate")) };
      } },
    { cli::Command ("compile-script", "Compile script segments into a single audio file")
        .option (cli::i64 ('s', "script", "SCRIPT", "Script ID to compile").required()),
      [] (const cli::Matches& m) { return CompileScript { *m.i64 ("script") }; } },
    { cli::Command ("compile-project", "Compile all scripts in a project into a single audio file")
        .option (cli::i64 ('p', "project", "PROJECT", "Project ID to compile").required()),
      [] (const cli::Matches& m) { return CompileProject { *m.i64 ("project") }; } },
    { cli::Command ("profiles", "List available output profiles"), Profiles {} },
    { cli::Command ("profile", "Get details of a specific profile")
        .option (cli::text ('i', "id", "ID", "Profile ID").required()),
      [] (const cli::Matches& m) { return Profile { *m.text ("id") }; } },
  };
}

// ---------------------------------------------------------------- rows

ProfileRow
ProfileRow::from_json (const json::Value& element)
{
  ProfileRow row;
  row.id = json::member_string (element, "id");
  row.name = json::member_string (element, "name");
  row.category = json::member_string (element, "category");
  row.format = json::member_string (element, "format");
  // The dashes stay when the profile has no such number. Otherwise they are replaced below: a
  // bitrate_kbps of 192 gives "192kbps".
  row.bitrate = "-";
  row.lufs = "-";
  if (auto kbps = json::find_int (element, "bitrate_kbps"))
    row.bitrate = std::to_string (*kbps) + "kbps";
  if (auto lufs = json::find_number (element, "target_lufs"))
    row.lufs = format_fixed (*lufs, 0);
  return row;
}

// ---------------------------------------------------------------- requests

namespace {

// Lower-case, because check_audio_format lowers the user's text before comparing. The order of
// both tables is also the order shown in the error messages.
const char *const AUDIO_FORMATS[] = { "mp3", "wav", "aac", "m4a" };
const uint32_t    BITRATES[] = { 64, 128, 192, 256, 320 };

// Looks only at whether the path exists, not at what the file contains. An empty result means
// success, which the callers test with !checked.
CliResult
check_input (const std::string& input)
{
  if (!path_exists (input))
    return CliError::not_found ("Input file: " + input);
  return {};
}

// Accepts exact members of BITRATES, with no rounding to a neighbour: 128 passes, while 100 gives
// "Invalid bitrate 100. Use one of: [64, 128, 192, 256, 320]". The list comes from the table, so a
// value added there appears in the message too.
CliResult
check_bitrate (uint32_t bitrate)
{
  if (std::find (std::begin (BITRATES), std::end (BITRATES), bitrate) != std::end (BITRATES))
    return {};
  std::string list;
  for (uint32_t value : BITRATES)
    list += (list.empty() ? "" : ", ") + std::to_string (value);
  return CliError::invalid_args ("Invalid bitrate " + std::to_string (bitrate) + ". Use one of: [" + list + "]");
}

// Ignores case, so "WAV" matches on the second pass. The quoted list grows with each name that
// fails to match, hence it is complete when the loop ends without a match and the error needs it.
// The error repeats the format as it was typed.
CliResult
check_audio_format (const std::string& format)
{
  std::string lower = to_lower (format);
  std::string list;
  for (const char *name : AUDIO_FORMATS)
    {
      if (lower == name)
        return {};
      list += (list.empty() ? "\"" : ", \"") + std::string (name) + "\"";
    }
  return CliError::invalid_args ("Invalid format '" + format + "'. Supported: [" + list + "]");
}

// The checks run from path to format to bitrate, and the first failure is the one reported. A
// bitrate that was given is tested whatever the format is.
CliResult
run (const ExportCommands::Audio& cmd, const OutputFormat& format)
{
  if (auto checked = check_input (cmd.input); !checked)
    return checked;
  if (auto checked = check_audio_format (cmd.format); !checked)
    return checked;
  if (cmd.bitrate)
    if (auto checked = check_bitrate (*cmd.bitrate); !checked)
      return checked;

  json::Value params = { { "input", cmd.input }, { "output", cmd.output }, { "format", cmd.format },
                         { "normalize", cmd.normalize } };
  set_optional (params, "bitrate", cmd.bitrate);
  set_optional (params, "target_lufs", cmd.target_lufs);  // a non-finite value is written as null
  auto result = call_app ("export.audio", std::move (params));
  if (!result)
    return result.error();

  // Taken from the reply and not from cmd.normalize, so the message tells what the application
  // reports rather than what was asked for.
  bool normalized = json::member_bool (*result, "normalized");
  print_outcome (format, *result,
                 "Exported to " + cmd.output + " (" + cmd.format + (normalized ? ", normalized)" : ")"), cmd.output);
  return {};
}

// The profile ID is not tested here; it goes to the application as typed.
CliResult
run (const ExportCommands::WithProfile& cmd, const OutputFormat& format)
{
  if (auto checked = check_input (cmd.input); !checked)
    return checked;

  json::Value params = { { "input", cmd.input }, { "output", cmd.output }, { "profile", cmd.profile } };
  auto result = call_app ("export.with_profile", std::move (params));
  if (!result)
    return result.error();

  // Parts missing from the reply get a fallback so the message can still be built: the typed ID
  // for the name, "unknown" for the format and 0 for the loudness.
  std::string profile = json::find_string (*result, "profile_name").value_or (cmd.profile);
  std::string audio_format = json::find_string (*result, "format").value_or ("unknown");
  std::string lufs = plain_number (json::find_number (*result, "target_lufs").value_or (0));
  print_outcome (format, *result,
                 "Exported to " + cmd.output + " using '" + profile + "' profile (" + audio_format + ", " + lufs
                   + " LUFS)",
                 cmd.output);
  return {};
}

// There is no format to check, since the request method itself stands for MP3. The bitrate is a
// plain number here and not an optional, so it is tested and sent on each call.
CliResult
run (const ExportCommands::Mp3& cmd, const OutputFormat& format)
{
  if (auto checked = check_input (cmd.input); !checked)
    return checked;
  if (auto checked = check_bitrate (cmd.bitrate); !checked)
    return checked;

  json::Value params = { { "input", cmd.input }, { "output", cmd.output }, { "bitrate", cmd.bitrate } };
  auto result = call_app ("export.mp3", std::move (params));
  if (!result)
    return result.error();
  print_outcome (format, *result, "Exported to " + cmd.output + " (" + std::to_string (cmd.bitrate) + "kbps)",
                 cmd.output);
  return {};
}

// compile-script and compile-project: what is compiled is counted under count_key.
CliResult
run_compile (const char *method, json::Value params, const char *count_key, const char *noun,
             const OutputFormat& format)
{
  auto result = call_app (method, std::move (params));
  if (!result)
    return result.error();

  int64_t                    count = json::member_int (*result, count_key);
  std::string                seconds = format_fixed (json::find_number (*result, "duration_seconds").value_or (0), 1);
  // Kept optional because its two uses differ: the message writes "unknown" for a missing path,
  // while print_outcome is handed the empty optional itself.
  std::optional<std::string> path = json::find_string (*result, "audio_path");
  print_outcome (format, *result,
                 "Compiled " + std::to_string (count) + " " + noun + " (" + seconds + "s) -> " + path.value_or ("unknown"),
                 path);
  return {};
}

CliResult
run (const ExportCommands::CompileScript& cmd, const OutputFormat& format)
{
  return run_compile ("export.compile_script", { { "script_id", cmd.script } }, "segment_count", "segments", format);
}

// The reply counts scripts here and segments in compile-script, so the count key and the noun have
// to change together.
CliResult
run (const ExportCommands::CompileProject& cmd, const OutputFormat& format)
{
  return run_compile ("export.compile_project", { { "project_id", cmd.project } }, "script_count", "scripts", format);
}

// ProfileRow supplies the conversion from JSON, the headings and the cells of the listing.
CliResult
run (const ExportCommands::Profiles&, const OutputFormat& format)
{
  return call_and_list<ProfileRow> (format, "profile.list", json::Value::object(), "Output Profiles", 80);
}

CliResult
run (const ExportCommands::Profile& cmd, const OutputFormat& format)
{
  return call_and_show (format, "profile.get", { { "id", cmd.id } }, "Profile Details", 50);
}

}  // namespace

// The overload is chosen at compile time for each alternative, so a subcommand added to the
// variant without a matching run does not compile. The overloads have to be declared above this
// point for the lambda to find them.
CliResult
run (ExportCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::export_
