// Entry of quiltone: argument parsing and dispatch, key-file generation and
// the small test and tool commands.
#include "hls.hh"
#include "outputfile.hh"
#include "random.hh"
#include "resample.hh"
#include "shortcode.hh"
#include "stdiofile.hh"
#include "utils.hh"
#include "wavdata.hh"
#include "wmadd.hh"
#include "wmcommon.hh"
#include "wmget.hh"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

static const char *const version = "0.6.5";

bool
is_option (const std::string& arg)
{
  return arg.size() >= 2 && arg[0] == '-';
}

int
atoi_or_die (const std::string& text)
{
  const char *begin = text.c_str();
  char       *end   = nullptr;

  errno = 0;
  long value = strtol (begin, &end, 0);
  // a value that does not fit an int would silently become another number
  if (end != begin + text.size() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    {
      error ("quiltone: error during string->int conversion: %s\n", text.c_str());
      exit (1);
    }
  return value;
}

float
atof_or_die (const std::string& text)
{
  const char *begin = text.c_str();
  char       *end   = nullptr;

  float value = strtof (begin, &end);
  // nan and inf (also from overflow) have no meaning for any option
  if (end != begin + text.size() || !std::isfinite (value))
    {
      error ("quiltone: error during string->float conversion: %s\n", text.c_str());
      exit (1);
    }
  return value;
}

class ArgParser
{
  std::vector<std::string> m_args;
  std::string              m_command;
public:
  ArgParser (int argc, char **argv)
  {
    for (int i = 1; i < argc; i++)
      m_args.push_back (argv[i]);
  }

  static bool
  starts_with (const std::string& s, const std::string& start)
  {
    return s.compare (0, start.size(), start) == 0;
  }

  bool
  parse_cmd (const std::string& cmd)
  {
    if (m_args.empty() || m_args[0] != cmd)
      return false;

    m_args.erase (m_args.begin());
    m_command = cmd;
    return true;
  }

  bool
  parse_opt (const std::string& name)
  {
    for (auto it = m_args.begin(); it != m_args.end(); it++)
      {
        if (*it == name)
          {
            m_args.erase (it);
            return true;
          }
      }
    return false;
  }

  std::vector<std::string>
  parse_multi_opt (const std::string& name)
  {
    std::vector<std::string> values;
    const std::string        name_eq = name + "=";

    size_t i = 0;
    while (i < m_args.size())
      {
        if (m_args[i] == name && i + 1 < m_args.size())
          {
            values.push_back (m_args[i + 1]);
            m_args.erase (m_args.begin() + i, m_args.begin() + i + 2);
          }
        else if (starts_with (m_args[i], name_eq))
          {
            values.push_back (m_args[i].substr (name_eq.size()));
            m_args.erase (m_args.begin() + i);
          }
        else
          {
            i++;
          }
      }
    return values;
  }

  bool
  parse_opt (const std::string& name, std::string& value)
  {
    std::vector<std::string> values = parse_multi_opt (name);
    if (values.empty())
      return false;

    value = values.back();
    return true;
  }

  bool
  parse_opt (const std::string& name, int& value)
  {
    std::string text;
    if (!parse_opt (name, text))
      return false;

    value = atoi_or_die (text);
    return true;
  }

  bool
  parse_opt (const std::string& name, float& value)
  {
    std::string text;
    if (!parse_opt (name, text))
      return false;

    value = atof_or_die (text);
    return true;
  }

  bool
  parse_args (size_t n, std::vector<std::string>& out)
  {
    if (m_args.size() != n)
      return false;
    for (const auto& arg : m_args)
      if (is_option (arg))
        return false;

    out = m_args;
    return true;
  }

  std::string
  command() const
  {
    return m_command;
  }

  std::vector<std::string>
  remaining_args() const
  {
    return m_args;
  }
};

template<class... Names> std::vector<std::string>
parse_positional (ArgParser& ap, Names... names)
{
  const std::vector<std::string> arg_names { names... };

  std::vector<std::string> args;
  if (ap.parse_args (arg_names.size(), args))
    return args;

  const std::string command = ap.command();
  for (const auto& arg : ap.remaining_args())
    {
      if (is_option (arg))
        {
          error ("quiltone: unsupported option '%s' for command '%s' (use quiltone -h)\n", arg.c_str(),
                 command.c_str());
          exit (1);
        }
    }

  std::string usage = "usage: quiltone " + command + " [options...]";
  for (const auto& name : arg_names)
    usage += " <" + name + ">";

  error ("quiltone: error parsing arguments for command '%s' (use quiltone -h)\n\n", command.c_str());
  error ("%s\n", usage.c_str());
  exit (1);
}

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

  if (Params::input_format == Format::RF64)
    {
      error ("quiltone: using rf64 as input format has no effect\n");
      exit (1);
    }

  float strength;
  if (ap.parse_opt ("--strength", strength))
    Params::water_delta = strength / 1000;
}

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
      if (value < 0)
        {
          error ("quiltone: --n-best should not be a negative number\n");
          exit (1);
        }
      Params::get_n_best = value;
    }
}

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
  if (keys.empty())
    keys.emplace_back();
  return keys;
}

Key
parse_key (ArgParser& ap)
{
  std::vector<Key> keys = parse_key_list (ap);
  if (keys.size() > 1)
    {
      error ("quiltone %s: watermark key can at most be set once (--key / --test-key option)\n",
             ap.command().c_str());
      exit (1);
    }
  return keys[0];
}

void
print_usage()
{
  printf ("usage: quiltone <command> [ <args>... ]\n");
  printf ("\n");
  printf ("Commands:\n");
  printf ("  * create a watermarked wav file with a message\n");
  printf ("    quiltone add <input_wav> <watermarked_wav> <message_hex>\n");
  printf ("\n");
  printf ("  * retrieve message\n");
  printf ("    quiltone get <watermarked_wav>\n");
  printf ("\n");
  printf ("  * compare watermark message with expected message\n");
  printf ("    quiltone cmp <watermarked_wav> <message_hex>\n");
  printf ("\n");
  printf ("  * generate 128-bit watermarking key, to be used with --key option\n");
  printf ("    quiltone gen-key <key_file> [ --name <key_name> ]\n");
  printf ("\n");
  printf ("Global options:\n");
  printf ("  -q, --quiet             disable information messages\n");
  printf ("  --strict                treat (minor) problems as errors\n");
  printf ("\n");
  printf ("Options for get / cmp:\n");
  printf ("  --detect-speed          detect and correct replay speed difference\n");
  printf ("  --detect-speed-patient  slower, more accurate speed detection\n");
  printf ("  --json <file>           write JSON results into file\n");
  printf ("\n");
  printf ("Options for add / get / cmp:\n");
  printf ("  --key <file>            load watermarking key from file\n");
  printf ("  --short <bits>          enable short payload mode\n");
  printf ("  --strength <s>          set watermark strength              [%.6g]\n", Params::water_delta * 1000);
  printf ("\n");
  printf ("  --input-format raw      use raw stream as input\n");
  printf ("  --output-format raw     use raw stream as output\n");
  printf ("  --format raw            use raw stream as input and output\n");
  printf ("\n");
  printf ("The options to set the raw stream parameters (such as --raw-rate\n");
  printf ("or --raw-channels) are documented in the README file.\n");
  printf ("\n");
  printf ("HLS command help can be displayed using --help-hls\n");
}

void
print_usage_hls()
{
  printf ("usage: quiltone <command> [ <args>... ]\n");
  printf ("\n");
  printf ("Commands:\n");
  printf ("  * prepare HLS segments for streaming:\n");
  printf ("    quiltone hls-prepare <input_dir> <output_dir> <playlist_name> <audio_master>\n");
  printf ("\n");
  printf ("  * watermark one HLS segment:\n");
  printf ("    quiltone hls-add <input_ts> <output_ts> <message_hex>\n");
  printf ("\n");
  printf ("Global options:\n");
  printf ("  -q, --quiet           disable information messages\n");
  printf ("  --strict              treat (minor) problems as errors\n");
  printf ("\n");
  printf ("Watermarking options:\n");
  printf ("  --strength <s>        set watermark strength              [%.6g]\n", Params::water_delta * 1000);
  printf ("  --short <bits>        enable short payload mode\n");
  printf ("  --key <file>          load watermarking key from file\n");
  printf ("  --bit-rate            set AAC bitrate\n");
}

/* ---- key-file generation ---- */

static std::string
escape_key_name (const std::string& name)
{
  std::string escaped;
  for (char c : name)
    {
      const unsigned char byte = c;
      // a control character (line feed above all) would break the line format
      if (byte < 32)
        {
          error ("quiltone: bad key name: %d is not allowed as character in key names\n", byte);
          exit (1);
        }
      if (c == '"' || c == '\\')
        escaped += '\\';
      escaped += c;
    }
  return escaped;
}

int
gen_key (const std::string& key_file, const std::string& name)
{
  const std::string escaped_name = escape_key_name (name);

  /* A key file appears only once it is complete (see OutputFile): a failure
   * never leaves a partial key, nor destroys the key file that was there
   * before, and the new file is 0600 from its first byte, so the key is
   * never readable by others. A device or FIFO is written in place. */
  OutputFile out;
  if (int err = out.open (key_file, 0600, true))
    {
      error ("quiltone: error opening file %s: %s\n", key_file.c_str(), strerror (err));
      return 1;
    }

  bool      written = false;
  StdioFile file;
  if (!file.open (dup (out.fd()), "w"))
    {
      const std::string key = Random::gen_key();

      written = fprintf (file.get(), "# watermarking key for quiltone\n\nkey %s\n", key.c_str()) >= 0;
      if (written && !name.empty())
        written = fprintf (file.get(), "name \"%s\"\n", escaped_name.c_str()) >= 0;
    }
  if (file.close() != 0)
    written = false;
  if (written && out.commit() == 0)
    return 0;

  out.discard();
  error ("quiltone: error writing to file %s\n", key_file.c_str());
  return 1;
}

/* ---- test and tool commands ---- */

static bool
load_wav_data (WavData& wav_data, const std::string& filename)
{
  Error err = wav_data.load (filename);
  if (err)
    {
      error ("quiltone: error loading %s: %s\n", filename.c_str(), err.message());
      return false;
    }
  return true;
}

static int
save_wav_data (const WavData& wav_data, const std::string& filename)
{
  // results printed on standard output must precede a WAV stream there
  fflush (stdout);

  Error err = wav_data.save (filename);
  if (err)
    {
      error ("quiltone: error saving %s: %s\n", filename.c_str(), err.message());
      return 1;
    }
  return 0;
}

// values [begin, end) of wav_data, with its format
static WavData
excerpt (const WavData& wav_data, uint64_t begin, uint64_t end)
{
  const auto& samples = wav_data.samples();
  return WavData (std::vector<float> (samples.begin() + begin, samples.begin() + end), wav_data.n_channels(),
                  wav_data.sample_rate(), wav_data.bit_depth());
}

int
gentest (const std::string& infile, const std::string& outfile)
{
  // on standard output the line would land inside the WAV stream
  FILE *line_out = outfile == "-" ? stderr : stdout;
  fprintf (line_out, "generating test sample from '%s' to '%s'\n", infile.c_str(), outfile.c_str());

  WavData wav_data;
  if (!load_wav_data (wav_data, infile))
    return 1;

  const uint64_t n = uint64_t (165) * wav_data.n_channels() * wav_data.sample_rate();
  if (wav_data.n_values() < n)
    {
      error ("quiltone: input file %s too short\n", infile.c_str());
      return 1;
    }
  return save_wav_data (excerpt (wav_data, 0, n), outfile);
}

int
cut_start (const std::string& infile, const std::string& outfile, const std::string& cut_samples)
{
  WavData wav_data;
  if (!load_wav_data (wav_data, infile))
    return 1;

  // compared unsigned: a negative count cuts everything
  const uint64_t start = uint64_t (int64_t (atoi_or_die (cut_samples)) * wav_data.n_channels());
  const uint64_t end = wav_data.n_values();
  return save_wav_data (excerpt (wav_data, std::min (start, end), end), outfile);
}

int
test_subtract (const std::string& infile1, const std::string& infile2, const std::string& outfile)
{
  WavData in1, in2;
  if (!load_wav_data (in1, infile1) || !load_wav_data (in2, infile2))
    return 1;

  if (in1.n_channels() != in2.n_channels())
    {
      error ("quiltone: channel count mismatch: %s has %d channels, %s has %d channels\n", infile1.c_str(),
             in1.n_channels(), infile2.c_str(), in2.n_channels());
      return 1;
    }
  if (in1.n_values() != in2.n_values())
    {
      const size_t diff = in1.n_values() > in2.n_values() ? in1.n_values() - in2.n_values()
                                                          : in2.n_values() - in1.n_values();
      warning ("quiltone: size mismatch: %zd frames\n", diff / in1.n_channels());
      warning (" - %s frames: %zd\n", infile1.c_str(), in1.n_frames());
      warning (" - %s frames: %zd\n", infile2.c_str(), in2.n_frames());
    }

  const auto&        s1 = in1.samples();
  const auto&        s2 = in2.samples();
  std::vector<float> difference (std::min (s1.size(), s2.size()));
  for (size_t i = 0; i < difference.size(); i++)
    difference[i] = s1[i] - s2[i];

  return save_wav_data (WavData (std::move (difference), in1.n_channels(), in1.sample_rate(), in1.bit_depth()),
                        outfile);
}

int
test_snr (const std::string& orig_file, const std::string& wm_file)
{
  WavData orig, wm;
  if (!load_wav_data (orig, orig_file) || !load_wav_data (wm, wm_file))
    return 1;

  if (orig.n_channels() != wm.n_channels())
    {
      error ("quiltone: channel count mismatch: %s has %d channels, %s has %d channels\n", orig_file.c_str(),
             orig.n_channels(), wm_file.c_str(), wm.n_channels());
      return 1;
    }
  if (orig.n_values() != wm.n_values())
    {
      error ("quiltone: frame count mismatch: %s has %zd frames, %s has %zd frames\n", orig_file.c_str(),
             orig.n_frames(), wm_file.c_str(), wm.n_frames());
      return 1;
    }

  const auto& so = orig.samples();
  const auto& sw = wm.samples();
  double      signal = 0, noise = 0;
  for (size_t i = 0; i < so.size(); i++)
    {
      const double value = so[i];
      const double delta = float (so[i] - sw[i]);
      signal += value * value;
      noise += delta * delta;
    }
  printf ("%f\n", 10 * log10 (signal / noise));
  return 0;
}

int
test_clip (const Key& key, const std::string& infile, const std::string& outfile, int seed, int seconds)
{
  WavData wav_data;
  if (!load_wav_data (wav_data, infile))
    return 1;

  const int64_t n_channels = wav_data.n_channels();
  const int64_t clip_frames = int64_t (seconds) * wav_data.sample_rate();
  const int64_t n_frames = wav_data.n_frames();
  // no start position could fit the clip: drawing would never end
  if (seconds <= 0 || n_channels < 1 || clip_frames >= n_frames)
    {
      error ("quiltone: input file %s too short\n", infile.c_str());
      return 1;
    }

  Random random (key, uint64_t (int64_t (seed)), Random::Stream::data_up_down);

  const uint64_t block = uint64_t (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
  const uint64_t range = 2 * block * n_channels;
  for (;;)
    {
      const uint64_t start_value = double (range) * random.random_double();
      const int64_t  start = start_value / n_channels;
      const int64_t  end = start + clip_frames;
      if (end < n_frames)
        return save_wav_data (excerpt (wav_data, start * n_channels, end * n_channels), outfile);
    }
}

int
test_speed (const Key& key, int seed)
{
  Random random (key, uint64_t (int64_t (seed)), Random::Stream::data_up_down);

  const double u = ldexp (double (random()), -64);
  printf ("%.6f\n", 0.85 + u * (1.15 - 0.85));
  return 0;
}

int
test_gen_noise (const Key& key, const std::string& outfile, double seconds, int rate, int bits)
{
  if (!std::isfinite (seconds) || seconds < 0)
    {
      error ("quiltone: test-gen-noise: bad length %f, seconds must not be negative\n", seconds);
      return 1;
    }
  if (rate < 1)
    {
      error ("quiltone: test-gen-noise: bad sample rate %d\n", rate);
      return 1;
    }

  const double frames = double (rate) * seconds;
  // beyond this no vector could hold the noise anyway (and the conversion below would overflow)
  if (frames >= 0x1p60)
    throw std::bad_alloc();

  Random random (key, 0, Random::Stream::data_up_down);

  const uint64_t     n = frames;
  std::vector<float> samples (2 * n);
  for (auto& value : samples)
    value = 2 * random.random_double() - 1;

  return save_wav_data (WavData (std::move (samples), 2, rate, bits), outfile);
}

int
test_change_speed (const std::string& infile, const std::string& outfile, double speed)
{
  WavData wav_data;
  if (!load_wav_data (wav_data, infile))
    return 1;

  return save_wav_data (resample_ratio (wav_data, 1 / speed, wav_data.sample_rate()), outfile);
}

int
test_resample (const std::string& infile, const std::string& outfile, int new_rate)
{
  WavData wav_data;
  if (!load_wav_data (wav_data, infile))
    return 1;

  return save_wav_data (resample (wav_data, new_rate), outfile);
}

int
test_info (const std::string& infile, const std::string& property)
{
  WavData wav_data;
  if (!load_wav_data (wav_data, infile))
    return 1;

  if (property == "bit_depth")
    {
      printf ("%d\n", wav_data.bit_depth());
      return 0;
    }
  if (property == "frames")
    {
      printf ("%zd\n", wav_data.n_frames());
      return 0;
    }
  error ("quiltone: unsupported property for test_info: %s\n", property.c_str());
  return 1;
}

/* ---- entry ---- */

// get and cmp: a JSON file that is the input would overwrite the audio
static bool
json_is_input (const std::string& infile)
{
  if (Params::json_output.empty() || !same_file (infile, Params::json_output))
    return false;

  error ("quiltone: input and output are the same file\n");
  return true;
}

static int
run_command (ArgParser& ap)
{
  if (ap.parse_cmd ("hls-add"))
    {
      parse_shared_options (ap);
      ap.parse_opt ("--bit-rate", Params::hls_bit_rate);
      Key  key = parse_key (ap);
      auto args = parse_positional (ap, "input_ts", "output_ts", "message_hex");
      return hls_add (key, args[0], args[1], args[2]);
    }
  if (ap.parse_cmd ("hls-prepare"))
    {
      ap.parse_opt ("--bit-rate", Params::hls_bit_rate);
      auto args = parse_positional (ap, "input_dir", "output_dir", "playlist_name", "audio_master");
      return hls_prepare (args[0], args[1], args[2], args[3]);
    }
  if (ap.parse_cmd ("add"))
    {
      parse_shared_options (ap);
      parse_add_options (ap);
      Key  key = parse_key (ap);
      auto args = parse_positional (ap, "input_wav", "watermarked_wav", "message_hex");
      return add_watermark (key, args[0], args[1], args[2]);
    }
  if (ap.parse_cmd ("get"))
    {
      parse_shared_options (ap);
      parse_get_options (ap);
      auto keys = parse_key_list (ap);
      auto args = parse_positional (ap, "watermarked_wav");
      if (json_is_input (args[0]))
        return 1;
      return get_watermark (keys, args[0], "");
    }
  if (ap.parse_cmd ("cmp"))
    {
      parse_shared_options (ap);
      parse_get_options (ap);
      ap.parse_opt ("--expect-matches", Params::expect_matches);
      auto keys = parse_key_list (ap);
      auto args = parse_positional (ap, "watermarked_wav", "message_hex");
      if (json_is_input (args[0]))
        return 1;
      return get_watermark (keys, args[0], args[1]);
    }
  if (ap.parse_cmd ("gen-key"))
    {
      std::string name;
      ap.parse_opt ("--name", name);
      auto args = parse_positional (ap, "key_file");
      return gen_key (args[0], name);
    }
  if (ap.parse_cmd ("gentest"))
    {
      auto args = parse_positional (ap, "input_wav", "output_wav");
      return gentest (args[0], args[1]);
    }
  if (ap.parse_cmd ("cut-start"))
    {
      auto args = parse_positional (ap, "input_wav", "output_wav", "cut_samples");
      return cut_start (args[0], args[1], args[2]);
    }
  if (ap.parse_cmd ("test-subtract"))
    {
      auto args = parse_positional (ap, "input1_wav", "input2_wav", "output_wav");
      return test_subtract (args[0], args[1], args[2]);
    }
  if (ap.parse_cmd ("test-snr"))
    {
      auto args = parse_positional (ap, "orig_wav", "watermarked_wav");
      return test_snr (args[0], args[1]);
    }
  if (ap.parse_cmd ("test-clip"))
    {
      parse_shared_options (ap);
      Key  key = parse_key (ap);
      auto args = parse_positional (ap, "input_wav", "output_wav", "seed", "seconds");
      // converted in argument order, so the first bad number is the one reported
      const int seed = atoi_or_die (args[2]);
      const int seconds = atoi_or_die (args[3]);
      return test_clip (key, args[0], args[1], seed, seconds);
    }
  if (ap.parse_cmd ("test-speed"))
    {
      parse_shared_options (ap);
      Key  key = parse_key (ap);
      auto args = parse_positional (ap, "seed");
      return test_speed (key, atoi_or_die (args[0]));
    }
  if (ap.parse_cmd ("test-gen-noise"))
    {
      parse_shared_options (ap);
      int bits = 16;
      ap.parse_opt ("--bits", bits);
      Key  key = parse_key (ap);
      auto args = parse_positional (ap, "output_wav", "seconds", "sample_rate");
      const double seconds = atof_or_die (args[1]);
      const int    rate = atoi_or_die (args[2]);
      return test_gen_noise (key, args[0], seconds, rate, bits);
    }
  if (ap.parse_cmd ("test-change-speed"))
    {
      parse_shared_options (ap);
      auto args = parse_positional (ap, "input_wav", "output_wav", "speed");
      return test_change_speed (args[0], args[1], atof_or_die (args[2]));
    }
  if (ap.parse_cmd ("test-resample"))
    {
      parse_shared_options (ap);
      auto args = parse_positional (ap, "input_wav", "output_wav", "new_rate");
      return test_resample (args[0], args[1], atoi_or_die (args[2]));
    }
  if (ap.parse_cmd ("test-info"))
    {
      parse_shared_options (ap);
      auto args = parse_positional (ap, "input_wav", "property");
      return test_info (args[0], args[1]);
    }

  const auto args = ap.remaining_args();
  if (args.empty())
    error ("quiltone: error parsing commandline args (use quiltone -h)\n");
  else if (is_option (args[0]))
    error ("quiltone: unsupported global option '%s' (use quiltone -h)\n", args[0].c_str());
  else
    error ("quiltone: unsupported command '%s' (use quiltone -h)\n", args[0].c_str());
  return 1;
}

int
main (int argc, char **argv)
{
  ArgParser ap (argc, argv);

  if (ap.parse_opt ("--help") || ap.parse_opt ("-h"))
    {
      print_usage();
      return 0;
    }
  if (ap.parse_opt ("--help-hls"))
    {
      print_usage_hls();
      return 0;
    }
  if (ap.parse_opt ("--version") || ap.parse_opt ("-v"))
    {
      printf ("quiltone %s\n", version);
      return 0;
    }
  if (ap.parse_opt ("--quiet") || ap.parse_opt ("-q"))
    set_log_level (Log::WARNING);
  if (ap.parse_opt ("--strict"))
    Params::strict = true;

  try
    {
      return run_command (ap);
    }
  catch (const std::bad_alloc&)
    {
      error ("quiltone: out of memory\n");
    }
  catch (const std::length_error&)
    {
      error ("quiltone: out of memory\n");
    }
  return 1;
}
