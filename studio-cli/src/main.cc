// Entry of tolvane-cli: the command tree, the global output format, dispatch
// to the command groups, and the exit status.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli.hh"
#include "cli_parser.hh"
#include "errors.hh"
#include "group.hh"
#include "json.hh"
#include "output.hh"

#include "commands/calendar.hh"
#include "commands/export.hh"
#include "commands/mastering.hh"
#include "commands/model.hh"
#include "commands/platform.hh"
#include "commands/project.hh"
#include "commands/pronunciation.hh"
#include "commands/rss.hh"
#include "commands/script.hh"
#include "commands/settings.hh"
#include "commands/speaker.hh"
#include "commands/status.hh"
#include "commands/timeline.hh"
#include "commands/tts.hh"
#include "commands/voice.hh"

namespace {

struct Group
{
  const char *name;
  const char *about;
  void      (*define) (cli::Command& group);
  CliResult (*dispatch) (const cli::Matches& matches, const OutputFormat& format);
};

using commands::calendar::CalendarCommands;
using commands::export_::ExportCommands;
using commands::mastering::MasteringCommands;
using commands::model::ModelCommands;
using commands::platform::PlatformCommands;
using commands::project::ProjectCommands;
using commands::pronunciation::PronunciationCommands;
using commands::rss::RssCommands;
using commands::script::ScriptCommands;
using commands::settings::SettingsCommands;
using commands::speaker::SpeakerCommands;
using commands::timeline::TimelineCommands;
using commands::tts::TtsCommands;
using commands::voice::VoiceCommands;

// The order of the help listing. Every group but status has subcommands,
// listed by its Commands type (group.hh).
const Group GROUPS[] = {
  { "status", "Check if Tolvane is running and get status information", commands::status::define, commands::status::dispatch },
  { "tts", "Text-to-speech generation commands", define_group<TtsCommands>, dispatch_group<TtsCommands> },
  { "voice", "Voice management commands", define_group<VoiceCommands>, dispatch_group<VoiceCommands> },
  { "project", "Project management commands", define_group<ProjectCommands>, dispatch_group<ProjectCommands> },
  { "script", "Script management commands", define_group<ScriptCommands>, dispatch_group<ScriptCommands> },
  { "speaker", "Speaker management commands", define_group<SpeakerCommands>, dispatch_group<SpeakerCommands> },
  { "export", "Audio export commands", define_group<ExportCommands>, dispatch_group<ExportCommands> },
  { "mastering", "Audio mastering configuration", define_group<MasteringCommands>, dispatch_group<MasteringCommands> },
  { "pronunciation", "Pronunciation dictionary commands", define_group<PronunciationCommands>,
    dispatch_group<PronunciationCommands> },
  { "calendar", "Content calendar commands", define_group<CalendarCommands>, dispatch_group<CalendarCommands> },
  { "platform", "Platform connection management", define_group<PlatformCommands>, dispatch_group<PlatformCommands> },
  { "rss", "RSS feed generation", define_group<RssCommands>, dispatch_group<RssCommands> },
  { "model", "TTS model management", define_group<ModelCommands>, dispatch_group<ModelCommands> },
  { "timeline", "Timeline management (multi-track audio arrangements)", define_group<TimelineCommands>,
    dispatch_group<TimelineCommands> },
  { "settings", "Application settings", define_group<SettingsCommands>, dispatch_group<SettingsCommands> },
};

const char LONG_ABOUT[] =
  "\n"
  "Tolvane CLI allows you to control the Tolvane desktop application from the command line.\n"
  "This enables automation, scripting, and integration with AI coding agents.\n"
  "\n"
  "PREREQUISITES:\n"
  "  - Tolvane app must be running\n"
  "\n"
  "EXAMPLES:\n"
  "  tolvane-cli status                                           Check if Tolvane is running\n"
  "  tolvane-cli tts generate -t 'Hello' -o hello.wav             Generate speech\n"
  "  tolvane-cli voice list --source library                      List all 63 library voices\n"
  "  tolvane-cli model switch --engine multilingual                Switch to 23-language engine\n"
  "  tolvane-cli project create --name 'My Podcast'               Create a new project\n";

cli::Command
build_cli()
{
  cli::Command top ("tolvane-cli", "Command-line interface for Tolvane voice AI studio");
  top.long_about (LONG_ABOUT).version ("1.5.1");
  top.global_option (cli::text ('f', "format", "FORMAT", "Output format: human, json, or quiet")
                       .default_value ("human")
                       .validator ([] (const std::string& text) -> std::optional<std::string> {
                         auto format = OutputFormat::from_str (text);
                         if (!format)
                           return format.error();
                         return std::nullopt;
                       }));
  for (const auto& group : GROUPS)
    {
      cli::Command command (group.name, group.about);
      group.define (command);
      top.subcommand (std::move (command));
    }
  return top;
}

// The format of the run, for the errors that end it outside a command.
OutputFormat chosen = OutputFormat::Human;

int
run (int argc, char **argv)
{
  std::vector<std::string> args (argv + 1, argv + argc);
  cli::Command       top = build_cli();
  cli::ParseOutcome  outcome = cli::parse (top, args);
  write_out (outcome.out);
  write_err (outcome.err);
  if (outcome.action != cli::ParseOutcome::Action::Run)
    return outcome.status;

  auto format = OutputFormat::from_str (outcome.globals["format"]);  // checked by the parser
  chosen = format ? *format : OutputFormat (OutputFormat::Human);

  std::optional<cli::Matches> group = outcome.matches->subcommand();
  for (const auto& entry : GROUPS)
    {
      if (!group || group->name() != entry.name)
        continue;
      CliResult result = entry.dispatch (*group, chosen);
      if (!result)
        {
          print_error (chosen, result.error());
          return result.error().code;
        }
      return 0;
    }
  // the parser accepts no other top-level command
  print_error (chosen, CliError { "unknown command", exit_status::USAGE });
  return exit_status::USAGE;
}

// An error outside the command: in json form the error object, else the
// human line, also in quiet form, where nothing else would tell a caller what
// went wrong with the output itself.
void
report (const CliError& error)
{
  print_error (chosen == OutputFormat::Json ? chosen : OutputFormat (OutputFormat::Human), error);
}

// A standard stream that was closed when the program started must stay
// unusable: otherwise the socket would take its number and output would go to
// the application. A descriptor open for reading only fails every write.
void
hold_closed_standard_streams()
{
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
    {
      if (fcntl (fd, F_GETFD) != -1 || errno != EBADF)
        continue;
      int held = open ("/dev/null", O_RDONLY);
      if (held < 0)
        held = open ("/", O_RDONLY | O_DIRECTORY);
      if (held >= 0 && held != fd)
        {
          dup2 (held, fd);
          close (held);
        }
    }
}

}  // namespace

int
main (int argc, char **argv)
{
  hold_closed_standard_streams();
  // a reader that has gone away is a failed write, reported like any other
  signal (SIGPIPE, SIG_IGN);

  int status;
  try
    {
      status = run (argc, argv);
    }
  catch (const std::bad_alloc&)
    {
      // everything the run held is freed by now but the value retired last,
      // which goes too, so that the report has room
      json::release_retired();
      try
        {
          report (CliError { "Out of memory", exit_status::FAILURE });
        }
      catch (const std::bad_alloc&)
        {
          static const char line[] = "Error: Out of memory\n";
          (void) !write (STDERR_FILENO, line, sizeof line - 1);
        }
      return exit_status::FAILURE;
    }

  // output that could not be written fails a run that would have succeeded;
  // a failed run has said why already
  if (auto failure = output_failure(); failure && status == 0)
    {
      report (write_failure (*failure));
      return exit_status::FAILURE;
    }
  return status;
}
