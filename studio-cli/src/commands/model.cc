/*
 * Lists the speech engines, reports their status, starts model downloads and switches the active
 * engine, all through requests to the application. What the user types first passes through the
 * normalize functions, which map aliases to the identifiers sent in requests or return an error
 * text that becomes an invalid-arguments error. In the other direction, friendly_engine_name turns
 * identifiers from replies into display names. EngineState reads the availability members shared
 * by the list and status replies, so both views apply the same defaults.
 */
#include "commands/model.hh"

#include "request.hh"
#include "text.hh"

namespace commands::model {

Subcommands<ModelCommands>
ModelCommands::subcommands()
{
  // Engine, provider and quantization are stored as typed; the run overloads check them later,
  // which is how aliases missing from the help text still work. The dereferences are backed by
  // required() or by a default value.
  return {
    { cli::Command ("list", "List available engines and their status"), List {} },
    { cli::Command ("status", "Get current engine status"), Status {} },
    { cli::Command ("download", "Download a model (only needed for standard/multilingual)")
        .option (cli::text ('m', "model", "MODEL", "Model to download: standard or multilingual").required()),
      [] (const cli::Matches& m) { return Download { *m.text ("model") }; } },
    { cli::Command ("switch", "Switch to a different engine")
        .option (cli::text ('e', "engine", "ENGINE", "Engine to switch to: fast, standard, or multilingual").required())
        .option (cli::text (0, "provider", "PROVIDER", "Execution provider: auto, coreml, directml, cpu, or cuda")
                   .default_value ("auto"))
        .option (cli::text (0, "quant", "QUANT", "Quantization profile: auto, fp16, or fp32").default_value ("auto")),
      [] (const cli::Matches& m) { return Switch { *m.text ("engine"), *m.text ("provider"), *m.text ("quant") }; } },
  };
}

namespace {

using NameResult = Expected<std::string_view, ErrorText>;

// The model members of a model.list or model.status result; anything missing
// or mistyped takes its default.
struct EngineState
{
  // These initial values match the fallbacks in the constructor: a reply that says nothing about
  // an engine reads as not ready, not downloaded and none active.
  bool        pocket_ready = false;
  bool        standard_downloaded = false;
  bool        multilingual_downloaded = false;
  std::string active_engine = "none";

  explicit EngineState (const json::Value& result)
  {
    pocket_ready = json::member_bool (result, "pocket_ready", false);
    standard_downloaded = json::member_bool (result, "standard_downloaded", false);
    // older applications report the multilingual model as "premium"
    multilingual_downloaded = json::member_bool (result, "multilingual_downloaded",
                                                 json::member_bool (result, "premium_downloaded", false));
    active_engine = json::member_string (result, "active_engine", "none");
  }
};

// Goes through the display name, so different identifiers of one engine print alike: "0.6b" and
// "turbo" both give "expressive".
std::string
lower_display_name (std::string_view engine)
{
  return to_lower (friendly_engine_name (engine));
}

// The quiet form of list and switch: the active engine's name in lower case.
std::string
active_engine_line (const json::Value& result)
{
  // A reply without an active engine prints "unknown", because friendly_engine_name does not know
  // that word and answers "Unknown".
  return lower_display_name (json::member_string (result, "active_engine", "unknown"));
}

// "  Label" and the member's text, only when the member is a string.
void
print_member_line (const json::Value& result, std::string_view label, std::string_view key)
{
  if (auto text = json::find_string (result, key))
    print_line (std::string (label) + *text);
}

CliResult
run (const ModelCommands::List&, const OutputFormat& format)
{
  auto result = call_app ("model.list", json::Value::object());
  if (!result)
    return result.error();

  // The JSON form passes the reply on whole and the quiet form is a single line, so the heading,
  // the table and the usage hints are kept to the human form.
  switch (format)
    {
    case OutputFormat::Json:
      print_json (*result);
      break;
    case OutputFormat::Quiet:
      print_line (active_engine_line (*result));
      break;
    case OutputFormat::Human:
      print_heading (format, "TTS Engines", 70);
      print_table (format, engine_rows (*result), *result);
      print_line ("");
      print_line (paint ("Usage:", Emphasis::Dimmed));
      for (const char *rest : { " model switch --engine fast      # English only, fastest",
                                " model switch --engine expressive  # Expressive English quality",
                                " model switch --engine multilingual  # 23-language model",
                                " model switch --engine expressive --quant fp16  # Half precision" })
        print_line ("  " + paint ("tolvane-cli", Emphasis::Dimmed) + rest);
      break;
    }
  return {};
}

CliResult
run (const ModelCommands::Status&, const OutputFormat& format)
{
  auto result = call_app ("model.status", json::Value::object());
  if (!result)
    return result.error();

  const json::Value& value = *result;
  // A missing member counts as not initialized. The quiet form depends on this value alone.
  bool initialized = json::member_bool (value, "initialized", false);
  switch (format)
    {
    case OutputFormat::Json:
      print_json (value);
      return {};
    case OutputFormat::Quiet:
      print_line (initialized ? "ready" : "not_ready");
      return {};
    case OutputFormat::Human:
      break;
    }

  // Only the human form gets here, since the other two have returned from the switch.
  EngineState state (value);
  print_heading (format, "Engine Status", 40);
  // Both conditions are needed: a missing active_engine reads as "none", and then there is no
  // engine to name. The availability list further down is printed in either case.
  if (initialized && state.active_engine != "none")
    {
      print_line ("  Status:  " + paint ("Ready", Color::Green, Emphasis::Bold));
      print_line ("  Engine:  " + std::string (friendly_engine_name (state.active_engine)));
      // Variant and backend are left out for the "pocket" engine even if the reply contains them.
      // The other member lines depend only on the reply having a text for them.
      if (state.active_engine != "pocket")
        {
          print_member_line (value, "  Variant: ", "variant");
          print_member_line (value, "  Backend: ", "backend");
        }
      print_member_line (value, "  Family:  ", "engine_family");
      print_member_line (value, "  Provider: ", "execution_provider");
      print_member_line (value, "  Quant:   ", "quant_profile");
      // Three outcomes are possible: "active", "off", or no line at all when the reply does not
      // mention a fallback.
      if (auto fallback = json::find_bool (value, "fallback_active"))
        print_line ("  Fallback: " + (*fallback ? paint ("active", Color::Yellow) : paint ("off", Color::Green)));
    }
  else
    print_line ("  Status:  " + paint ("Not initialized", Color::Yellow));

  print_line ("");
  print_line (paint ("Engine Availability", Color::BrightBlue));
  print_line ("  Fast:     " + (state.pocket_ready ? paint ("Ready", Color::Green)
                                                    : paint ("Not initialized", Color::Yellow)));
  print_line ("  Expressive: " + (state.standard_downloaded ? paint ("Downloaded", Color::Green)
                                                             : paint ("Not downloaded", Color::Red)));
  print_line ("  Multilingual: " + (state.multilingual_downloaded ? paint ("Downloaded", Color::Green)
                                                                   : paint ("Not downloaded", Color::Red)));
  return {};
}

// The name is resolved before anything is printed or requested, so a mistyped model gives just the
// error.
CliResult
run (const ModelCommands::Download& cmd, const OutputFormat& format)
{
  auto engine = normalize_engine_name (cmd.model);
  if (!engine)
    return CliError::invalid_args (engine.error().message);
  // Compares the normalized name, so "fast", "Pocket" and other spellings of this engine are all
  // turned away here without a request.
  if (*engine == "pocket")
    return CliError::invalid_args ("Fast engine is bundled with the app - no download needed. "
                                   "Use 'model switch --engine fast' to activate it.");

  std::string display (friendly_engine_name (*engine));
  // Printed before the request, because the call may take a while. The JSON and quiet forms skip
  // it so that their output holds only the result.
  if (format == OutputFormat::Human)
    {
      print_line (paint ("\u2192", Color::BrightBlue) + " Downloading " + display + " model...");
      print_line ("  This may take several minutes depending on your connection.");
    }

  // The request carries the normalized identifier, not the user's word: "standard" is sent as
  // "0.6b" and "premium" as "1.7b".
  auto result = call_app ("model.download", { { "model_size", std::string (*engine) } });
  if (!result)
    return result.error();

  // A reply without already_downloaded is reported as a download that has started, not one that
  // has finished. The quiet form is "ok" in both cases.
  print_outcome (format, *result,
                 json::member_bool (*result, "already_downloaded", false)
                   ? display + " model is already downloaded"
                   : display + " model download started. Check Tolvane app for progress.",
                 "ok");
  return {};
}

// All three names are checked before the first line of output, in the order engine, provider,
// quantization. The first bad one ends the command, so a switch is requested only with a complete
// set of accepted values.
CliResult
run (const ModelCommands::Switch& cmd, const OutputFormat& format)
{
  auto engine = normalize_engine_name (cmd.engine);
  if (!engine)
    return CliError::invalid_args (engine.error().message);
  auto provider = normalize_provider_name (cmd.provider);
  if (!provider)
    return CliError::invalid_args (provider.error().message);
  auto quant = normalize_quant_profile (cmd.quant);
  if (!quant)
    return CliError::invalid_args (quant.error().message);

  if (format == OutputFormat::Human)
    {
      print_line (paint ("\u2192", Color::BrightBlue) + " Switching to " + std::string (friendly_engine_name (*engine))
                  + " engine...");
      print_line ("  Provider: " + std::string (*provider) + ", Quant: " + std::string (*quant));
    }

  json::Value params = { { "engine", std::string (*engine) }, { "provider", std::string (*provider) },
                         { "quant", std::string (*quant) } };
  auto result = call_app ("model.switch", std::move (params));
  if (!result)
    return result.error();

  // The message names the engine the reply calls active and falls back on the requested one. The
  // quiet line has no such fallback and prints "unknown" when the member is missing.
  std::string active = json::member_string (*result, "active_engine", *engine);
  print_outcome (format, *result, "Switched to " + std::string (friendly_engine_name (active)) + " engine",
                 active_engine_line (*result));
  // These come from the reply and may differ from the values announced before the request, for
  // instance when "auto" was asked for and the application reports a concrete provider.
  if (format == OutputFormat::Human)
    {
      print_member_line (*result, "  Provider: ", "execution_provider");
      print_member_line (*result, "  Quant: ", "quant_profile");
    }
  return {};
}

}  // namespace

// Matches without regard to case and returns one of three identifiers: "Expressive" gives "0.6b"
// and "Premium" gives "1.7b". The views returned refer to string literals, so they outlive the
// call; a view of the local lower-case copy would not.
NameResult
normalize_engine_name (std::string_view name)
{
  std::string lower = to_lower (name);
  if (lower == "fast" || lower == "pocket")
    return std::string_view ("pocket");
  if (lower == "standard" || lower == "expressive" || lower == "0.6b")
    return std::string_view ("0.6b");
  if (lower == "multilingual" || lower == "premium" || lower == "1.7b")
    return std::string_view ("1.7b");
  return ErrorText { "Invalid engine: '" + std::string (name) + "'. Use 'fast', 'expressive', or 'multilingual'" };
}

// Returns the entry from the list and not the lowered text, for the same lifetime reason as in
// normalize_engine_name: "CUDA" yields the literal "cuda". The error repeats the name as typed.
NameResult
normalize_provider_name (std::string_view name)
{
  std::string lower = to_lower (name);
  for (std::string_view provider : { "auto", "coreml", "directml", "cpu", "cuda" })
    if (lower == provider)
      return provider;
  return ErrorText { "Invalid provider: '" + std::string (name) + "'. Use auto|coreml|directml|cpu|cuda" };
}

NameResult
normalize_quant_profile (std::string_view name)
{
  std::string lower = to_lower (name);
  for (std::string_view profile : { "auto", "fp16", "fp32" })
    if (lower == profile)
      return profile;
  // Names of dropped profiles are recognized only to give a more helpful error; they are refused
  // like any unknown name.
  if (lower == "q4" || lower == "q4f16" || lower == "quantized")
    return ErrorText { "Quant profile '" + std::string (name) + "' is no longer supported. Use auto|fp16|fp32." };
  return ErrorText { "Invalid quant profile: '" + std::string (name) + "'. Use auto|fp16|fp32" };
}

// Compares exact lower-case identifiers, unlike normalize_engine_name, and accepts more of them,
// such as "turbo" and "chatterbox_multilingual". It has no failure result: an unlisted name gives
// "Unknown". The text returned is a literal, so callers may keep the view.
std::string_view
friendly_engine_name (std::string_view engine)
{
  if (engine == "pocket")
    return "Fast";
  if (engine == "0.6b" || engine == "standard" || engine == "expressive" || engine == "turbo" || engine == "chatterbox_turbo")
    return "Expressive";
  if (engine == "1.7b" || engine == "premium" || engine == "multilingual" || engine == "chatterbox_multilingual")
    return "Multilingual";
  return "Unknown";
}

// Gives the same three rows in the same order whatever the reply holds; only the availability and
// the active mark depend on it. Names, languages and sizes are fixed here, so a new engine needs a
// row as well as its aliases in the name functions.
std::vector<EngineRow>
engine_rows (const json::Value& result)
{
  EngineState state (result);
  const std::string& active = state.active_engine;
  auto yes = [] { return paint ("Yes", Color::Green); };
  // An inactive engine gets an empty cell. With "none" or an unlisted identifier as the active
  // engine, no row carries the mark.
  auto dot = [] (bool on) { return on ? paint ("\u25CF", Color::Green) : std::string(); };
  return {
    { "Fast", "English", "Bundled", state.pocket_ready ? yes() : paint ("No", Color::Yellow), dot (active == "pocket") },
    { "Expressive", "English", "~3.3 GB", state.standard_downloaded ? yes() : paint ("No", Color::Red),
      dot (active == "0.6b" || active == "turbo" || active == "chatterbox_turbo" || active == "standard") },
    { "Multilingual", "Multilingual", "~1.6 GB", state.multilingual_downloaded ? yes() : paint ("No", Color::Red),
      dot (active == "1.7b" || active == "premium" || active == "chatterbox_multilingual" || active == "multilingual") },
  };
}

// Each alternative of the variant needs an overload declared above, or the visit does not compile.
CliResult
run (ModelCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::model
