/*
 * Lists, searches, shows, clones and deletes voices by asking the application and printing its
 * answers. subcommands() turns a command line into one alternative of the VoiceCommands variant,
 * and the public run() passes it to the overload for that type. List and Search merge two sources,
 * the library and the built-in voices, into VoiceRow values that own their text, so the JSON
 * answers can be taken apart before the rows are printed. The other overloads make a single
 * request, and Clone checks consent and the audio file before sending it.
 */
#include "commands/voice.hh"

#include <algorithm>

#include "client.hh"
#include "files.hh"
#include "request.hh"
#include "text.hh"

namespace commands::voice {

// Values dereferenced with * rest on required() or a default in the same entry; the rest are
// passed on as optionals or flags. The braces fill the structs by position, so their order has to
// follow the header.
Subcommands<VoiceCommands>
VoiceCommands::subcommands()
{
  return {
    { cli::Command ("list", "List all available voices (library + builtin)")
        .option (cli::text (0, "gender", "GENDER", "Filter by gender (male/female)"))
        .option (cli::text (0, "source", "SOURCE", "Filter by source: library, builtin, or all (default: all)")
                   .default_value ("all"))
        .option (cli::text (0, "engine", "ENGINE", "Filter by supported engine (e.g., fast, standard, multilingual)"))
        .option (cli::text (0, "category", "CATEGORY", "Filter by category slug (e.g., fenmoor_cast)")),
      [] (const cli::Matches& m) {
        return List { m.text ("gender"), *m.text ("source"), m.text ("engine"), m.text ("category") };
      } },
    { cli::Command ("get", "Get details for a specific voice")
        .option (cli::text ('i', "id", "ID",
                            "Voice ID (use full slug like \"fenmoor_cast/ambrel_tosk\" for library voices)")
                   .required()),
      [] (const cli::Matches& m) { return Get { *m.text ("id") }; } },
    { cli::Command ("search", "Search voices by criteria")
        .option (cli::text ('q', "query", "QUERY", "Search query (matches name, description, tags)").required()),
      [] (const cli::Matches& m) { return Search { *m.text ("query") }; } },
    { cli::Command ("clone-list", "List cloned voices"), CloneList {} },
    { cli::Command ("clone", "Clone a voice from reference audio")
        .option (cli::text ('a', "audio", "AUDIO", "Path to reference audio file (WAV, MP3, FLAC, M4A, OGG - 5-60 seconds)")
                   .required())
        .option (cli::text ('n', "name", "NAME", "Name for the cloned voice").required())
        .option (cli::flag (0, "consent-confirmed", "Confirm you have consent from the voice owner (required)"))
        .option (cli::text (0, "notes", "NOTES", "Optional notes about the voice")),
      [] (const cli::Matches& m) {
        // The consent option is a plain flag, so leaving it out still yields a Clone value; run()
        // is what refuses it.
        return Clone { *m.text ("audio"), *m.text ("name"), m.flag ("consent_confirmed"), m.text ("notes") };
      } },
    { cli::Command ("clone-delete", "Delete a cloned voice")
        .option (cli::text ('s', "slug", "SLUG", "Slug (identifier) of the cloned voice to delete").required()),
      [] (const cli::Matches& m) { return CloneDelete { *m.text ("slug") }; } },
  };
}

namespace {

// Built-in voices are those the application marks "builtin", or does not mark at all.
bool
is_builtin (const json::Value& voice)
{
  // Both List and Search apply this to the answer of "voice.list", so a voice marked with another
  // source is not shown from there.
  auto source = json::find_string (voice, "source");
  return !source || *source == "builtin";
}

CliResult
run (const VoiceCommands::List& cmd, const OutputFormat& format)
{
  std::vector<VoiceRow> rows;
  IpcClient             client;

  // One listing failing leaves the other to show (the library may be
  // unavailable while the built-in voices are not). When every request sent
  // failed, an empty listing would pass the failure off as "no voices".
  std::optional<ClientError> first_failure;
  bool                       any_answer = false;
  // The rows of an answer are made as it comes, and the answer is taken apart
  // then: the listing is held once, as rows.
  auto add_rows = [&] (Expected<json::Value, ClientError>&& result, bool builtin_only) {
    // A failure is noted, not returned, so the second request is still made. If both fail, the
    // first error is the one reported.
    if (!result)
      {
        if (!first_failure)
          first_failure = result.error();
        return;
      }
    // Set for an answer of whatever shape: one that is not an array counts as answered and adds no
    // rows.
    any_answer = true;
    if (result->is_array())
      for (const auto& voice : *result)
        if (!builtin_only || is_builtin (voice))
          if (auto row = VoiceRow::from_json (voice, cmd.gender))
            rows.push_back (std::move (*row));
    json::dismantle (*result);
  };

  // "builtin" leaves out this request and "library" the next one; other text, such as the default
  // "all", leaves out neither. Category and engine go along for the application to filter by,
  // while gender is filtered here as the rows are made.
  if (cmd.source != "builtin")
    {
      json::Value params = json::Value::object();
      set_optional (params, "category", cmd.category);
      set_optional (params, "engine", cmd.engine);
      add_rows (client.call ("voice.library.list", std::move (params)), false);
    }
  // A category filter leaves the built-in voices out, even with the source "all".
  if (cmd.source != "library" && !cmd.category)
    add_rows (client.call ("voice.list", json::Value::object()), true);
  // Both tests are needed: with one failure and one answer, the rows that did come are printed and
  // the failure is passed over.
  if (first_failure && !any_answer)
    return CliError::from (*first_failure);

  // Names compare byte by byte, so "Zed" comes before "amy". The sort is stable: for equal names,
  // library rows stay ahead of built-in ones because they were added first.
  std::stable_sort (rows.begin(), rows.end(), [] (const VoiceRow& a, const VoiceRow& b) { return a.name < b.name; });

  if (format == OutputFormat::Human)
    {
      print_heading (format, "Available Voices", 100);
      print_line ("  " + std::to_string (rows.size()) + " voices found. Use the ID column with --voice in tts generate.");
      print_line ("");
    }
  print_rows (format, rows);
  return {};
}

CliResult
run (const VoiceCommands::Search& cmd, const OutputFormat& format)
{
  // each answer is taken apart once its rows are made, as in list
  std::vector<VoiceRow> rows;
  {
    // Unlike in List, a failure of the library request ends the command. The block releases this
    // answer before the built-in voices are requested.
    auto library = call_app ("voice.library.search", { { "query", cmd.query } });
    if (!library)
      return library.error();
    if (library->is_array())
      for (const auto& voice : *library)
        rows.push_back (VoiceRow::from_voice (voice, "library"));
    json::dismantle (*library);
  }

  // a failed built-in listing still leaves the library results to show
  auto builtin = IpcClient().call ("voice.list", json::Value::object());
  if (builtin && builtin->is_array())
    {
      // The application searches the library itself, but the built-in voices come as a full
      // listing and are matched here, without regard to case. An empty query matches each of them.
      std::string query = to_lower (cmd.query);
      for (const auto& voice : *builtin)
        {
          if (!is_builtin (voice))
            continue;
          // The space keeps the end of the name from running into the description: "Ann" with "a
          // calm voice" becomes "ann a calm voice", which "calm" finds and "anna" does not. The
          // full description is searched, not the 40 characters a row keeps.
          std::string haystack = to_lower (json::member_string (voice, "name") + " "
                                           + json::member_string (voice, "description"));
          if (haystack.find (query) == std::string::npos)
            continue;
          VoiceRow row = VoiceRow::from_voice (voice, "builtin");
          row.source = "builtin";
          rows.push_back (std::move (row));
        }
    }
  if (builtin)
    json::dismantle (*builtin);

  print_heading (format, "Search Results for '" + cmd.query + "'", 100);
  print_rows (format, rows);
  return {};
}

CliResult
run (const VoiceCommands::Get& cmd, const OutputFormat& format)
{
  return call_and_show (format, "voice.get", { { "id", cmd.id } }, "Voice Details", 40);
}

CliResult
run (const VoiceCommands::CloneList&, const OutputFormat& format)
{
  // ClonedVoiceRow supplies the conversion from JSON, the column headings and the cells for this
  // listing.
  return call_and_list<ClonedVoiceRow> (format, "voice.clone.list", json::Value::object(), "Cloned Voices", 60);
}

CliResult
run (const VoiceCommands::Clone& cmd, const OutputFormat& format)
{
  // Comes before the file check and the request, so nothing is sent without consent. That is also
  // why the request below can state consent as a constant true.
  if (!cmd.consent_confirmed)
    return CliError::invalid_args ("You must confirm consent with --consent-confirmed flag. "
                                   "This confirms you have permission from the voice owner.");
  if (!path_exists (cmd.audio))
    return CliError::not_found ("Audio file: " + cmd.audio);

  const bool human = format == OutputFormat::Human;
  if (human)
    {
      print_line (paint ("Cloning Voice...", Color::BrightBlue, Emphasis::Bold));
      print_line ("Audio: " + cmd.audio);
      print_line ("Name: " + cmd.name);
    }

  // The request carries the path of the audio file, not its contents. Notes that were not given
  // are sent as null.
  json::Value params = {
    { "audio_path", cmd.audio },
    { "name", cmd.name },
    { "consent_confirmed", true },
    { "notes", value_or_null (cmd.notes) },
  };
  auto result = call_app ("voice.clone.create", std::move (params));
  if (!result)
    return result.error();

  if (!human)
    {
      // Json and quiet output get the answer itself; the lines below are for human readers.
      print_value (format, *result);
      return {};
    }

  print_line ("");
  print_heading (format, "Voice Cloned Successfully!", 40, Color::Green, Emphasis::Bold);
  // The details are looked up one by one, and one that is missing from the answer simply has no
  // line.
  if (auto slug = json::find_string (*result, "slug"))
    print_line ("  Slug: " + paint (*slug, Color::Cyan));
  if (auto name = json::find_string (*result, "name"))
    print_line ("  Name: " + *name);
  if (auto seconds = json::find_number (*result, "audio_duration_secs"))
    print_line ("  Reference audio: " + format_fixed (*seconds, 1) + "s");
  if (const json::Value *engines = json::find_array (*result, "available_engines"))
    {
      std::string names;
      // A flag rather than the position decides on the comma, because elements that are not
      // strings are passed over: "fast", 3, "standard" gives "fast, standard", and a leading 3
      // would leave no stray comma.
      bool        first = true;
      for (const auto& engine : *engines)
        if (engine.is_string())
          {
            names += (first ? "" : ", ") + engine.get<std::string>();
            first = false;
          }
      print_line ("  Available engines: " + names);
    }
  return {};
}

CliResult
run (const VoiceCommands::CloneDelete& cmd, const OutputFormat& format)
{
  const bool human = format == OutputFormat::Human;
  // Printed before the request, so on failure this line is followed by the error instead of the
  // success message.
  if (human)
    print_line (paint ("Deleting cloned voice: " + cmd.slug, Color::Yellow));

  auto result = call_app ("voice.clone.delete", { { "slug", cmd.slug } });
  if (!result)
    return result.error();

  if (human)
    print_line (paint ("Voice deleted successfully!", Color::Green, Emphasis::Bold));
  else
    print_value (format, *result);
  return {};
}

}  // namespace

VoiceRow
VoiceRow::from_voice (const json::Value& voice, std::string_view source_fallback)
{
  // The description is cut to 40 characters in the row itself, so each output made from the row
  // has the short form, to_json() included.
  return { json::member_string (voice, "id"), json::member_string (voice, "name"),
           json::member_string (voice, "gender"), json::member_string (voice, "source", source_fallback),
           truncate_chars (json::member_string (voice, "description"), 40) };
}

std::optional<VoiceRow>
VoiceRow::from_json (const json::Value& voice, const std::optional<std::string>& gender_filter)
{
  // Tested first, so a voice that is filtered out costs no row. Both sides are lowered, which
  // makes "Female" and "female" the same filter.
  if (gender_filter)
    {
      std::string gender = to_lower (json::member_string (voice, "gender"));
      if (gender.find (to_lower (*gender_filter)) == std::string::npos)
        return std::nullopt;
    }
  return from_voice (voice, "builtin");
}

json::Value
VoiceRow::to_json() const
{
  // The keys are the names of the row's fields, so this is the reduced form of a voice and not the
  // object the application sent.
  return json::flat_object (
    { { "id", id }, { "name", name }, { "gender", gender }, { "source", source }, { "description", description } });
}

ClonedVoiceRow
ClonedVoiceRow::from_json (const json::Value& element)
{
  // The column headed "Created" shows "created_at" with no reformatting here.
  return { json::member_string (element, "slug"), json::member_string (element, "name"),
           json::member_string (element, "created_at") };
}

// Adding a subcommand takes a variant alternative, an entry in subcommands() and an overload above
// this function; without the overload the visit does not compile.
CliResult
run (VoiceCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::voice
