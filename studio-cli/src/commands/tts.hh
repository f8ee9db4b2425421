// tolvane-cli tts: speech synthesis requests, and batch synthesis of a file of
// lines into numbered audio files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "group.hh"
#include "output.hh"

namespace commands::tts {

enum class TtsEngine { Fast, Standard, Multilingual };
enum class TtsQuality { Fast, Standard, Multilingual };

// The texts the application knows them by.
std::string_view engine_wire_name (TtsEngine engine);
std::string_view quality_wire_name (TtsQuality quality);

struct TtsCommands
{
  struct Generate
  {
    std::string                text;
    std::string                voice;
    std::string                output;
    float                      speed = 1.0f;
    TtsQuality                 quality = TtsQuality::Standard;
    std::optional<TtsEngine>   engine;
    std::optional<std::string> language;
    std::optional<std::string> instruct;
  };
  struct BatchFile
  {
    std::string                input;
    std::string                output_dir;
    std::string                voice;
    float                      speed = 1.0f;
    std::string                prefix;
    std::optional<std::string> language;
    bool                       skip_existing = false;
  };
  struct GenerateVoiceDesign
  {
    std::string text;
    std::string voice_design;
    std::string output;
    float       speed = 1.0f;
    std::string language;
  };
  struct Preview
  {
    std::string voice;
    std::string text;
  };
  struct Silence
  {
    uint64_t                   duration = 0;
    std::optional<std::string> output;
  };
  struct Cancel {};
  struct Status {};

  std::variant<Generate, BatchFile, GenerateVoiceDesign, Preview, Silence, Cancel, Status> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<TtsCommands> subcommands();
};

CliResult run (TtsCommands command, const OutputFormat& format);

// The kept lines of a batch input: every line trimmed of Unicode white space,
// empty ones dropped.
std::vector<std::string> batch_lines (std::string_view text);

// "{dir}/{prefix}_{number:04}.wav", joined as text.
std::string batch_output_name (std::string_view output_dir, std::string_view prefix, size_t number);

}  // namespace commands::tts
