/*
 * Shows, changes and resets the mastering configuration that the application holds. The LEAVES
 * table drives both writers: reset_config fills each member with its reset value, and merge_config
 * picks for each member the given option, the fetched value or the reset value, in that order. A
 * change is therefore a fetch, a merge and a save of the whole configuration, while a reset saves
 * without fetching. Showing it goes through config_view for human output, which has fallbacks of
 * its own and does not read the table.
 */
#include "commands/mastering.hh"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "request.hh"
#include "text.hh"

namespace commands::mastering {

namespace {

using Set = MasteringCommands::Set;

// Takes a value instead of being a bare flag, so that "not given" can be told from "false". With
// "--eq false" the equalizer is switched off; without --eq its fetched state is kept.
cli::Option
boolean_option (const char *long_name, const char *value_name, const char *help)
{
  return cli::choice (0, long_name, value_name, help, { { "true", {}, "" }, { "false", {}, "" } });
}

// Comparing with "true" alone is enough, because boolean_option offers just the two choices. An
// option that was not given yields an empty result, not false.
std::optional<bool>
read_boolean (const cli::Matches& matches, const char *id)
{
  if (auto text = matches.text (id))
    return *text == "true";
  return std::nullopt;
}

}  // namespace

Subcommands<MasteringCommands>
MasteringCommands::subcommands()
{
  return {
    { cli::Command ("get", "Get current mastering configuration"), Get {} },
    { cli::Command ("set", "Update mastering configuration")
        .option (boolean_option ("enabled", "ENABLED", "Enable/disable mastering (true/false)"))
        .option (cli::f32 (0, "target-lufs", "TARGET_LUFS",
                           "Target LUFS loudness (e.g., -16.0 for podcasts, -19.0 for audiobooks, -23.0 for ACX)"))
        .option (cli::f32 (0, "peak-ceiling", "PEAK_CEILING", "True peak ceiling in dB (e.g., -1.0 to prevent clipping)"))
        .option (boolean_option ("de-esser", "DE_ESSER", "Enable de-esser"))
        .option (cli::f32 (0, "de-esser-freq", "DE_ESSER_FREQ", "De-esser frequency (Hz, typically 6000-8000)"))
        .option (cli::f32 (0, "de-esser-threshold", "DE_ESSER_THRESHOLD", "De-esser threshold (dB)"))
        .option (boolean_option ("eq", "EQ", "Enable EQ"))
        .option (boolean_option ("limiter", "LIMITER", "Enable limiter"))
        .option (cli::f32 (0, "limiter-threshold", "LIMITER_THRESHOLD", "Limiter threshold (dB)")),
      [] (const cli::Matches& m) {
        // Each read fills a field only when its option was given, so merge_config can tell an
        // omitted option from a chosen value. After "--eq false" alone, eq holds false and the
        // other eight fields are empty.
        Set options;
        options.enabled = read_boolean (m, "enabled");
        options.target_lufs = m.f32 ("target_lufs");
        options.peak_ceiling = m.f32 ("peak_ceiling");
        options.de_esser = read_boolean (m, "de_esser");
        options.de_esser_freq = m.f32 ("de_esser_freq");
        options.de_esser_threshold = m.f32 ("de_esser_threshold");
        options.eq = read_boolean (m, "eq");
        options.limiter = read_boolean (m, "limiter");
        options.limiter_threshold = m.f32 ("limiter_threshold");
        return options;
      } },
    { cli::Command ("reset", "Reset mastering configuration to defaults"), Reset {} },
  };
}

namespace {

// One leaf member of the configuration: where it lives, its reset value (which
// is also its fallback when set finds it missing), and the option of set that
// changes it, if any.
struct Leaf
{
  const char          *object;  // "" for the top level
  const char          *key;
  bool                 boolean;
  double               reset;   // booleans: 1 or 0
  // Pointers to members of Set, which let one loop read the right option for each leaf. A boolean
  // leaf may use flag_option and a numeric leaf number_option; both stay null where set has no
  // option for the leaf.
  std::optional<bool>  Set::*flag_option = nullptr;
  std::optional<float> Set::*number_option = nullptr;
};

// These are the members that reset and set write, so a fetched member without a row here is not
// carried into the saved configuration. Object and key identify a leaf together, since "enabled"
// occurs in four places. Numeric rows with an option pass nullptr first to step over flag_option.
const Leaf LEAVES[] = {
  { "", "enabled", true, 1, &Set::enabled },
  { "", "target_lufs", false, -19.0, nullptr, &Set::target_lufs },
  { "", "true_peak_ceiling_db", false, -1.0, nullptr, &Set::peak_ceiling },
  { "de_esser", "enabled", true, 1, &Set::de_esser },
  { "de_esser", "frequency_hz", false, 7000.0, nullptr, &Set::de_esser_freq },
  { "de_esser", "bandwidth_octaves", false, 1.5 },
  { "de_esser", "threshold_db", false, -20.0, nullptr, &Set::de_esser_threshold },
  { "de_esser", "reduction_ratio", false, 0.6 },
  { "eq", "enabled", true, 0, &Set::eq },
  { "eq", "tilt_db_per_octave", false, 0.0 },
  { "eq", "high_shelf_db", false, 0.0 },
  { "eq", "high_shelf_freq_hz", false, 10000.0 },
  { "eq", "low_shelf_db", false, 0.0 },
  { "eq", "low_shelf_freq_hz", false, 100.0 },
  { "limiter", "enabled", true, 1, &Set::limiter },
  { "limiter", "threshold_db", false, -1.0, nullptr, &Set::limiter_threshold },
  { "limiter", "attack_ms", false, 0.5 },
  { "limiter", "release_ms", false, 50.0 },
};

// The object that holds a leaf of a fetched configuration; nothing when it is
// missing.
const json::Value *
leaf_parent (const json::Value& config, const char *object)
{
  // The test reads the first character, so object must point to a string, even if an empty one,
  // and must not be null.
  return *object ? json::find_member (config, object) : &config;
}

// A missing object and a missing key give the same empty result, so a caller needs one fallback
// for both cases.
std::optional<double>
leaf_number (const json::Value& config, const char *object, const char *key)
{
  const json::Value *parent = leaf_parent (config, object);
  return parent ? json::find_number (*parent, key) : std::nullopt;
}

std::optional<bool>
leaf_bool (const json::Value& config, const char *object, const char *key)
{
  const json::Value *parent = leaf_parent (config, object);
  return parent ? json::find_bool (*parent, key) : std::nullopt;
}

// The nearest single-precision value; beyond the float range it is an infinity
// (a plain conversion would be undefined there).
float
narrow (double value)
{
  // The largest float is 0x1.fffffep127 and the next step would be 2 to the power 128; the
  // constant below is the midpoint between them. Values above max but under the midpoint round
  // back to max, as 3.4028235e38 does, while 1e39 becomes infinity. The cast at the end is then
  // reached only by values within the float range.
  constexpr double max = std::numeric_limits<float>::max();
  constexpr double halfway_to_overflow = 0x1.ffffffp127;  // ties round to even, which is the infinity
  if (std::isnan (value))
    return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs (value) >= halfway_to_overflow)
    return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (std::fabs (value) > max)
    return value < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return float (value);
}

// JSON has no infinity or NaN, so those become null. Widening a float to double is exact and keeps
// the single-precision value: 0.6 comes out as about 0.6000000238.
json::Value
float_json (float value)
{
  if (!std::isfinite (value))
    return nullptr;
  return double (value);
}

// The fraction dropped, saturated to the 32-bit range (6999.9 gives 6999).
int32_t
whole_number (double value)
{
  // NaN has to be caught first: both range comparisons are false for it, and the cast at the end
  // would be undefined.
  if (std::isnan (value))
    return 0;
  if (value >= 2147483647.0)
    return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0)
    return std::numeric_limits<int32_t>::min();
  return int32_t (value);
}

std::string
on_off (bool on)
{
  return on ? paint ("On", Color::Green) : paint ("Off", Emphasis::Dimmed);
}

// Builds the whole text before anything is written. A section whose object is missing from the
// configuration is left out, and the settings of the de-esser and the limiter appear only while
// they are on. The fallbacks here affect the display alone; nothing is saved from them.
std::string
config_view (const json::Value& config)
{
  auto number = [&] (const char *object, const char *key, double fallback) {
    return leaf_number (config, object, key).value_or (fallback);
  };

  std::string out = paint ("Mastering Configuration", Color::BrightBlue, Emphasis::Bold) + "\n" + rule (50) + "\n";
  bool enabled = leaf_bool (config, "", "enabled").value_or (false);
  out += "Enabled: " + (enabled ? paint ("Yes", Color::Green) : paint ("No", Color::Red)) + "\n";
  out += "Target LUFS: " + paint (format_fixed (number ("", "target_lufs", -19), 1), Color::Cyan) + "\n";
  out += "Peak Ceiling: " + paint (format_fixed (number ("", "true_peak_ceiling_db", -1), 1), Color::Cyan) + " dB\n";

  if (json::find_member (config, "de_esser"))
    {
      bool on = leaf_bool (config, "de_esser", "enabled").value_or (false);
      out += "\nDe-Esser: " + on_off (on) + "\n";
      if (on)
        {
          out += "  Frequency: " + std::to_string (whole_number (number ("de_esser", "frequency_hz", 7000))) + " Hz\n";
          out += "  Threshold: " + plain_number (number ("de_esser", "threshold_db", -20)) + " dB\n";
        }
    }
  if (json::find_member (config, "eq"))
    out += "\nEQ: " + on_off (leaf_bool (config, "eq", "enabled").value_or (false)) + "\n";
  if (json::find_member (config, "limiter"))
    {
      // the limiter counts as on unless it is switched off explicitly
      bool on = leaf_bool (config, "limiter", "enabled").value_or (true);
      out += "\nLimiter: " + on_off (on) + "\n";
      if (on)
        {
          out += "  Threshold: " + plain_number (number ("limiter", "threshold_db", -1)) + " dB\n";
          out += "  Attack: " + plain_number (number ("limiter", "attack_ms", 0.5)) + " ms\n";
          out += "  Release: " + plain_number (number ("limiter", "release_ms", 50)) + " ms\n";
        }
    }
  return out;
}

CliResult
run (const MasteringCommands::Get&, const OutputFormat& format)
{
  auto result = call_app ("mastering.get_config", json::Value::object());
  if (!result)
    return result.error();
  if (format == OutputFormat::Human)
    write_out (config_view (*result));
  else
    print_value (format, *result);
  return {};
}

// Saves a complete configuration, not a patch. The fetch must come first, because merge_config
// takes the settings the user did not mention from it; if it fails, nothing is saved.
CliResult
run (const Set& options, const OutputFormat& format)
{
  auto fetched = call_app ("mastering.get_config", json::Value::object());
  if (!fetched)
    return fetched.error();
  auto result = call_app ("mastering.save_config", merge_config (options, *fetched));
  if (!result)
    return result.error();

  // Read from the reply to the save, so the message shows the target the application returned, or
  // -19 if it returned none.
  double target = json::find_number (*result, "target_lufs").value_or (-19);
  print_outcome (format, *result, "Mastering config saved (target: " + plain_number (target) + " LUFS)");
  return {};
}

CliResult
run (const MasteringCommands::Reset&, const OutputFormat& format)
{
  return call_and_report (format, "mastering.save_config", reset_config(), "Mastering config reset to defaults");
}

}  // namespace

// Booleans are stored in the table as 1 or 0 and turned into real JSON booleans here. Numbers keep
// double precision, unlike those from merge_config, so the reduction ratio is written as 0.6.
json::Value
reset_config()
{
  json::Value config = json::Value::object();
  for (const Leaf& leaf : LEAVES)
    {
      json::Value& target = *leaf.object ? config[leaf.object] : config;
      if (leaf.boolean)
        target[leaf.key] = leaf.reset != 0;
      else
        target[leaf.key] = leaf.reset;
    }
  return config;
}

json::Value
merge_config (const Set& options, const json::Value& fetched)
{
  json::Value config = json::Value::object();
  for (const Leaf& leaf : LEAVES)
    {
      // Leaves with the same object name land in the same nested object, and an empty name writes
      // to the top level. The reference is taken anew for each leaf and not kept while later
      // objects are added.
      json::Value& target = *leaf.object ? config[leaf.object] : config;
      if (leaf.boolean)
        {
          // The null test on the member pointer must come before it is applied to options. An
          // explicit false counts as a value, so it wins over a fetched true.
          std::optional<bool> value = leaf.flag_option ? options.*leaf.flag_option : std::nullopt;
          if (!value)
            value = leaf_bool (fetched, leaf.object, leaf.key);
          target[leaf.key] = value.value_or (leaf.reset != 0);
        }
      else
        {
          // Starts from the reset value and lets the option, or failing that the fetched number,
          // replace it. With "--target-lufs -16" and a fetched limiter threshold of -2, the result
          // holds -16 and -2, and a missing attack_ms becomes 0.5. The fetched number is narrowed
          // too, so all numbers leave in single precision.
          float value = narrow (leaf.reset);
          if (leaf.number_option && options.*leaf.number_option)
            value = *(options.*leaf.number_option);
          else if (auto number = leaf_number (fetched, leaf.object, leaf.key))
            value = narrow (*number);
          target[leaf.key] = float_json (value);
        }
    }
  return config;
}

// Each alternative of the variant needs its own overload above, or the visit does not compile.
CliResult
run (MasteringCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::mastering
