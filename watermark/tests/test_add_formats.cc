// quiltone add end to end, for every input and output form: sound files
// (WAV 8/16/24/float, FLAC, MP3), raw PCM in every layout, standard input
// and output in every combination with WAV pipes, broken pipe streams,
// truncated input, the same file as input and output, outputs left alone by
// failures and signals, links, owners, devices and FIFOs as outputs, and
// error texts.
#include "outputtestutil.hh"
#include "sfinputstream.hh"
#include "testutil.hh"
#include "wavdata.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testutil::quiltone;
using testutil::read_file;
using testutil::shell;
using testutil::TempDir;
using testutil::u16;
using testutil::u32;
using testutil::write_file;

namespace {

const std::string message = "0123456789abcdef0123456789abcdef";
// With no strength and no limiter an add amounts to a copy. Most tests here use this to compare
// samples exactly, so that any difference comes from reading, converting or writing.
const std::vector<std::string> unmarked = { "--strength", "0", "--test-no-limiter" };

// Returns the first list with the second one appended. Both are left as they are, so calls can be
// nested to join several lists.
std::vector<std::string>
args (std::vector<std::string> a, const std::vector<std::string>& more = {})
{
  a.insert (a.end(), more.begin(), more.end());
  return a;
}

struct SoundFile
{
  WavData  data;
  Encoding encoding = Encoding::SIGNED;
  // Stays false if either opening or loading fails, and has to be checked before the data is used.
  bool     ok = false;
};

// Opens the file twice: once as a stream to learn its sample encoding, then through WavData for
// the samples. An Error counts as true when something went wrong, hence the early return and the
// negation.
SoundFile
load (const std::string& filename)
{
  SoundFile     file;
  SFInputStream in;
  if (in.open (filename))
    return file;
  file.encoding = in.encoding();
  in.close();
  file.ok = !file.data.load (filename);
  return file;
}

// the 44-byte header of a WAV written to standard output
std::string
stdout_header (int channels, int rate, int bits, bool is_float, uint32_t frames, bool pipe)
{
  // The RIFF size covers the data and the 36 header bytes that follow the size field. For 30000
  // frames of 16-bit stereo the data is 120000 bytes and the RIFF size 120036; a pipe header has
  // 0xffffffff in both places because the length is not known yet.
  const uint32_t data_size = frames * channels * bits / 8;
  return "RIFF" + u32 (pipe ? 0xffffffff : data_size + 36) + "WAVE" + "fmt " + u32 (16) + u16 (is_float ? 3 : 1) +
         u16 (channels) + u32 (rate) + u32 (rate * channels * bits / 8) + u16 (channels * bits / 8) + u16 (bits) +
         "data" + u32 (pipe ? 0xffffffff : data_size);
}

// A 16-bit stereo WAV file of noise: its name and its sample bytes.
struct NoiseWav
{
  std::string path;
  // The bytes a 16-bit output must contain after its 44-byte header.
  std::string pcm;
};

// Produces the file and its expected sample bytes from the same integers, so tests can check an
// output without decoding it.
NoiseWav
make_noise_wav (const TempDir& dir, size_t frames)
{
  std::mt19937       rng (11);
  std::vector<float> samples (frames * 2);
  std::string        pcm;
  for (float& x : samples)
    {
      // Values run from -10000 to 9999. Divided by 32768 they are exact in a float, so saving at
      // 16 bits gives back the same integers that go into pcm.
      const int16_t v = int16_t (rng() % 20000) - 10000;
      x = v / 32768.0f;
      pcm += u16 (v);
    }
  NoiseWav wav { dir.path ("noise.wav"), pcm };
  EXPECT_FALSE (WavData (samples, 2, 44100, 16).save (wav.path));
  return wav;
}

} // namespace

TEST (AddFormats, SoundFilesKeepTheirLayoutAndSamples)
{
  // out_bits is stated apart from the sox format because it can differ from the input: 8-bit input
  // comes out with 16 bits.
  struct Case
  {
    const char *name;
    std::string sox_format;   // sox output options
    const char *file;
    int         rate, channels, out_bits;
    bool        is_float;
  };
  const Case cases[] = {
    { "16-bit mono", "-b 16", "in.wav", 44100, 1, 16, false },
    { "16-bit stereo", "-b 16", "in.wav", 44100, 2, 16, false },
    { "24-bit stereo", "-b 24", "in.wav", 44100, 2, 24, false },
    { "float mono", "-e floating-point -b 32", "in.wav", 44100, 1, 32, true },
    { "float stereo", "-e floating-point -b 32", "in.wav", 44100, 2, 32, true },
    { "8-bit becomes 16-bit", "-b 8", "in.wav", 44100, 2, 16, false },
    { "FLAC 16-bit", "-b 16", "in.flac", 44100, 2, 16, false },
    { "FLAC 24-bit", "-b 24", "in.flac", 44100, 1, 24, false },
    { "22050 Hz", "-b 16", "in.wav", 22050, 1, 16, false },
    { "48000 Hz", "-b 24", "in.wav", 48000, 2, 24, false },
    { "96000 Hz", "-b 16", "in.wav", 96000, 1, 16, false },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      TempDir dir;
      const std::string in = dir.path (c.file), out = dir.path ("out.wav");
      // The -R option makes sox repeat the same noise in each run.
      ASSERT_EQ (shell ("sox -R -n -r " + std::to_string (c.rate) + " -c " + std::to_string (c.channels) + " " +
                        c.sox_format + " " + in + " synth 2.5 pinknoise vol 0.3").status, 0);
      const SoundFile input = load (in);
      ASSERT_TRUE (input.ok);

      // without strength and limiter the output holds the input's samples
      auto copied = quiltone (args ({ "add", in, out, message }, unmarked));
      ASSERT_EQ (copied.status, 0) << copied.err;
      SoundFile output = load (out);
      ASSERT_TRUE (output.ok);
      // Exact equality holds for the float and 24-bit rows too, and at 22050, 48000 and 96000 Hz,
      // so neither the conversion nor the resampling of the mark may touch the samples.
      EXPECT_TRUE (output.data.samples() == input.data.samples());

      // Writes over the copy made above, so out.wav has to be loaded again before it is inspected.
      auto marked = quiltone ({ "add", in, out, message });
      ASSERT_EQ (marked.status, 0) << marked.err;
      output = load (out);
      EXPECT_EQ (output.data.sample_rate(), c.rate);
      EXPECT_EQ (output.data.n_channels(), c.channels);
      EXPECT_EQ (output.data.bit_depth(), c.out_bits);
      EXPECT_EQ (output.encoding == Encoding::FLOAT, c.is_float);
      EXPECT_EQ (output.data.n_frames(), input.data.n_frames());
      // Confirms that the second run did embed something; otherwise the layout checks would pass
      // for a mere copy.
      EXPECT_FALSE (output.data.samples() == input.data.samples());
    }
}

TEST (AddFormats, Mp3Input)
{
  TempDir dir;
  ASSERT_EQ (shell ("sox -R -n -r 44100 -c 2 -b 16 " + dir.path ("in.wav") + " synth 3 pinknoise vol 0.3 && lame --quiet " +
                    dir.path ("in.wav") + " " + dir.path ("in.mp3")).status, 0);
  // The library's own decoding of the MP3 serves as the reference, as the lossy encoder has
  // already changed the samples of in.wav.
  WavData decoded;
  ASSERT_FALSE (decoded.load (dir.path ("in.mp3")));

  auto run = quiltone (args ({ "add", dir.path ("in.mp3"), dir.path ("out.wav"), message }, unmarked));
  ASSERT_EQ (run.status, 0) << run.err;
  const SoundFile output = load (dir.path ("out.wav"));
  ASSERT_TRUE (output.ok);
  // compressed input is written at 24 bits
  EXPECT_EQ (output.data.bit_depth(), 24);
  // Asserted before the loop, which reads both sample arrays with one index.
  ASSERT_EQ (output.data.n_frames(), decoded.n_frames());
  float max_diff = 0;
  for (size_t i = 0; i < decoded.n_values(); i++)
    max_diff = std::max (max_diff, std::fabs (output.data.samples()[i] - decoded.samples()[i]));
  // Decoded MP3 samples can lie between two 24-bit steps, so the output may be off by up to one
  // step, 1/2^23.
  EXPECT_LE (max_diff, 1.0f / (1 << 23));
}

namespace {

struct RawLayout
{
  // Passed on for the integer encodings alone; for float and double the encoding itself settles
  // the width.
  int         bits;
  const char *encoding;   // "signed", "unsigned", "float" (32) or "double" (64)
  const char *endian;
};

// Builds the options for one side. The direction is "input-" or "output-" with its hyphen, so that
// "input-" gives --raw-input-encoding, --raw-input-endian and, for integers, --raw-input-bits.
std::vector<std::string>
raw_options (const RawLayout& l, const char *direction)
{
  const std::string prefix = std::string ("--raw-") + direction;
  std::vector<std::string> o = { prefix + "encoding", l.encoding, prefix + "endian", l.endian };
  if (std::string (l.encoding) == "signed" || std::string (l.encoding) == "unsigned")
    o.insert (o.end(), { prefix + "bits", std::to_string (l.bits) });
  return o;
}

// Random samples in the layout, each one a value a float holds exactly.
std::string
raw_samples (const RawLayout& l, size_t n_values, unsigned seed)
{
  std::mt19937 rng (seed);
  std::string  bytes;
  const bool   big = std::string (l.endian) == "big";
  // Appends the low n_bytes bytes of v in the wanted order: 0x1234 as two bytes becomes 34 12 in
  // little-endian and 12 34 in big-endian form.
  auto put = [&] (uint64_t v, int n_bytes) {
    std::string s;
    for (int k = 0; k < n_bytes; k++)
      s += char (v >> (8 * (big ? n_bytes - 1 - k : k)));
    bytes += s;
  };
  for (size_t i = 0; i < n_values; i++)
    {
      // values of either sign, never negative zero (which comes back as zero)
      const float x = float (int (rng() % 2000001) - 1000000) / 1048576 + 1e-7f;
      // The value comes from an integer between -1000000 and 1000000 divided by 1048576, so it
      // stays within about 0.954 of zero and cannot be clipped. Its bit pattern is copied into an
      // integer because put works on integers.
      if (std::string (l.encoding) == "float")
        {
          uint32_t v;
          memcpy (&v, &x, 4);
          put (v, 4);
        }
      else if (std::string (l.encoding) == "double")
        {
          // A float widened to double loses nothing, so it survives the way through the program's
          // float samples and back.
          const double d = x;
          uint64_t     v;
          memcpy (&v, &d, 8);
          put (v, 8);
        }
      else
        {
          uint32_t v = rng();
          if (l.bits == 32)
            v &= 0xffffff00;   // 24 significant bits fit a float
          // Takes the upper bits of the random number: at 16 bits v is shifted right by 16 and two
          // bytes are written, at 32 bits it is not shifted at all.
          put (v >> (32 - l.bits), l.bits / 8);
        }
    }
  return bytes;
}

} // namespace

// The lists below combine to 20 layouts, 16 with integers and 4 with floating point. Every one is
// read and written in the same form, so the output must repeat the input byte for byte.
TEST (AddFormats, RawLayoutsRoundTripBitExact)
{
  std::vector<RawLayout> layouts;
  for (int bits : { 8, 16, 24, 32 })
    for (const char *encoding : { "signed", "unsigned" })
      for (const char *endian : { "little", "big" })
        layouts.push_back ({ bits, encoding, endian });
  for (const char *endian : { "little", "big" })
    {
      layouts.push_back ({ 32, "float", endian });
      layouts.push_back ({ 64, "double", endian });
    }

  for (const RawLayout& l : layouts)
    {
      SCOPED_TRACE (testing::Message() << l.bits << " " << l.encoding << " " << l.endian);
      TempDir dir;
      const std::string in = dir.path ("in.raw"), out = dir.path ("out.raw");
      const std::string bytes = raw_samples (l, 2 * 30000, l.bits);
      // an incomplete frame at the end is not audio
      write_file (in, bytes + std::string (l.bits / 8, '\x7f'));

      // The extra sample at the end of the file is half a stereo frame. It must not reach the
      // output, which is why the result is compared with bytes and not with the whole file.
      auto run = quiltone (args ({ "add", "--format", "raw", "--raw-rate", "44100", "--raw-channels", "2", in, out,
                                   message },
                                 args (args (raw_options (l, "input-"), raw_options (l, "output-")), unmarked)));
      ASSERT_EQ (run.status, 0) << run.err;
      EXPECT_TRUE (read_file (out) == bytes);
    }
}

TEST (AddFormats, RawInputAndOutputLayoutsAreIndependent)
{
  TempDir dir;
  // Includes zero, the smallest steps and both ends of the 16-bit range, where a wrong scale or a
  // clipped value would show.
  const int16_t values[] = { 0, 1, -1, 32767, -32768, 12345, -54 };
  std::string   in_bytes, expected;
  for (int16_t v : values)
    {
      in_bytes += u16 (v);
      const float x = v / 32768.0f;
      uint32_t    bits;
      memcpy (&bits, &x, 4);
      // The highest byte goes first, as big-endian output requires. For example -32768 becomes
      // -1.0, which is written as bf 80 00 00.
      expected += std::string { char (bits >> 24), char (bits >> 16), char (bits >> 8), char (bits) };
    }
  write_file (dir.path ("in.raw"), in_bytes);

  // Just the output encoding and byte order are given, so the input keeps its defaults, signed
  // 16-bit little-endian, as the info lines below confirm. The output takes its 32 bits from the
  // float encoding.
  auto run = quiltone (args ({ "add", "--format", "raw", "--raw-rate", "8000", "--raw-channels", "1",
                               "--raw-output-encoding", "float", "--raw-output-endian", "big", dir.path ("in.raw"),
                               dir.path ("out.raw"), message },
                             unmarked));
  ASSERT_EQ (run.status, 0) << run.err;
  EXPECT_TRUE (read_file (dir.path ("out.raw")) == expected);
  EXPECT_NE (run.err.find ("Input:        " + dir.path ("in.raw") + "\n"
                           "Raw Input:    8000 Hz, 1 Channels, 16 Bit (signed little-endian)\n"
                           "Output:       " + dir.path ("out.raw") + "\n"
                           "Raw Output:   8000 Hz, 1 Channels, 32 Bit (float big-endian)\n"),
             std::string::npos) << run.err;
}

// The expected output is header and samples in full, so stray text on standard output would be
// noticed as well as a wrong size field.
TEST (AddFormats, StandardInputAndOutput)
{
  TempDir        dir;
  const size_t   frames = 30000;
  const NoiseWav wav = make_noise_wav (dir, frames);
  const std::string in_file = read_file (wav.path);
  const std::string header = stdout_header (2, 44100, 16, false, frames, false);
  const std::string pipe_header = stdout_header (2, 44100, 16, false, frames, true);

  struct Case
  {
    const char              *name;
    std::vector<std::string> options;
    bool                     input_from_stdin;
    std::string              expected_stdout;
  };
  const Case cases[] = {
    { "file to -", {}, false, header + wav.pcm },
    { "- to -", {}, true, header + wav.pcm },
    { "rf64 to - is a plain WAV", { "--output-format", "rf64" }, true, header + wav.pcm },
    { "wav pipes", { "--input-format", "wav-pipe", "--output-format", "wav-pipe" }, true, pipe_header + wav.pcm },
    { "file to wav pipe", { "--output-format", "wav-pipe" }, false, pipe_header + wav.pcm },
    { "raw to raw", { "--format", "raw", "--raw-rate", "44100" }, true, wav.pcm },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      // Recognises the raw row by the value of its first option; the size is tested first because
      // some rows have no options at all.
      const bool raw = c.options.size() > 1 && c.options[1] == "raw";
      // Raw input has no header, so that row gets the bare sample bytes instead of the whole file.
      const std::string input = raw ? wav.pcm : in_file;
      auto run = quiltone (args (args ({ "add", c.input_from_stdin ? "-" : wav.path, "-", message }, c.options),
                                 unmarked),
                           c.input_from_stdin ? input : "");
      ASSERT_EQ (run.status, 0) << run.err;
      EXPECT_TRUE (run.out == c.expected_stdout) << run.out.size() << " bytes";
    }

  // standard input to a file, and a file to standard output
  auto to_file = quiltone (args ({ "add", "-", dir.path ("out.wav"), message }, unmarked), in_file);
  ASSERT_EQ (to_file.status, 0) << to_file.err;
  // Skips the 44-byte header and compares the samples alone.
  EXPECT_TRUE (read_file (dir.path ("out.wav")).substr (44) == wav.pcm);

  // a pipeline of two runs through WAV pipes
  const std::string q = QUILTONE_BIN;
  // The first program writes a header without a usable length, and the second has to read to the
  // end of the stream instead of trusting it. The file it writes must still hold exactly the
  // original samples.
  auto chain = shell (q + " add -q --input-format wav-pipe - - " + message + " --output-format wav-pipe --strength 0 "
                      "--test-no-limiter < " + wav.path + " | " + q + " add -q --input-format wav-pipe - " +
                      dir.path ("chain.wav") + " " + message + " --strength 0 --test-no-limiter");
  ASSERT_EQ (chain.status, 0) << chain.err;
  EXPECT_TRUE (read_file (dir.path ("chain.wav")).substr (44) == wav.pcm);

  // marked audio through the same pipeline keeps its length
  auto marked = shell (q + " add -q --input-format wav-pipe - - " + message + " --output-format wav-pipe < " +
                       wav.path + " | " + q + " add -q --input-format wav-pipe - " + dir.path ("marked.wav") + " " +
                       message);
  ASSERT_EQ (marked.status, 0) << marked.err;
  // Nothing may be added or lost although neither side of the pipe knows the length in advance.
  EXPECT_EQ (load (dir.path ("marked.wav")).data.n_frames(), frames);

  // a stream of unknown length cannot get a WAV header with sizes; the
  // program stops reading early, so our end of the pipe must not raise SIGPIPE
  signal (SIGPIPE, SIG_IGN);
  auto unknown = quiltone (args ({ "add", "--input-format", "wav-pipe", "-", "-", message }), in_file);
  EXPECT_EQ (unknown.status, 1);
  // The refusal has to come before anything is written, so a reader of the pipe does not receive
  // the beginning of a file. The input has valid sizes in its header, but as a wav-pipe it counts
  // as a stream of unknown length.
  EXPECT_EQ (unknown.out, "");
  EXPECT_EQ (unknown.err, "quiltone: error writing to -: unable to write wav format to standard out without input "
                          "length information\n");
}

TEST (AddFormats, FloatToStandardOutput)
{
  TempDir dir;
  ASSERT_EQ (shell ("sox -R -n -r 48000 -c 1 -e floating-point -b 32 " + dir.path ("in.wav") +
                    " synth 0.5 sine 1000 vol 0.5").status, 0);
  const SoundFile input = load (dir.path ("in.wav"));
  ASSERT_TRUE (input.ok);

  auto run = quiltone (args ({ "add", dir.path ("in.wav"), "-", message }, unmarked));
  ASSERT_EQ (run.status, 0) << run.err;
  const std::string header = stdout_header (1, 48000, 32, true, input.data.n_frames(), false);
  // The size has to be right before memcmp may read that many bytes from run.out.
  ASSERT_EQ (run.out.size(), header.size() + input.data.n_values() * 4);
  EXPECT_TRUE (run.out.substr (0, 44) == header);
  // Compares bit patterns, so the floats must come through without passing an integer format.
  EXPECT_EQ (memcmp (run.out.data() + 44, input.data.samples().data(), input.data.n_values() * 4), 0);
}

TEST (AddFormats, BrokenPipeStreamsAreRefused)
{
  // A complete fmt chunk for 16-bit stereo PCM: 8 bytes of name and size and 16 of content. The
  // rows below cut pieces from it by byte position, so its layout must not change without them.
  const std::string fmt = "fmt " + u32 (16) + u16 (1) + u16 (2) + u32 (44100) + u32 (176400) + u16 (4) + u16 (16);
  struct Case { const char *name; std::string stream; std::string message; };
  // For ADPCM, substr (10) drops the name, the size and the format tag, and a tag of 2 takes their
  // place in front of the rest. The row cut in fmt keeps 14 bytes, which is 6 of the 16 content
  // bytes.
  const Case cases[] = {
    { "not a WAV", "this is not audio at all", "input file is not a valid wav file" },
    { "data before fmt", "RIFF" + u32 (0) + "WAVE" + "data" + u32 (4) + "abcd" + fmt,
      "wav input is incomplete (missing fmt chunk)" },
    { "no data chunk", "RIFF" + u32 (0) + "WAVE" + fmt, "wav input is incomplete (no data chunk found)" },
    { "ADPCM", "RIFF" + u32 (0) + "WAVE" + "fmt " + u32 (16) + u16 (2) + fmt.substr (10) + "data" + u32 (0),
      "wav input has unsupported format type (2), expected PCM" },
    { "cut in fmt", "RIFF" + u32 (0) + "WAVE" + fmt.substr (0, 14), "wav input is incomplete (error reading fmt chunk)" },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      TempDir dir;
      auto run = quiltone ({ "add", "--input-format", "wav-pipe", "-", dir.path ("out.wav"), message }, c.stream);
      EXPECT_EQ (run.status, 1);
      EXPECT_EQ (run.err, "quiltone: error opening -: " + c.message + "\n");
      // An input that cannot be opened must be reported before an output file comes into being.
      EXPECT_FALSE (access (dir.path ("out.wav").c_str(), F_OK) == 0);
    }
}

// A WAV whose header promises more frames than it holds is read as it is:
// the frames that are there, without a warning, the same from standard
// input (a pipe is read through a copy) as from the file.
TEST (AddFormats, TruncatedWavReadsTheSameFromAPipeAndTheFile)
{
  TempDir        dir;
  const NoiseWav wav = make_noise_wav (dir, 30000);
  // One frame is 4 bytes, so 10000 of the 30000 frames remain while the header still speaks of
  // 30000.
  const std::string truncated = read_file (wav.path).substr (0, 44 + 4 * 10000);
  write_file (dir.path ("truncated.wav"), truncated);

  // With --strict a mismatch between promised and delivered frames would be an error, so status 0
  // shows that the length was taken from the data that is there.
  auto from_file = quiltone ({ "add", "-q", "--strict", dir.path ("truncated.wav"), dir.path ("file.wav"), message });
  EXPECT_EQ (from_file.status, 0);
  EXPECT_EQ (from_file.err, "");
  auto from_pipe = quiltone ({ "add", "-q", "--strict", "-", dir.path ("pipe.wav"), message }, truncated);
  EXPECT_EQ (from_pipe.status, 0);
  EXPECT_EQ (from_pipe.err, "");
  EXPECT_EQ (load (dir.path ("pipe.wav")).data.n_frames(), 10000u);
  EXPECT_TRUE (read_file (dir.path ("pipe.wav")) == read_file (dir.path ("file.wav")));
}

TEST (AddFormats, RefusesToWriteOverItsInput)
{
  TempDir        dir;
  const NoiseWav wav = make_noise_wav (dir, 5000);
  const std::string before = read_file (wav.path);
  // A hard link has another name but is the same file, and the symlink leads to it; neither can be
  // recognised by comparing paths as text.
  ASSERT_EQ (link (wav.path.c_str(), dir.path ("hard.wav").c_str()), 0);
  ASSERT_EQ (symlink (wav.path.c_str(), dir.path ("soft.wav").c_str()), 0);

  // The last entry spells the same path with a "." directory in it.
  for (const std::string& out : { wav.path, dir.path ("hard.wav"), dir.path ("soft.wav"), dir.path (".") + "/noise.wav" })
    {
      SCOPED_TRACE (out);
      auto run = quiltone ({ "add", wav.path, out, message });
      EXPECT_EQ (run.status, 1);
      EXPECT_EQ (run.err, "quiltone: input and output are the same file\n");
      EXPECT_TRUE (read_file (wav.path) == before);

      // standard input that is the output file, whatever name the output has
      auto from_stdin = shell ("'" + std::string (QUILTONE_BIN) + "' add - '" + out + "' " + message + " < '" +
                               wav.path + "'");
      // Here the shell opens the input, so the program is given no name for it and has to identify
      // the file from the open descriptor.
      EXPECT_EQ (from_stdin.status, 1);
      EXPECT_EQ (from_stdin.err, "quiltone: input and output are the same file\n");
      EXPECT_TRUE (read_file (wav.path) == before);
    }
  // raw streams too
  auto raw = quiltone ({ "add", "--format", "raw", "--raw-rate", "44100", wav.path, wav.path, message });
  EXPECT_EQ (raw.err, "quiltone: input and output are the same file\n");
  auto raw_stdin = shell ("'" + std::string (QUILTONE_BIN) + "' add --format raw --raw-rate 44100 - '" + wav.path +
                          "' " + message + " < '" + wav.path + "'");
  EXPECT_EQ (raw_stdin.err, "quiltone: input and output are the same file\n");
  // A last look at the content: the two raw runs above are judged by their messages, and this
  // shows that they did not write either.
  EXPECT_TRUE (read_file (wav.path) == before);
}

// Whatever stops an add before it has finished, an existing output stays
// as it was and no new file appears.
TEST (AddFormats, FailedAddLeavesTheOutputAlone)
{
  TempDir        dir;
  const NoiseWav wav = make_noise_wav (dir, 5000);
  const std::string in = wav.path, out = dir.path ("out.wav");
  ASSERT_EQ (shell ("sox -R -n -r 44100 -c 2 -b 16 " + dir.path ("long.flac") + " synth 20 pinknoise vol 0.3").status,
             0);
  const std::string flac = read_file (dir.path ("long.flac"));
  // Half of the file still opens as FLAC, so the failure comes in the middle of the stream, when
  // output is already being produced.
  write_file (dir.path ("broken.flac"), flac.substr (0, flac.size() / 2));
  const std::string q = QUILTONE_BIN;

  // error is the beginning of the expected message; the text after "read failed: " comes from the
  // decoder and is not compared.
  struct Case { const char *name; std::string command; std::string error; };
  std::vector<Case> cases = {
    { "bad message", q + " add " + in + " " + out + " 0g", "quiltone: cannot parse bits '0g'\n" },
    { "1 Hz", q + " add -q --input-format raw --raw-rate 1 " + in + " " + out + " " + message,
      "quiltone: resampling from old_rate=1 to new_rate=44100 not implemented\n" },
    { "600 Hz", q + " add -q --input-format raw --raw-rate 600 " + in + " " + out + " " + message,
      "quiltone: resampling from old_rate=44100 to new_rate=600 not implemented\n" },
    { "3 MHz", q + " add -q --input-format raw --raw-rate 3000000 " + in + " " + out + " " + message,
      "quiltone: resampling from old_rate=3000000 to new_rate=44100 not implemented\n" },
    { "FLAC broken mid-stream", q + " add -q " + dir.path ("broken.flac") + " " + out + " " + message,
      "quiltone: input stream read failed: " },
    { "raw output of another rate", q + " add -q --output-format raw --raw-rate 48000 " + in + " " + out + " " + message,
      "quiltone: input sample rate (44100) and output sample rate (48000) don't match\n" },
  };
#ifndef __SANITIZE_ADDRESS__
  // the sanitizer reserves more address space than this limit allows
  cases.push_back ({ "out of memory", "ulimit -v 400000 && " + q + " add -q --frames-per-bit 2000 " + in + " " + out +
                     " " + message, "quiltone: out of memory\n" });
#endif
  for (const Case& c : cases)
    {
      // Goes through each failure twice, since leaving an old file untouched and not creating a
      // new one are separate demands.
      for (bool exists : { false, true })
        {
          SCOPED_TRACE (std::string (c.name) + (exists ? ", output exists" : ", no output yet"));
          // Starts from a known state, whatever the previous round left under this name.
          unlink (out.c_str());
          if (exists)
            {
              write_file (out, "the old output\n");
              // A mode of its own, so that a file replaced by a new one with the usual mode would
              // be noticed even with the same content.
              ASSERT_EQ (chmod (out.c_str(), 0640), 0);
            }
          // Taken after the preparations and compared after the run, so a leftover temporary file
          // is found under any name.
          const auto before = testutil::dir_entries (dir.path());

          // Each command has a shell to itself, so the memory limit set by ulimit in one row ends
          // with that row.
          auto run = shell (c.command);
          EXPECT_EQ (run.status, 1);
          EXPECT_EQ (run.err.substr (0, c.error.size()), c.error) << run.err;
          EXPECT_EQ (testutil::dir_entries (dir.path()), before);
          if (exists)
            {
              EXPECT_EQ (read_file (out), "the old output\n");
              EXPECT_EQ (testutil::lstat_mode (out) & 07777, 0640u);
            }
        }
    }
}

// Ended by a signal while it waits for more input, one it can catch or
// not: the old output stays, and nothing is left beside it.
TEST (AddFormats, InterruptedAddLeavesTheOutputAlone)
{
  // the signals that dump core must not leave a core file behind
  const struct rlimit no_core = { 0, 0 };
  // The limit is inherited by child processes, so it has to be set before the first one is
  // started.
  ASSERT_EQ (setrlimit (RLIMIT_CORE, &no_core), 0);
  // SIGKILL cannot be caught, so the program gets no chance to clean up: for that signal the
  // directory must be in order already while the output is still being written.
  for (int sig : { SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGUSR1, SIGALRM, SIGXCPU })
    {
      SCOPED_TRACE (strsignal (sig));
      TempDir dir;
      const std::string fifo = dir.path ("in.fifo"), out = dir.path ("out.wav");
      ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
      write_file (out, "the old output\n");
      // our end stays open, so the program keeps waiting for more
      const int fifo_fd = open (fifo.c_str(), O_RDWR);
      ASSERT_GE (fifo_fd, 0);
      const std::string some_audio (4096 * 4, '\x11');
      // These 16384 bytes are 4096 stereo frames and fit into the buffer of the FIFO, so the write
      // returns although nobody is reading yet.
      ASSERT_EQ (write (fifo_fd, some_audio.data(), some_audio.size()), ssize_t (some_audio.size()));

      const std::string log = dir.path ("log");
      const pid_t       pid = testutil::spawn_for_signal (
        { QUILTONE_BIN, "add", "--input-format", "raw", "--raw-rate", "44100", fifo, out, message }, sig, log);
      ASSERT_GT (pid, 0);

      // the output is open once its name is reported
      const bool started = testutil::wait_until ([&] { return read_file (log).find ("Output:") != std::string::npos; });
      // Sent even if the program did not report its output in time, so that no child is left
      // waiting; the checks on started and ended come after the cleanup.
      kill (pid, sig);
      int  wstatus = 0;
      // WNOHANG lets waitpid return at once while the child still runs, and wait_until repeats the
      // call until the child has ended or its patience is over.
      bool ended = testutil::wait_until ([&] { return waitpid (pid, &wstatus, WNOHANG) == pid; });
      if (!ended)
        {
          // A child that survived the signal is ended by force and collected, or it would go on
          // waiting beyond this test.
          kill (pid, SIGKILL);
          waitpid (pid, &wstatus, 0);
        }
      close (fifo_fd);

      EXPECT_TRUE (started) << read_file (log);
      EXPECT_TRUE (ended);
      // The process must die from the signal itself and not turn it into an exit status, so that
      // whoever started it can see the cause.
      EXPECT_TRUE (WIFSIGNALED (wstatus) && WTERMSIG (wstatus) == sig) << wstatus;
      EXPECT_EQ (read_file (out), "the old output\n");
      // The listing holds just what the test made, so a partly written output beside out.wav would
      // fail here.
      EXPECT_EQ (testutil::dir_entries (dir.path()), (std::vector<std::string> { "in.fifo", "log", "out.wav" }));
    }
}

// A named output follows the rules of every written file: a symlink leads
// to the file that is replaced, a replaced file keeps owner, group and mode,
// a new one gets the usual mode; a device or FIFO is written in place.
TEST (AddFormats, OutputLinksOwnersAndDevices)
{
  TempDir        dir;
  const NoiseWav wav = make_noise_wav (dir, 5000);
  const std::vector<std::string> raw = { "--output-format", "raw", "--raw-rate", "44100" };

  auto fresh = quiltone (args ({ "add", "-q", wav.path, dir.path ("new.wav"), message }, unmarked));
  ASSERT_EQ (fresh.status, 0) << fresh.err;
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the new file must have mode 0644.
  const mode_t mask = umask (0);
  umask (mask);
  EXPECT_EQ (testutil::lstat_mode (dir.path ("new.wav")) & 07777, 0666u & ~mask);

  const std::string target = dir.path ("target.wav"), link = dir.path ("link.wav");
  write_file (target, "old");
  ASSERT_EQ (chmod (target.c_str(), 0640), 0);
  // Giving a file to another owner needs root, so ownership is tested only then; the mode is
  // checked for every user.
  if (geteuid() == 0)
    {
      ASSERT_EQ (chown (target.c_str(), 65534, 65534), 0);
    }
  // The link holds a relative name, which counts from the directory of the link and not from the
  // one the program runs in.
  ASSERT_EQ (symlink ("target.wav", link.c_str()), 0);
  auto linked = quiltone (args ({ "add", "-q", wav.path, link, message }, unmarked));
  ASSERT_EQ (linked.status, 0) << linked.err;
  // Renaming a finished file over the link itself would leave the right samples under that name
  // but destroy the link.
  EXPECT_TRUE (S_ISLNK (testutil::lstat_mode (link)));
  EXPECT_TRUE (read_file (target).substr (44) == wav.pcm);
  struct stat st;
  ASSERT_EQ (stat (target.c_str(), &st), 0);
  EXPECT_EQ (st.st_mode & 07777, 0640u);
  if (geteuid() == 0)
    {
      EXPECT_EQ (st.st_uid, 65534u);
      EXPECT_EQ (st.st_gid, 65534u);
    }

  const std::string fifo = dir.path ("out.fifo");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so cat is started in the background first. The
  // status is saved before wait, which would replace it, and wait makes sure that got.raw is
  // complete when it is read.
  auto piped = shell ("cat '" + fifo + "' > '" + dir.path ("got.raw") + "' & '" + QUILTONE_BIN + "' add -q " +
                      "--output-format raw --raw-rate 44100 --strength 0 --test-no-limiter '" + wav.path + "' '" +
                      fifo + "' " + message + "; status=$?; wait; exit $status");
  ASSERT_EQ (piped.status, 0) << piped.err;
  EXPECT_TRUE (S_ISFIFO (testutil::lstat_mode (fifo)));
  EXPECT_TRUE (read_file (dir.path ("got.raw")) == wav.pcm);

  const std::string full = dir.path ("full");
  // Skipping ends the test here, so whatever does not need the device has to stand above this
  // point.
  if (!testutil::make_memory_device (full, 7))
    GTEST_SKIP() << "no private device nodes here";
  // Writes to this device fail for lack of space. The WAV run reports it when writing to the file
  // fails and the raw run when writing samples, hence the two different messages.
  auto wav_full = quiltone ({ "add", "-q", wav.path, full, message });
  EXPECT_EQ (wav_full.status, 1);
  EXPECT_EQ (wav_full.err, "quiltone: error writing to " + full + ": System error : No space left on device.\n");
  auto raw_full = quiltone (args ({ "add", "-q", wav.path, full, message }, raw));
  EXPECT_EQ (raw_full.status, 1);
  EXPECT_EQ (raw_full.err, "quiltone output write failed: write sample data failed (No space left on device)\n");
  // After the failures the name must still be the device; an ordinary file in its place would mean
  // that it was replaced and not written to.
  EXPECT_TRUE (S_ISCHR (testutil::lstat_mode (full)));
}

TEST (AddFormats, ErrorMessages)
{
  TempDir        dir;
  const NoiseWav wav = make_noise_wav (dir, 5000);
  const std::string out = dir.path ("out.wav");

  // expected_start is compared with the beginning of standard error alone, as system messages may
  // follow. In these rows output_made is false throughout: a failed run leaves no output file.
  struct Case { const char *name; std::vector<std::string> args; std::string expected_start; bool output_made; };
  const Case cases[] = {
    { "missing input", { "add", dir.path ("nosuch.wav"), out, message },
      "quiltone: error opening " + dir.path ("nosuch.wav") + ": ", false },
    { "output in a missing directory", { "add", wav.path, dir.path ("no/out.wav"), message },
      "quiltone: error writing to " + dir.path ("no/out.wav") + ": ", false },
    { "bad message", { "add", wav.path, out, "0g" }, "quiltone: cannot parse bits '0g'\n", false },
    { "strict message size", { "add", "--strict", wav.path, out, "abc" },
      "quiltone: number of message bits must match payload size (128 bits)\n", false },
    { "raw output rate", { "add", "--output-format", "raw", "--raw-rate", "48000", wav.path, out, message },
      "Input:        " + wav.path + "\nOutput:       " + out + "\nRaw Output:   48000 Hz, 2 Channels, 16 Bit", false },
    // refused from the input alone, before the output is opened
    { "unsupported rate", { "add", "--format", "raw", "--raw-rate", "100", wav.path, out, message },
      "quiltone: resampling from old_rate=44100 to new_rate=100 not implemented\n", false },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      // An output from an earlier row would make the check for its existence meaningless.
      unlink (out.c_str());
      auto run = quiltone (c.args);
      EXPECT_EQ (run.status, 1);
      EXPECT_EQ (run.err.substr (0, c.expected_start.size()), c.expected_start) << run.err;
      EXPECT_EQ (access (out.c_str(), F_OK) == 0, c.output_made);
    }

  // With -q the info lines are left out, so the whole of standard error can be compared. The same
  // rate mismatch without -q is a row in the table above, where the info lines come first.
  auto rates = quiltone ({ "add", "-q", "--output-format", "raw", "--raw-rate", "48000", wav.path, out, message });
  EXPECT_EQ (rates.err, "quiltone: input sample rate (44100) and output sample rate (48000) don't match\n");
  auto channels = quiltone ({ "add", "-q", "--output-format", "raw", "--raw-rate", "44100", "--raw-channels", "1",
                              wav.path, out, message });
  EXPECT_EQ (channels.err, "quiltone: input channels (2) and output channels (1) don't match\n");
  auto resampler = quiltone ({ "add", "-q", "--format", "raw", "--raw-rate", "1", wav.path, out, message });
  // Two lines are expected because both directions are tried, input rate to 44100 and 44100 back
  // to the output rate, and each one is refused.
  EXPECT_EQ (resampler.err, "quiltone: resampling from old_rate=1 to new_rate=44100 not implemented\n"
                            "quiltone: resampling from old_rate=44100 to new_rate=1 not implemented\n");
  // labels stand in for the names
  auto labels = quiltone ({ "add", "--set-input-label", "song", "--set-output-label", "marked", wav.path, out,
                            message });
  EXPECT_EQ (labels.status, 0);
  // The two label lines have 19 and 21 characters; the remaining 2 are the start of the message
  // line, which shows that nothing else stands between them.
  EXPECT_EQ (labels.err.substr (0, 42), "Input:        song\nOutput:       marked\nMe");
}
