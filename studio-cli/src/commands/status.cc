/*
 * Asks the application for its status and prints it in the chosen format. The command has no
 * options, so define() adds nothing and dispatch() goes straight to run(), where a failed call
 * becomes the command's error.
 */
#include "commands/status.hh"

#include "request.hh"

namespace commands::status {

void
define (cli::Command&)
{
  // status takes no options of its own
}

CliResult
dispatch (const cli::Matches&, const OutputFormat& format)
{
  return run (format);
}

// Several identifiers share one name. One that is not listed comes back unchanged, and run()
// relies on this when it compares the result with "not_initialized" to choose yellow.
std::string
engine_display_name (std::string_view engine)
{
  if (engine == "pocket" || engine == "pocket_tts")
    return "fast";
  if (engine == "chatterbox" || engine == "chatterbox-tts" || engine == "chatterbox_turbo")
    return "standard";
  if (engine == "chatterbox_multilingual")
    return "multilingual";
  return std::string (engine);
}

CliResult
run (const OutputFormat& format)
{
  auto result = call_app ("status", json::Value::object());
  if (!result)
    return result.error();

  if (format == OutputFormat::Json)
    {
      print_json (*result);
      return {};
    }
  // Quiet output is empty: the returned result alone tells whether the call succeeded.
  if (format == OutputFormat::Quiet)
    return {};

  std::string status = json::member_string (*result, "status", "unknown");
  std::string version = json::member_string (*result, "version", "?");
  std::string engine = engine_display_name (json::member_string (*result, "tts_engine", "not_initialized"));

  print_heading (format, "Tolvane Status", 40);
  auto line = [] (std::string_view label, const std::string& value) {
    write_out ("  " + paint (label, Color::BrightBlack) + " " + value + "\n");
  };
  line ("Status:", paint (status, Color::Green));
  line ("Version:", version);
  line ("TTS Engine:", paint (engine, engine == "not_initialized" ? Color::Yellow : Color::Green));
  return {};
}

}  // namespace commands::status
