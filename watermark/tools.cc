/*
 * Reads audio into memory, cuts, compares, generates or converts it, and writes the result as
 * audio or as a number on standard output. A command that makes audio opens an OutputFile, builds
 * a WavData and hands both to save_wav_data, whose status it returns. The loading helpers print
 * their own error message and return null or false, so the commands only add return 1. Samples are
 * interleaved: positions in the vectors count values, that is frames times channels, and excerpt
 * takes its bounds in that unit.
 */
#include "tools.hh"
#include "argparser.hh"
#include "outputname.hh"
#include "random.hh"
#include "resample.hh"
#include "sfoutputstream.hh"
#include "utils.hh"
#include "wavdata.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

/* The tool commands open their input, then their output, then read the
 * input: a problem with either shows before the work. An output of "-" is
 * standard output, which needs no opening; another name of it (or of
 * another descriptor of ours) is opened as any name, and written as "-" is. */
static std::unique_ptr<AudioInputStream>
open_input (const std::string& filename)
{
  Error err = Error::Code::NONE;
  auto  in_stream = AudioInputStream::create (filename, err);
  if (!in_stream)
    error ("quiltone: error loading %s: %s\n", filename.c_str(), err.message());
  return in_stream;
}

static bool
open_output (OutputFile& file, const std::string& filename)
{
  if (filename == "-")
    return true;
  if (int err = file.open (filename, 0666))
    {
      error ("quiltone: error saving %s: %s\n", filename.c_str(), SFOutputStream::open_error (file, err).message());
      return false;
    }
  return true;
}

static bool
read_input (WavData& wav_data, AudioInputStream *in_stream, const std::string& filename)
{
  Error err = wav_data.load (in_stream);
  if (err)
    {
      error ("quiltone: error loading %s: %s\n", filename.c_str(), err.message());
      return false;
    }
  return true;
}

// the input read whole, after the output is open; false after an error message
static bool
load_wav_data (WavData& wav_data, const std::string& infile, OutputFile& out, const std::string& outfile)
{
  auto in_stream = open_input (infile);
  // The && chain stops at the first failure, so no samples are read when the output cannot be
  // opened. The input stream is gone on return, before anything is saved.
  return in_stream && open_output (out, outfile) && read_input (wav_data, in_stream.get(), infile);
}

static int
save_wav_data (const WavData& wav_data, const std::string& filename, OutputFile& out)
{
  // results printed on standard output must precede a WAV stream there
  fflush (stdout);

  Error err = wav_data.save (filename, &out);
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
  // Needs begin <= end <= n_values(), or the iterators leave the vector. begin should be a
  // multiple of the channel count: in stereo, begin 3 would start with the second channel and swap
  // the two.
  const auto& samples = wav_data.samples();
  return WavData (std::vector<float> (samples.begin() + begin, samples.begin() + end), wav_data.n_channels(),
                  wav_data.sample_rate(), wav_data.bit_depth());
}

int
gentest (const std::string& infile, const std::string& outfile)
{
  // on standard output the line would land inside the WAV stream
  FILE *line_out = outfile == "-" || own_descriptor (outfile) == STDOUT_FILENO ? stderr : stdout;
  fprintf (line_out, "generating test sample from '%s' to '%s'\n", infile.c_str(), outfile.c_str());

  WavData    wav_data;
  OutputFile out;
  if (!load_wav_data (wav_data, infile, out, outfile))
    return 1;

  // 165 seconds counted in values; the 64-bit factor comes first so that the whole product is 64
  // bits wide. Stereo at 44100 Hz needs 14553000 values.
  const uint64_t n = uint64_t (165) * wav_data.n_channels() * wav_data.sample_rate();
  if (wav_data.n_values() < n)
    {
      error ("quiltone: input file %s too short\n", infile.c_str());
      return 1;
    }
  return save_wav_data (excerpt (wav_data, 0, n), outfile, out);
}

int
cut_start (const std::string& infile, const std::string& outfile, const std::string& cut_samples)
{
  WavData    wav_data;
  OutputFile out;
  if (!load_wav_data (wav_data, infile, out, outfile))
    return 1;

  // compared unsigned: a negative count cuts everything
  const uint64_t start = uint64_t (int64_t (atoi_or_die (cut_samples)) * wav_data.n_channels());
  const uint64_t end = wav_data.n_values();
  // std::min turns a start past the end into an empty excerpt instead of a bad iterator range.
  // Cutting 300 frames from 1000 in stereo gives start 600 and end 2000, so 1400 values stay; a
  // count of -1 becomes 2^64 - 2 and is held to 2000.
  return save_wav_data (excerpt (wav_data, std::min (start, end), end), outfile, out);
}

/* Both files, with the same number of channels; false after an error
 * message. The first is read whole before the second opens (both may be one
 * pipe, whose copy they share), the output (if any) opens before the second
 * is read. */
static bool
load_two_wav_files (const std::string& file1, const std::string& file2, WavData& data1, WavData& data2,
                    OutputFile *out = nullptr, const std::string& outfile = "")
{
  if (auto in1 = open_input (file1); !in1 || !read_input (data1, in1.get(), file1))
    return false;
  auto in2 = open_input (file2);
  if (!in2 || (out && !open_output (*out, outfile)) || !read_input (data2, in2.get(), file2))
    return false;

  // With equal channel counts the same index means the same frame and channel in both vectors,
  // which the loops of test_subtract and test_snr rely on.
  if (data1.n_channels() != data2.n_channels())
    {
      error ("quiltone: channel count mismatch: %s has %d channels, %s has %d channels\n", file1.c_str(),
             data1.n_channels(), file2.c_str(), data2.n_channels());
      return false;
    }
  return true;
}

int
test_subtract (const std::string& infile1, const std::string& infile2, const std::string& outfile)
{
  WavData    in1, in2;
  OutputFile out;
  if (!load_two_wav_files (infile1, infile2, in1, in2, &out, outfile))
    return 1;

  // Unequal lengths only bring warnings here, as the result covers the shorter input; test_snr
  // refuses them. The smaller count is taken from the larger because size_t would wrap below zero:
  // 2000 against 1990 stereo values reports 5 frames.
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
                        outfile, out);
}

int
test_snr (const std::string& orig_file, const std::string& wm_file)
{
  WavData orig, wm;
  if (!load_two_wav_files (orig_file, wm_file, orig, wm))
    return 1;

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
      // The difference is rounded to float, as test_subtract stores it, while the squares are
      // summed in double to keep small terms in a long sum.
      const double value = so[i];
      const double delta = float (so[i] - sw[i]);
      signal += value * value;
      noise += delta * delta;
    }
  // The power ratio in decibels: signal 1 and noise 0.001 print 30.000000. Identical files that
  // are not silent have noise 0 and print inf.
  printf ("%f\n", 10 * log10 (signal / noise));
  return 0;
}

int
test_clip (const Key& key, const std::string& infile, const std::string& outfile, int seed, int seconds)
{
  WavData    wav_data;
  OutputFile out;
  if (!load_wav_data (wav_data, infile, out, outfile))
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

  // Key and seed fix the draws, so a test can repeat a clip. A negative seed keeps its sign when
  // widened: -1 becomes 2^64 - 1.
  Random random (key, uint64_t (int64_t (seed)), Random::Stream::data_up_down);

  // A block is the sync and data frames together, in samples per channel. The start is drawn from
  // the first two blocks, however long the input is.
  const uint64_t block = uint64_t (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
  const uint64_t range = 2 * block * n_channels;
  // A start whose clip would reach the end of the input is dropped and drawn again. The check
  // above leaves at least start 0 usable, since clip_frames < n_frames.
  for (;;)
    {
      // Drawn in values, then divided down to a whole frame: if block were 1000 in stereo, range
      // would be 4000, and a draw of 0.25 would give value 1000, so frame 500.
      const uint64_t start_value = double (range) * random.random_double();
      const int64_t  start = start_value / n_channels;
      const int64_t  end = start + clip_frames;
      if (end < n_frames)
        return save_wav_data (excerpt (wav_data, start * n_channels, end * n_channels), outfile, out);
    }
}

int
test_speed (const Key& key, int seed)
{
  Random random (key, uint64_t (int64_t (seed)), Random::Stream::data_up_down);

  // Scaling by 2^-64 brings the draw into 0 to 1, which the next line stretches over 0.85 to 1.15:
  // a draw of 2^63 gives u = 0.5 and prints 1.000000.
  const double u = ldexp (double (random()), -64);
  printf ("%.6f\n", 0.85 + u * (1.15 - 0.85));
  return 0;
}

int
test_gen_noise (const Key& key, const std::string& outfile, double seconds, int rate, int bits)
{
  // NaN compares false with everything, so seconds < 0 alone would let it through to the integer
  // conversion below.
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

  OutputFile out;
  if (!open_output (out, outfile))
    return 1;

  // The seed is fixed at 0, so for a given length and rate the noise depends on the key alone.
  Random random (key, 0, Random::Stream::data_up_down);

  // The conversion drops a part frame: 0.5 seconds at 11025 Hz is 5512.5, so 5512 frames and 11024
  // values for the two channels.
  const uint64_t     n = frames;
  std::vector<float> samples (2 * n);
  for (auto& value : samples)
    value = 2 * random.random_double() - 1;

  return save_wav_data (WavData (std::move (samples), 2, rate, bits), outfile, out);
}

int
test_change_speed (const std::string& infile, const std::string& outfile, double speed)
{
  WavData    wav_data;
  OutputFile out;
  if (!load_wav_data (wav_data, infile, out, outfile))
    return 1;

  // The ratio is the inverse of the speed, 0.8 for a speed of 1.25, and goes with the input's own
  // rate; test_resample passes a new rate instead.
  return save_wav_data (resample_ratio (wav_data, 1 / speed, wav_data.sample_rate()), outfile, out);
}

int
test_resample (const std::string& infile, const std::string& outfile, int new_rate)
{
  WavData    wav_data;
  OutputFile out;
  if (!load_wav_data (wav_data, infile, out, outfile))
    return 1;

  return save_wav_data (resample (wav_data, new_rate), outfile, out);
}

int
test_info (const std::string& infile, const std::string& property)
{
  auto    in_stream = open_input (infile);
  WavData wav_data;
  if (!in_stream || !read_input (wav_data, in_stream.get(), infile))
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
