/*
 * Turns command line options into settings and keys. The three option group functions ask the
 * ArgParser for one option after another and store the results in Params, using the small value
 * parsers for words such as "raw" or "big". The key functions leave Params alone and return Key
 * objects instead. Checks that depend on several options come after those options have been read,
 * so the order of the blocks matters.
 */
#include "options.hh"
#include "params.hh"
#include "shortcode.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <cstdint>
#include <cstdlib>

// Accepts rf64 for either direction, as it does not know which one it parses for;
// parse_add_options refuses it for input.
Format
parse_format (const std::string& text)
{
  if (text == "raw")
    return Format::RAW;
  if (text == "auto")
    return Format::AUTO;
  if (text == "rf64")
    return Format::RF64;
  if (text == "wav-pipe")
    return Format::WAV_PIPE;

  error ("quiltone: unsupported format '%s'\n", text.c_str());
  exit (1);
}

RawFormat::Endian
parse_endian (const std::string& text)
{
  if (text == "little")
    return RawFormat::Endian::LITTLE;
  if (text == "big")
    return RawFormat::Endian::BIG;

  error ("quiltone: unsupported endianness '%s'\n", text.c_str());
  exit (1);
}

// "float" and "double" share Encoding::FLOAT and differ only in the bit depth, 32 or 64. The
// integer encodings leave the depth as it was.
void
parse_encoding (const std::string& text, RawFormat& format)
{
  if (text == "signed")
    {
      format.set_encoding (Encoding::SIGNED);
    }
  else if (text == "unsigned")
    {
      format.set_encoding (Encoding::UNSIGNED);
    }
  else if (text == "float")
    {
      format.set_encoding (Encoding::FLOAT);
      format.set_bit_depth (32);
    }
  else if (text == "double")
    {
      format.set_encoding (Encoding::FLOAT);
      format.set_bit_depth (64);
    }
  else
    {
      error ("quiltone: unsupported encoding '%s'\n", text.c_str());
      exit (1);
    }
}

// Looks at the encoding set so far, so it must run after parse_encoding: with "double" followed by
// 24 bits the process ends instead of leaving a 24-bit float format.
void
update_raw_bits (RawFormat& format, int bits)
{
  if (format.encoding() == Encoding::FLOAT)
    {
      error ("quiltone: bit depth can not be changed for float / double encoding\n");
      exit (1);
    }
  format.set_bit_depth (bits);
}

void
parse_shared_options (ArgParser& ap)
{
  int bits;
  if (ap.parse_opt ("--short", bits))
    {
      Params::payload_size = size_t (int64_t (bits));
      if (!short_code_init (Params::payload_size))
        {
          error ("quiltone: unsupported short payload size %zd\n", Params::payload_size);
          exit (1);
        }
      // Set only after short_code_init has accepted the size, so the short mode is never on with a
      // payload size it refused.
      Params::payload_short = true;
    }

  int frames_per_bit;
  if (ap.parse_opt ("--frames-per-bit", frames_per_bit))
    {
      // the engine counts and divides in units of frames per bit
      if (frames_per_bit < 1)
        {
          error ("quiltone: --frames-per-bit needs to be at least 1\n");
          exit (1);
        }
      // a longer block could not be held: refused before any table is built
      // (the bound follows the payload size, read above)
      if (frames_per_bit > max_frames_per_bit())
        {
          error ("quiltone: --frames-per-bit needs to be at most %d\n", max_frames_per_bit());
          exit (1);
        }
      Params::frames_per_bit = frames_per_bit;
    }

  if (ap.parse_opt ("--linear"))
    Params::mix = false;
}

void
parse_add_options (ArgParser& ap)
{
  std::string text;
  int         bits;

  // Set on each call, without an option to ask for it.
  Params::wav_pipe_input = true;
  if (ap.parse_opt ("--set-input-label", text))
    Params::input_label = text;
  if (ap.parse_opt ("--set-output-label", text))
    Params::output_label = text;
  if (ap.parse_opt ("--snr"))
    Params::snr = true;

  if (ap.parse_opt ("--input-format", text))
    Params::input_format = parse_format (text);
  if (ap.parse_opt ("--output-format", text))
    Params::output_format = parse_format (text);
  // Read after the two specific options, so it overrides both: --input-format raw with --format
  // auto leaves auto on both sides.
  if (ap.parse_opt ("--format", text))
    Params::input_format = Params::output_format = parse_format (text);

  if (ap.parse_opt ("--raw-input-endian", text))
    Params::raw_input_format.set_endian (parse_endian (text));
  if (ap.parse_opt ("--raw-output-endian", text))
    Params::raw_output_format.set_endian (parse_endian (text));
  if (ap.parse_opt ("--raw-endian", text))
    {
      const RawFormat::Endian endian = parse_endian (text);
      Params::raw_input_format.set_endian (endian);
      Params::raw_output_format.set_endian (endian);
    }

  // encodings before bit depths: a float encoding fixes the depth
  if (ap.parse_opt ("--raw-input-encoding", text))
    parse_encoding (text, Params::raw_input_format);
  if (ap.parse_opt ("--raw-output-encoding", text))
    parse_encoding (text, Params::raw_output_format);
  if (ap.parse_opt ("--raw-encoding", text))
    {
      parse_encoding (text, Params::raw_input_format);
      parse_encoding (text, Params::raw_output_format);
    }

  if (ap.parse_opt ("--raw-input-bits", bits))
    update_raw_bits (Params::raw_input_format, bits);
  if (ap.parse_opt ("--raw-output-bits", bits))
    update_raw_bits (Params::raw_output_format, bits);
  // Applies to both sides, so one float side is enough for a refusal: --raw-input-encoding float
  // with --raw-bits 16 ends the process even if the output is signed.
  if (ap.parse_opt ("--raw-bits", bits))
    {
      update_raw_bits (Params::raw_input_format, bits);
      update_raw_bits (Params::raw_output_format, bits);
    }

  int value;
  if (ap.parse_opt ("--raw-channels", value))
    {
      Params::raw_input_format.set_channels (value);
      Params::raw_output_format.set_channels (value);
    }
  if (ap.parse_opt ("--raw-rate", value))
    {
      Params::raw_input_format.set_sample_rate (value);
      Params::raw_output_format.set_sample_rate (value);
    }

  if (ap.parse_opt ("--test-no-limiter"))
    Params::test_no_limiter = true;

  // Tested on the final setting, not on one option, so that --format rf64 is caught as well as
  // --input-format rf64. For RF64 output alone, --output-format is the way.
  if (Params::input_format == Format::RF64)
    {
      error ("quiltone: using rf64 as input format has no effect\n");
      exit (1);
    }

  float strength;
  // The option counts in thousandths: --strength 10 sets water_delta to 0.01.
  if (ap.parse_opt ("--strength", strength))
    Params::water_delta = strength / 1000;
}

// Number options are range checked before they are stored where a check exists; --test-cut,
// --try-speed, --test-speed and --sync-threshold are stored as parsed.
void
parse_get_options (ArgParser& ap)
{
  int value;
  if (ap.parse_opt ("--test-cut", value))
    Params::test_cut = value;
  if (ap.parse_opt ("--test-truncate", value))
    {
      if (value < 0)
        {
          error ("quiltone: --test-truncate should not be a negative number\n");
          exit (1);
        }
      Params::test_truncate = value;
    }
  if (ap.parse_opt ("--hard"))
    Params::hard = true;
  if (ap.parse_opt ("--test-no-sync"))
    Params::test_no_sync = true;

  // Counts how many of the three speed options were given, as they exclude each other. Params may
  // already hold several of them when the count is tested, which does not matter because the
  // process then ends.
  int speed_options = 0;
  if (ap.parse_opt ("--detect-speed"))
    {
      Params::detect_speed = true;
      speed_options++;
    }
  if (ap.parse_opt ("--detect-speed-patient"))
    {
      Params::detect_speed_patient = true;
      speed_options++;
    }
  float f;
  if (ap.parse_opt ("--try-speed", f))
    {
      Params::try_speed = f;
      speed_options++;
    }
  if (speed_options > 1)
    {
      error ("quiltone: can only use one option: --detect-speed or --detect-speed-patient or --try-speed\n");
      exit (1);
    }

  if (ap.parse_opt ("--test-speed", f))
    Params::test_speed = f;

  std::string json;
  if (ap.parse_opt ("--json", json))
    Params::json_output = json;

  if (ap.parse_opt ("--chunk-size", f))
    {
      // The value is a float number of minutes, so 9.5 is refused and 10 is the smallest size
      // accepted.
      if (f < 10)
        {
          error ("quiltone: --chunk-size needs to be at least 10 minutes\n");
          exit (1);
        }
      Params::get_chunk_size = f;
    }
  if (ap.parse_opt ("--sync-threshold", f))
    Params::sync_threshold2 = f;

  if (ap.parse_opt ("--n-best", value))
    {
      // Zero is allowed; only negative numbers are refused.
      if (value < 0)
        {
          error ("quiltone: --n-best should not be a negative number\n");
          exit (1);
        }
      Params::get_n_best = value;
    }
}

// Returns at least one key, which parse_key relies on. The order is that of the two loops, not of
// the command line: --test-key 1 --key a puts the key from file a first.
std::vector<Key>
parse_key_list (ArgParser& ap)
{
  std::vector<Key> keys;
  for (const auto& key_file : ap.parse_multi_opt ("--key"))
    {
      Key key;
      key.load_key (key_file);
      keys.push_back (key);
    }
  for (const auto& number : ap.parse_multi_opt ("--test-key"))
    {
      Key key;
      key.set_test_key (int64_t (atoi_or_die (number)));
      keys.push_back (key);
    }
  // No key option was given, so a default constructed Key takes the place.
  if (keys.empty())
    keys.emplace_back();
  return keys;
}

Key
parse_key (ArgParser& ap)
{
  std::vector<Key> keys = parse_key_list (ap);
  // The limit spans both options together: one --key plus one --test-key makes two keys and is
  // refused. Past this test the list holds exactly one, so keys[0] exists.
  if (keys.size() > 1)
    {
      error ("quiltone %s: watermark key can at most be set once (--key / --test-key option)\n",
             ap.command().c_str());
      exit (1);
    }
  return keys[0];
}
