/*
 * Turns the speech subcommands into requests to the application and reports the answers.
 * subcommands() pairs a command line with a function that builds one alternative of the
 * TtsCommands variant, and the public run() hands that alternative to the overload written for it.
 * The overloads for a single request build JSON parameters, call the application once and print
 * the answer in the chosen format, three of them through call_and_report_audio. The batch overload
 * reads a file, makes the output directory, then sends its kept lines one after another, counting
 * outcomes for a closing summary.
 */
#include "commands/tts.hh"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "client.hh"
#include "files.hh"
#include "request.hh"
#include "text.hh"

namespace commands::tts {

namespace {

const char DEFAULT_VOICE[] = "fenmoor_cast/ambrel_tosk";
const char VOICE_HELP[] = "Voice ID (e.g., fenmoor_cast/ambrel_tosk). Use 'voice list' to see all";
const char SPEED_HELP[] = "Speech speed (0.5-2.0)";
const char LANGUAGE_HELP[] = "Language (e.g., English, Chinese, Japanese)";

// Shared by generate, batch-file and generate-voice-design. The default gives the functions in
// subcommands() a speed to dereference when the option is not typed.
cli::Option
speed_option()
{
  return cli::f32 ('s', "speed", "SPEED", SPEED_HELP).default_value ("1.0");
}

// Shared by generate and batch-file. preview declares its own voice option, which is required and
// has no default.
cli::Option
voice_option()
{
  return cli::text ('v', "voice", "VOICE", VOICE_HELP).default_value (DEFAULT_VOICE);
}

// Compares the first name of the engine choices and not their aliases, so "pocket" has to arrive
// here already replaced by "fast". Other text gives Standard without an error; a new choice
// therefore needs its own test here.
TtsEngine
engine_from_name (std::string_view name)
{
  if (name == "fast")
    return TtsEngine::Fast;
  if (name == "multilingual")
    return TtsEngine::Multilingual;
  return TtsEngine::Standard;
}

// Same scheme as for engines: "draft" must come in as "fast", and "standard" itself is covered by
// the final return.
TtsQuality
quality_from_name (std::string_view name)
{
  if (name == "fast")
    return TtsQuality::Fast;
  if (name == "multilingual")
    return TtsQuality::Multilingual;
  return TtsQuality::Standard;
}

}  // namespace

// Options that are required or have a default are dereferenced with * straight away; taking away
// that mark would leave an empty value to dereference when the option is not typed. The others
// travel on as optionals. Lookups spell names with underscores: "output-dir" is read as
// "output_dir".
Subcommands<TtsCommands>
TtsCommands::subcommands()
{
  // A choice is its name, its aliases and its help text. The aliases include the wire names that
  // engine_wire_name() sends.
  const std::vector<cli::Choice> engines = {
    { "fast", { "pocket", "pocket_tts" }, "Fast English-only engine" },
    { "standard", { "expressive", "chatterbox_turbo", "chatterbox-turbo" }, "Expressive English engine" },
    { "multilingual", { "premium", "chatterbox_multilingual", "chatterbox-multilingual" },
      "23-language multilingual engine" },
  };
  const std::vector<cli::Choice> qualities = {
    { "fast", { "draft" }, "" },
    { "standard", { "expressive", "balanced", "final" }, "" },
    { "multilingual", { "premium" }, "" },
  };

  return {
    { cli::Command ("generate", "Generate speech from text")
        .option (cli::text ('t', "text", "TEXT", "Text to convert to speech").required())
        .option (voice_option())
        .option (cli::text ('o', "output", "OUTPUT", "Output file path").required())
        .option (speed_option())
        .option (cli::choice ('q', "quality", "QUALITY", "Quality mode (fast, standard, or multilingual)", qualities)
                   .default_value ("standard"))
        .option (cli::choice (0, "engine", "ENGINE", "Engine override (fast, standard, or multilingual)", engines))
        .option (cli::text ('l', "language", "LANGUAGE", LANGUAGE_HELP))
        .option (cli::text ('i', "instruct", "INSTRUCT", "Style instruction (e.g., \"Speak with excitement\")")),
      [] (const cli::Matches& m) {
        // Stays empty when --engine is not typed, as that option has no default; run() then sends
        // a null override. Quality falls back to "standard" and so has a value here.
        std::optional<TtsEngine> engine;
        if (auto engine_name = m.text ("engine"))
          engine = engine_from_name (*engine_name);
        // The braces fill the fields in the order the header declares them. The first three are
        // strings, so swapping two would still compile and send, say, the output path as the text.
        return Generate { *m.text ("text"), *m.text ("voice"), *m.text ("output"), *m.f32 ("speed"),
                             quality_from_name (*m.text ("quality")), engine, m.text ("language"), m.text ("instruct") };
      } },
    { cli::Command ("batch-file", "Generate speech from a text file (one line per output)")
        .option (cli::path ('i', "input", "INPUT", "Input text file (one line per audio output)").required())
        .option (cli::text ('o', "output-dir", "OUTPUT_DIR", "Output directory for generated audio files").required())
        .option (voice_option())
        .option (speed_option())
        .option (cli::text ('p', "prefix", "PREFIX", "Output file prefix (default: \"line\")").default_value ("line"))
        .option (cli::text ('l', "language", "LANGUAGE", LANGUAGE_HELP))
        .option (cli::flag (0, "skip-existing", "Skip lines that already have generated audio")),
      [] (const cli::Matches& m) {
        return BatchFile { *m.text ("input"), *m.text ("output_dir"), *m.text ("voice"), *m.f32 ("speed"),
                              *m.text ("prefix"), m.text ("language"), m.flag ("skip_existing") };
      } },
    { cli::Command ("generate-voice-design", "Generate speech using voice design (text description of voice)")
        .option (cli::text ('t', "text", "TEXT", "Text to convert to speech").required())
        .option (cli::text ('d', "voice-design", "VOICE_DESIGN", "Voice design prompt (text description of the voice)")
                   .required())
        .option (cli::text ('o', "output", "OUTPUT", "Output file path").required())
        .option (speed_option())
        .option (cli::text ('l', "language", "LANGUAGE", "Language (default: English)").default_value ("English")),
      [] (const cli::Matches& m) {
        // The language has a default here, so it is a plain string in the struct and is sent as
        // text, where generate sends null for a language not given.
        return GenerateVoiceDesign { *m.text ("text"), *m.text ("voice_design"), *m.text ("output"),
                                        *m.f32 ("speed"), *m.text ("language") };
      } },
    { cli::Command ("preview", "Preview a voice (plays audio, doesn't save)")
        .option (cli::text ('v', "voice", "VOICE", "Voice ID to preview (e.g., fenmoor_cast/ambrel_tosk)").required())
        .option (cli::text ('t', "text", "TEXT", "Text to speak").default_value ("Hello, this is a voice preview.")),
      [] (const cli::Matches& m) { return Preview { *m.text ("voice"), *m.text ("text") }; } },
    { cli::Command ("silence", "Generate a silent audio file of specified duration")
        .option (cli::u64 ('d', "duration", "DURATION", "Duration of silence in milliseconds (e.g., 500 for half a second)")
                   .required())
        .option (cli::text ('o', "output", "OUTPUT", "Output file path (if omitted, returns the cache path)")),
      [] (const cli::Matches& m) { return Silence { *m.u64 ("duration"), m.text ("output") }; } },
    { cli::Command ("cancel", "Cancel in-progress TTS generation"), Cancel {} },
    { cli::Command ("status", "Get TTS engine status"), Status {} },
  };
}

namespace {

// The writer sends a non-finite speed as null.
json::Value
speed_value (float speed)
{
  // Widening keeps the float's own value: a speed of 1.1 is passed on as about 1.10000002.
  return json::Value (double (speed));
}

// The result's duration_secs (any number, else 0) with one decimal.
std::string
duration_text (const json::Value& result)
{
  return format_fixed (json::member_number (result, "duration_secs", 0.0), 1);
}

// Creates dir and its missing parents (mode 0777 before the umask); an
// existing directory is fine. The system's text on failure.
std::optional<std::string>
create_dir_all (const std::string& dir)
{
  // The directory itself is tried first, and parents are looked at when the system reports one
  // missing. For "a/b/c" with just "a" present, this fails with ENOENT, the recursive call makes
  // "a/b", and the second mkdir below makes "a/b/c".
  if (mkdir (dir.c_str(), 0777) == 0)
    return std::nullopt;
  // Saved at once, because stat may overwrite errno and the caller is to get the error of mkdir.
  int err = errno;
  struct stat st;
  if (err == EEXIST)
    {
      // EEXIST also comes for a plain file of that name, so stat decides. It follows symbolic
      // links, which lets a link to a directory pass.
      if (stat (dir.c_str(), &st) == 0 && S_ISDIR (st.st_mode))
        return std::nullopt;
      return os_error_text (err);
    }
  if (err != ENOENT)
    return os_error_text (err);

  std::string parent = dir;
  // Trailing slashes go first, or the parent of "out/x/" would come out as "out/x" instead of
  // "out".
  while (parent.size() > 1 && parent.back() == '/')
    parent.pop_back();
  size_t slash = parent.rfind ('/');
  // No slash means no parent left to create. This also ends the recursion for an empty name, for
  // which mkdir reports ENOENT.
  if (slash == std::string::npos)
    return os_error_text (err);
  // For "/x" the slash is at 0 and is kept, giving "/"; for "a/b" it is at 1 and the parent is
  // "a".
  parent.resize (slash == 0 ? 1 : slash);
  if (auto failure = create_dir_all (parent))
    return failure;

  if (mkdir (dir.c_str(), 0777) == 0)
    return std::nullopt;
  // The directory may have appeared between the two attempts, which counts as success.
  err = errno;
  if (err == EEXIST && stat (dir.c_str(), &st) == 0 && S_ISDIR (st.st_mode))
    return std::nullopt;
  return os_error_text (err);
}

// A request that writes an audio file and names it in "path", with its
// "duration_secs". human: "OK", the label, the path and the duration, or the
// fallback message when no path came; json: the result; quiet: the path.
CliResult
call_and_report_audio (const OutputFormat& format, std::string_view method, json::Value params, std::string_view label,
                       std::string_view fallback)
{
  auto result = call_app (method, std::move (params));
  if (!result)
    return result.error();
  auto path = json::find_string (*result, "path");
  // For generate, a path of "a.wav" and 2.34 seconds read "Generated: a.wav (2.3s)". The path is
  // handed over a second time, as an optional, for quiet output.
  print_outcome (format, *result,
                 path ? std::string (label) + *path + " (" + duration_text (*result) + "s)" : std::string (fallback), path);
  return {};
}

CliResult
run (const TtsCommands::Generate& cmd, const OutputFormat& format)
{
  // Without an override the key is still sent, as null. An override goes out under its wire name,
  // Fast as "pocket", not as the name typed.
  json::Value engine = cmd.engine ? json::Value (std::string (engine_wire_name (*cmd.engine))) : json::Value (nullptr);
  json::Value params = {
    { "text", cmd.text },
    { "voice", cmd.voice },
    { "output", cmd.output },
    { "speed", speed_value (cmd.speed) },
    { "quality", std::string (quality_wire_name (cmd.quality)) },
    { "engine_override", engine },
    { "language", value_or_null (cmd.language) },
    { "instruct", value_or_null (cmd.instruct) },
  };
  return call_and_report_audio (format, "tts.generate", std::move (params), "Generated: ", "Speech generated successfully");
}

CliResult
run (const TtsCommands::GenerateVoiceDesign& cmd, const OutputFormat& format)
{
  // There is no "voice" key in this request; the description in "voice_design" stands in its
  // place.
  json::Value params = {
    { "text", cmd.text },
    { "voice_design", cmd.voice_design },
    { "output", cmd.output },
    { "speed", speed_value (cmd.speed) },
    { "language", cmd.language },
  };
  return call_and_report_audio (format, "tts.generate_voice_design", std::move (params), "Generated with voice design: ",
                                "Speech generated successfully");
}

CliResult
run (const TtsCommands::Preview& cmd, const OutputFormat& format)
{
  json::Value params = { { "voice", cmd.voice }, { "text", cmd.text } };
  // Not sent through call_and_report_audio, which looks for "path": the answer to this request
  // names its file in "audio_path".
  auto result = call_app ("tts.preview", std::move (params));
  if (!result)
    return result.error();

  // names the voice asked for, whatever the result holds
  print_outcome (format, *result, "Generated preview for voice: " + cmd.voice + " (" + duration_text (*result) + "s)",
                 json::find_string (*result, "audio_path"));
  return {};
}

CliResult
run (const TtsCommands::Silence& cmd, const OutputFormat& format)
{
  // The request counts in milliseconds, the answer in seconds. For 500, the message shows "(0.5s)"
  // when a path and a duration of 0.5 come back, and "(500ms)" when no path does.
  json::Value params = { { "duration_ms", cmd.duration } };
  set_optional (params, "output", cmd.output);
  return call_and_report_audio (format, "tts.silence", std::move (params), "Silence generated: ",
                                "Silence generated (" + std::to_string (cmd.duration) + "ms)");
}

CliResult
run (const TtsCommands::Cancel&, const OutputFormat& format)
{
  auto result = call_app ("tts.cancel", json::Value::object());
  if (!result)
    return result.error();

  // Finding nothing to cancel is a normal outcome and still returns success; a failed call is what
  // gives an error.
  print_outcome (format, *result,
                 json::member_bool (*result, "cancelled", false) ? "TTS generation cancelled"
                                                                 : "No active generation to cancel");
  return {};
}

CliResult
run (const TtsCommands::Status&, const OutputFormat& format)
{
  auto result = call_app ("tts.status", json::Value::object());
  if (!result)
    return result.error();

  // An engine that is not initialized is reported as a state, not as an error, so the exit status
  // is the same in both cases. Quiet output tells them apart by "ready" and "not_ready".
  bool initialized = json::member_bool (*result, "initialized", false);
  print_outcome (format, *result,
                 initialized ? "TTS Engine: " + json::member_string (*result, "model_variant", "unknown") + " ("
                                 + json::member_string (*result, "model_type", "unknown") + ")"
                             : "TTS Engine: not initialized",
                 initialized ? "ready" : "not_ready");
  return {};
}

CliResult
run (const TtsCommands::BatchFile& cmd, const OutputFormat& format)
{
  // Read before the output directory is made, so an unreadable input leaves no new directory
  // behind.
  auto text = read_file (cmd.input);
  if (!text && text.error().message == FILE_TOO_LARGE)
    return CliError { "Input file " + cmd.input + ": " + text.error().message, exit_status::FAILURE };  // found, but refused
  if (!text)
    return CliError::not_found ("Input file " + cmd.input + ": " + text.error().message);

  if (auto failure = create_dir_all (cmd.output_dir))
    return CliError { "Cannot create output directory: " + *failure, exit_status::INVALID_ARGS };

  // Blank lines are gone from here on, so total, the progress display and the numbers in file
  // names count kept lines, not lines of the file. Past the check below, total is at least 1.
  std::vector<std::string> lines = batch_lines (*text);
  if (lines.empty())
    return CliError::invalid_args ("Input file contains no text lines");

  const size_t total = lines.size();
  const bool   human = format == OutputFormat::Human;
  if (human)
    {
      print_heading (format, "Batch TTS Generation", 50);
      print_line ("  Input: " + cmd.input);
      print_line ("  Output: " + cmd.output_dir);
      print_line ("  Voice: " + cmd.voice);
      print_line ("  Lines: " + std::to_string (total));
      print_line ("");
    }

  // A line handled by the loop raises exactly one of these counters. Skipped lines add no entry to
  // results, which therefore holds success + failed entries.
  int32_t     success = 0, skipped = 0, failed = 0;
  json::Owned results = json::Value::array();
  for (size_t i = 1; i <= total; i++)
    {
      // The name comes from prefix and position, not from the text, so with skip_existing a file
      // already there counts as done whatever text it was made from.
      std::string output = batch_output_name (cmd.output_dir, cmd.prefix, i);
      if (cmd.skip_existing && path_exists (output))
        {
          skipped++;
          if (human)
            print_line ("  [" + paint ("SKIP", Color::Yellow) + "] " + output);
          continue;
        }
      if (human)
        {
          write_out ("  [" + std::to_string (i) + "/" + std::to_string (total) + "] Generating... ");
          // the line is finished only when the application has answered; once
          // the output cannot be written, no further line is sent
          if (auto failure = flush_out())
            return write_failure (*failure);
        }
      // The batch command has no quality, engine or instruct option: quality is fixed to
      // "standard" and the other two keys are not sent.
      json::Value params = {
        { "language", value_or_null (cmd.language) },
        { "output", output },
        { "quality", "standard" },
        { "speed", speed_value (cmd.speed) },
        { "text", lines[i - 1] },
        { "voice", cmd.voice },
      };
      // A failed line is recorded and the loop goes on, so one bad line does not cost the rest of
      // the batch.
      auto result = IpcClient().call ("tts.generate", std::move (params));
      if (!result)
        {
          failed++;
          std::string error = result.error().to_string();
          if (human)
            print_line (paint ("FAIL", Color::Red) + " - " + error);
          results->push_back (
            json::flat_object ({ { "error", error }, { "line", uint64_t (i) }, { "status", "failed" } }));
          continue;
        }
      success++;
      double duration = json::member_number (*result, "duration_secs", 0.0);
      if (human)
        print_line (paint ("OK", Color::Green) + " (" + format_fixed (duration, 1) + "s)");
      results->push_back (json::flat_object ({ { "duration_secs", duration }, { "line", uint64_t (i) }, { "path", output },
                                               { "status", "success" } }));
    }

  switch (format)
    {
    case OutputFormat::Json:
      {
        // The results are moved into the summary and must not be read after that.
        json::Owned summary = json::flat_object ({ { "failed", failed }, { "skipped", skipped }, { "success", success },
                                                   { "total", uint64_t (total) } });
        json::set_member (*summary, "results", std::move (*results));
        print_json (*summary);
        break;
      }
    case OutputFormat::Quiet:
      // Skipped lines count in the total but not as successes: 5 lines with 2 skipped and 3
      // generated print "3/5".
      print_line (std::to_string (success) + "/" + std::to_string (total));
      break;
    case OutputFormat::Human:
      print_line ("");
      print_heading (format, "Summary", 30);
      print_line ("  Success: " + paint (std::to_string (success), Color::Green));
      if (skipped > 0)
        print_line ("  Skipped: " + paint (std::to_string (skipped), Color::Yellow));
      if (failed > 0)
        print_line ("  Failed:  " + paint (std::to_string (failed), Color::Red));
      break;
    }

  // The summary is already printed at this point. One success is enough for a normal return, and
  // so is a run where everything was skipped; 2 skipped and 1 failed, with no success, gives
  // ALL_FAILED.
  if (failed > 0 && success == 0)
    return CliError { "All generations failed", exit_status::ALL_FAILED };
  return {};
}

}  // namespace

std::string_view
engine_wire_name (TtsEngine engine)
{
  switch (engine)
    {
    case TtsEngine::Fast:
      return "pocket";
    case TtsEngine::Standard:
      return "chatterbox_turbo";
    case TtsEngine::Multilingual:
      return "chatterbox_multilingual";
    }
  // Reached only by a value outside the enumerators, which is then sent like Standard.
  return "chatterbox_turbo";
}

std::string_view
quality_wire_name (TtsQuality quality)
{
  switch (quality)
    {
    case TtsQuality::Fast:
      return "fast";
    case TtsQuality::Standard:
      return "standard";
    case TtsQuality::Multilingual:
      return "multilingual";
    }
  return "standard";
}

// Cuts at each LF and keeps copies, so the result does not depend on text staying alive. "Hi\r\n\n
// Bye" gives "Hi" and "Bye": the first piece loses its CR, the second is empty and dropped, and
// the last needs no LF to be kept.
std::vector<std::string>
batch_lines (std::string_view text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size())
    {
      size_t end = text.find ('\n', start);
      // Worked out before end is replaced below, since npos is what marks the last line. Stepping
      // past the LF is what moves the loop on over an empty line.
      size_t next = end == std::string_view::npos ? text.size() : end + 1;
      if (end == std::string_view::npos)
        end = text.size();
      std::string_view line = trim_white_space (text.substr (start, end - start));  // also takes the CR of CR LF
      if (!line.empty())
        lines.emplace_back (line);
      start = next;
    }
  return lines;
}

std::string
batch_output_name (std::string_view output_dir, std::string_view prefix, size_t number)
{
  char digits[32];
  // Pads to at least four digits: 7 gives "0007", while 10000 takes five. Names thus sort in line
  // order up to 9999.
  snprintf (digits, sizeof digits, "%04zu", number);
  return std::string (output_dir) + "/" + std::string (prefix) + "_" + digits + ".wav";
}

// A variant alternative without an overload of its own does not compile here. The overload must be
// declared above this function and return CliResult like the others.
CliResult
run (TtsCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::tts
