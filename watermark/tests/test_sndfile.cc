// Sound-file streams over libsndfile: the depth and encoding reported for
// each kind of file (written by libsndfile itself at test time), sample
// values, output depth rules and clipping, memory and standard-input reading.
#include "audiostream.hh"
#include "params.hh"
#include "sfinputstream.hh"
#include "sfoutputstream.hh"
#include "testutil.hh"
#include "wavdata.hh"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <typeinfo>
#include <unistd.h>

namespace {

// Returns interleaved samples with a different pitch per channel: 440 Hz in channel 0, 550 Hz in
// channel 1, 660 Hz in channel 2. Since the channels differ, swapped or shifted channels show up
// in a sample comparison.
std::vector<float>
sine (size_t n_frames, int n_channels, int rate, float amplitude)
{
  std::vector<float> samples;
  for (size_t i = 0; i < n_frames; i++)
    for (int c = 0; c < n_channels; c++)
      samples.push_back (amplitude * std::sin (2 * M_PI * (440 + 110 * c) * i / rate));
  return samples;
}

// Writes a file in the given libsndfile format; false when this libsndfile cannot.
bool
write_sound_file (const std::string& filename, int format, int n_channels, int rate, const std::vector<float>& samples)
{
  // For writing, libsndfile takes rate, channel count and format from this struct; the rest stays
  // zero.
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = n_channels;
  info.format = format;
  SNDFILE *sndfile = sf_open (filename.c_str(), SFM_WRITE, &info);
  if (!sndfile)
    return false;
  // no clipping of the writer: hot inputs must reach the file as they are
  sf_writef_float (sndfile, samples.data(), samples.size() / n_channels);
  // Closing completes the header and flushes the encoder, so the file can only be read back after
  // this.
  sf_close (sndfile);
  return true;
}

// Decodes a whole file with libsndfile directly, as a reference that does not depend on
// SFInputStream. The result is interleaved, and empty if the file cannot be opened.
std::vector<float>
read_with_libsndfile (const std::string& filename)
{
  // libsndfile expects a zero format when it opens a file for reading and fills in the struct
  // itself.
  SF_INFO info = {};
  SNDFILE *sndfile = sf_open (filename.c_str(), SFM_READ, &info);
  if (!sndfile)
    return {};
  std::vector<float> samples (info.frames * info.channels);
  sf_count_t n = sf_readf_float (sndfile, samples.data(), info.frames);
  // The buffer was sized from the frame count in the header; keep only what was really decoded.
  samples.resize (n * info.channels);
  sf_close (sndfile);
  return samples;
}

// Reads a file image in memory as full-range 32-bit integers. A float has only 24 significant
// bits, so reading floats would hide the lowest bits that the clipping and truncation test looks
// at. Empty if the image cannot be opened.
std::vector<int>
read_ints (const std::vector<unsigned char>& file)
{
  std::vector<int> result;
  SF_INFO info = {};
  SFVirtualData vdata;
  vdata.set_input (&file);
  SNDFILE *sndfile = sf_open_virtual (vdata.io(), SFM_READ, &info, &vdata);
  if (!sndfile)
    return result;
  result.resize (info.frames * info.channels);
  sf_readf_int (sndfile, result.data(), info.frames);
  sf_close (sndfile);
  return result;
}

// Returns the container and sample encoding that libsndfile recognises in a file image, combined
// as in SF_INFO::format, or -1 if it cannot be opened.
int
memory_format (const std::vector<unsigned char>& file)
{
  SF_INFO info = {};
  SFVirtualData vdata;
  vdata.set_input (&file);
  SNDFILE *sndfile = sf_open_virtual (vdata.io(), SFM_READ, &info, &vdata);
  if (!sndfile)
    return -1;
  sf_close (sndfile);
  return info.format;
}

// Largest difference over the common length of both vectors. Extra values in the longer one are
// ignored and an empty vector gives 0, so lengths need a check of their own.
double
max_abs_diff (const std::vector<float>& a, const std::vector<float>& b)
{
  double d = 0;
  for (size_t i = 0; i < std::min (a.size(), b.size()); i++)
    d = std::max (d, std::fabs (double (a[i]) - b[i]));
  return d;
}

} // namespace

// Each case is written by libsndfile, opened through AudioInputStream::create and loaded
// completely, so both the reported properties and the sample values are compared with what went
// in.
TEST (SFInputStream, DepthAndEncodingOfEachFileKind)
{
  struct Case
  {
    const char *name;
    int         format;
    int         bit_depth;
    Encoding    encoding;
    // For integer formats this is one quantisation step, for example 1/128 for 8 bits. 0 demands
    // identical floats, and a negative value skips the sample comparison.
    double      max_error;   // against the signal written; lossy codecs only roughly
    // Only the Opus case overrides this, because Opus does not support 44100 Hz.
    int         rate = 44100;
  };
  const Case cases[] = {
    { "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, Encoding::UNSIGNED, 1.0 / 128 },
    { "s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8, Encoding::SIGNED, 1.0 / 128 },
    { "16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, Encoding::SIGNED, 1.0 / 32768 },
    { "24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, Encoding::SIGNED, 1.0 / 8388608 },
    { "32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32, Encoding::SIGNED, 1e-7 },
    { "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32, Encoding::FLOAT, 0 },
    { "double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 64, Encoding::FLOAT, 0 },
    { "24.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 24, Encoding::SIGNED, 1.0 / 8388608 },
    { "16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16, Encoding::SIGNED, 1.0 / 32768 },
    { "16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, Encoding::SIGNED, 1.0 / 32768 },
    { "24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, Encoding::SIGNED, 1.0 / 8388608 },
    { "vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 24, Encoding::SIGNED, 0.1 },
    { "opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 24, Encoding::SIGNED, -1, 48000 },
  };
  testutil::TempDir dir;
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::vector<float> signal = sine (4000, 2, c.rate, 0.5f);
      const std::string filename = dir.path (c.name);
      ASSERT_TRUE (write_sound_file (filename, c.format, 2, c.rate, signal)) << sf_strerror (nullptr);

      Error err (Error::Code::NONE);
      auto in = AudioInputStream::create (filename, err);
      ASSERT_TRUE (in) << err.message();
      // typeid of the dereferenced pointer gives the dynamic type, so this checks which stream
      // class create picked for the file.
      EXPECT_EQ (typeid (*in), typeid (SFInputStream));
      EXPECT_EQ (in->bit_depth(), c.bit_depth);
      EXPECT_EQ (in->encoding(), c.encoding);
      EXPECT_EQ (in->n_channels(), 2);
      EXPECT_EQ (in->sample_rate(), c.rate);

      WavData wav_data;
      // An Error converts to true on failure, so ASSERT_FALSE around a call means that it has to
      // succeed.
      ASSERT_FALSE (wav_data.load (in.get()));
      if (c.max_error < 0)   // opus: its pre-skip makes the length approximate
        {
          EXPECT_NEAR (double (wav_data.n_frames()), 4000, 1000);
          continue;
        }
      EXPECT_EQ (wav_data.n_frames(), 4000u);
      EXPECT_LE (max_abs_diff (wav_data.samples(), signal), c.max_error);
      // The upper bound is exclusive: the largest 16-bit value, for example, is 32767/32768. A NaN
      // fails here too, as both comparisons are false for it.
      for (float value : wav_data.samples())
        ASSERT_TRUE (value >= -1 && value < 1) << value;
    }
}

// A byte b should be read as (b - 128) / 128: 0x00 gives -1, 0x80 gives 0, 0xC0 (192) gives 64/128
// = 0.5 and 0xFF gives 127/128. The header is built by hand so that the exact sample bytes are
// known.
TEST (SFInputStream, UnsignedEightBitCoversFullScale)
{
  // mono 8-bit PCM WAV with the sample bytes 0x00, 0x80, 0xC0, 0xFF
  const unsigned char header[] = {
    'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x40, 0x1f, 0, 0, 1, 0, 8, 0,
    'd', 'a', 't', 'a', 4, 0, 0, 0, 0x00, 0x80, 0xC0, 0xFF
  };
  const std::vector<unsigned char> file (std::begin (header), std::end (header));

  SFInputStream in;
  ASSERT_FALSE (in.open (&file));
  EXPECT_EQ (in.bit_depth(), 8);
  EXPECT_EQ (in.encoding(), Encoding::UNSIGNED);
  std::vector<float> samples;
  // Asking for 10 frames where only 4 exist is not an error; the vector just comes back shorter.
  ASSERT_FALSE (in.read_frames (samples, 10));
  EXPECT_EQ (samples, std::vector<float> ({ -1.0f, 0.0f, 0.5f, 127.0f / 128 }));
}

TEST (SFInputStream, LossyDecodersSaturateInsteadOfWrapping)
{
  // decoded values beyond full scale must not turn into their opposite sign
  testutil::TempDir dir;
  const int formats[] = { SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III };
  for (int format : formats)
    {
      SCOPED_TRACE (format);
      const std::string filename = dir.path ("hot");
      ASSERT_TRUE (write_sound_file (filename, format, 1, 44100, sine (22050, 1, 44100, 1.5f)));

      // The unclipped values as libsndfile decodes them; clamping these gives the expected result
      // for each sample.
      const std::vector<float> decoded = read_with_libsndfile (filename);
      WavData wav_data;
      ASSERT_FALSE (wav_data.load (filename));
      ASSERT_EQ (wav_data.n_values(), decoded.size());
      // Counts the decoded values beyond full scale. Without enough of them the comparison with
      // std::clamp would pass even if nothing ever had to saturate. A sine of amplitude 1.5 is
      // above 1 in magnitude for about 53 % of the time, roughly 11800 of 22050 samples, so
      // requiring 1000 leaves a wide margin.
      size_t overs = 0;
      for (size_t i = 0; i < decoded.size(); i++)
        {
          overs += std::fabs (decoded[i]) > 1;
          ASSERT_FLOAT_EQ (wav_data.samples()[i], std::clamp (decoded[i], -1.0f, 1.0f)) << "value " << i;
        }
      EXPECT_GT (overs, 1000u);
    }
}

TEST (SFInputStream, UnknownSubformatWarnsAndAssumes32Bits)
{
  testutil::TempDir dir;
  const std::string filename = dir.path ("ulaw.wav");
  const std::vector<float> signal = sine (1000, 1, 8000, 0.5f);
  ASSERT_TRUE (write_sound_file (filename, SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, 8000, signal));

  // Capturing has to start before create, since the warning is printed while the file is opened.
  testing::internal::CaptureStderr();
  Error err (Error::Code::NONE);
  auto in = AudioInputStream::create (filename, err);
  // The 10 in the message is hexadecimal: SF_FORMAT_ULAW is 0x0010.
  EXPECT_EQ (testing::internal::GetCapturedStderr(),
             "quiltone: unknown input stream subformat 10, estimated bit_depth is 32\n");
  ASSERT_TRUE (in);
  EXPECT_EQ (in->bit_depth(), 32);
  EXPECT_EQ (in->encoding(), Encoding::SIGNED);

  WavData wav_data;
  ASSERT_FALSE (wav_data.load (in.get()));
  // The steps of u-law grow with the level and are about 1/64 just below 0.5, so the tolerance has
  // to be much wider than for linear PCM.
  EXPECT_LE (max_abs_diff (wav_data.samples(), signal), 0.02);
}

// Unlike the lossy integer case above, samples from a float file keep values beyond full scale.
// All three values are exact in binary, so they can be compared for equality.
TEST (SFInputStream, FloatInputIsNotClipped)
{
  testutil::TempDir dir;
  const std::string filename = dir.path ("float.wav");
  ASSERT_TRUE (write_sound_file (filename, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, { 1.5f, -3.0f, 0.25f }));

  WavData wav_data;
  ASSERT_FALSE (wav_data.load (filename));
  EXPECT_EQ (wav_data.samples(), std::vector<float> ({ 1.5f, -3.0f, 0.25f }));
}

// The cases pin how a requested depth and encoding map to a file format. Integer depths go up to
// the next of 16, 24 and 32 bits, with 64 reduced to 32, and unsigned input becomes signed output.
// Float input stays float or double in WAV and RF64, but becomes 24-bit integer in FLAC, which has
// no float samples.
TEST (SFOutputStream, DepthAndEncodingRules)
{
  using OF = SFOutputStream::OutFormat;
  struct Case
  {
    int      bit_depth;
    Encoding encoding;
    OF       out_format;
    int      format;
    // The depth of the file really written, not the requested one: 20 bits are reported as 24.
    // Floating point output reports 0.
    int      reported_depth;
  };
  const Case cases[] = {
    { 8, Encoding::UNSIGNED, OF::WAV, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16 },
    { 16, Encoding::SIGNED, OF::WAV, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16 },
    { 20, Encoding::SIGNED, OF::WAV, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24 },
    { 24, Encoding::SIGNED, OF::RF64, SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 24 },
    { 32, Encoding::UNSIGNED, OF::WAV, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32 },
    { 64, Encoding::SIGNED, OF::WAV, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32 },
    { 32, Encoding::FLOAT, OF::WAV, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0 },
    { 64, Encoding::FLOAT, OF::RF64, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE, 0 },
    { 8, Encoding::SIGNED, OF::FLAC, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16 },
    { 20, Encoding::SIGNED, OF::FLAC, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24 },
    { 32, Encoding::FLOAT, OF::FLAC, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24 },
  };
  for (const auto& c : cases)
    {
      // Hexadecimal, so that a failing format can be looked up in sndfile.h.
      SCOPED_TRACE (testing::Message() << c.bit_depth << " bits, format " << std::hex << c.format);
      const std::vector<float> signal = sine (3000, 2, 48000, 0.5f);

      std::vector<unsigned char> file;
      {
        SFOutputStream out;
        ASSERT_FALSE (out.open (&file, 2, 48000, c.bit_depth, c.encoding, c.out_format));
        EXPECT_EQ (out.bit_depth(), c.reported_depth);
        EXPECT_EQ (out.n_channels(), 2);
        EXPECT_EQ (out.sample_rate(), 48000);
        // written in pieces, as the embedding loop does
        ASSERT_FALSE (out.write_frames (std::vector<float> (signal.begin(), signal.begin() + 2000)));
        // An empty write has to succeed and add nothing; the count of 3000 frames below would show
        // otherwise.
        ASSERT_FALSE (out.write_frames ({}));
        ASSERT_FALSE (out.write_frames (std::vector<float> (signal.begin() + 2000, signal.end())));
        ASSERT_FALSE (out.close());
      }
      EXPECT_EQ (memory_format (file), c.format);

      SFInputStream in;
      ASSERT_FALSE (in.open (&file));
      EXPECT_EQ (in.n_frames(), 3000u);
      EXPECT_EQ (in.sample_rate(), 48000);
      std::vector<float> samples;
      // More than the 3000 frames available, so this read returns everything.
      ASSERT_FALSE (in.read_frames (samples, 5000));
      EXPECT_EQ (samples.size(), signal.size());
      // One 16-bit step, the coarsest depth among the cases, serves as the limit for all of them.
      EXPECT_LE (max_abs_diff (samples, signal), 1.0 / 32768);
      // Reading at the end of the stream succeeds with no samples; that, not an error, is how a
      // caller notices the end.
      ASSERT_FALSE (in.read_frames (samples, 5000));
      EXPECT_TRUE (samples.empty());
    }
}

// A sample is scaled by 2^31, clipped and cut to an integer. 0.5 becomes 2^30, while 1.0 would
// become 2^31, one more than INT_MAX, and so is clipped; -1.0 fits exactly as INT_MIN. -1.5 steps
// become -1, where rounding down would give -2, and 1.75 steps become 1, where rounding to nearest
// would give 2. Converting an out-of-range float or a NaN to int is undefined in C++, so these
// need handling before the conversion.
TEST (SFOutputStream, IntegerOutputClipsAndTruncatesTowardZero)
{
  struct Case { float value; int expected; };
  const Case cases[] = {
    { 0.5f, 1 << 30 },
    { 1.0f, INT_MAX },
    { 2.0f, INT_MAX },
    { -1.0f, INT_MIN },
    { -3.0f, INT_MIN },
    { -1.5f / 2147483648.0f, -1 },   // toward zero, not toward minus infinity
    { 1.75f / 2147483648.0f, 1 },
    { NAN, 0 },
    { INFINITY, INT_MAX },
    { -INFINITY, INT_MIN },
  };
  std::vector<float> values;
  for (const auto& c : cases)
    values.push_back (c.value);

  std::vector<unsigned char> file;
  SFOutputStream out;
  ASSERT_FALSE (out.open (&file, 1, 44100, 32, Encoding::SIGNED, SFOutputStream::OutFormat::WAV));
  ASSERT_FALSE (out.write_frames (values));
  ASSERT_FALSE (out.close());

  const std::vector<int> ints = read_ints (file);
  // Has to stop the test on a mismatch, as the loop below indexes cases by the position in ints.
  ASSERT_EQ (ints.size(), std::size (cases));
  for (size_t i = 0; i < ints.size(); i++)
    EXPECT_EQ (ints[i], cases[i].expected) << "value " << cases[i].value;
}

// Float output is limited to -1..1 although the format could hold more, while float input is
// passed on unclipped. Values within the range have to come back unchanged.
TEST (SFOutputStream, FloatOutputClipsToFullScale)
{
  std::vector<unsigned char> file;
  SFOutputStream out;
  ASSERT_FALSE (out.open (&file, 1, 44100, 32, Encoding::FLOAT, SFOutputStream::OutFormat::WAV));
  ASSERT_FALSE (out.write_frames ({ 1.5f, -2.0f, 0.25f, -0.75f }));
  ASSERT_FALSE (out.close());

  SFInputStream in;
  ASSERT_FALSE (in.open (&file));
  std::vector<float> samples;
  ASSERT_FALSE (in.read_frames (samples, 10));
  EXPECT_EQ (samples, std::vector<float> ({ 1.0f, -1.0f, 0.25f, -0.75f }));
}

// Reads of any count, one after the other, give the values of one whole read
// by libsndfile (whose float scaling of integer files is ours).
TEST (SFInputStream, ReadsOfVaryingCountsMatchTheWholeFile)
{
  testutil::TempDir dir;
  const std::vector<float> signal = sine (3000, 3, 44100, 0.7f);
  for (int format : { SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                      SF_FORMAT_WAV | SF_FORMAT_PCM_32 })
    {
      SCOPED_TRACE (format);
      const std::string filename = dir.path ("in.wav");
      ASSERT_TRUE (write_sound_file (filename, format, 3, 44100, signal));
      const std::vector<float> whole = read_with_libsndfile (filename);
      ASSERT_EQ (whole.size(), signal.size());

      SFInputStream in;
      ASSERT_FALSE (in.open (filename));
      std::vector<float> all, samples;
      // The counts run 1, 7, 49, 343, 399, 791, 532, 721, 42, 294, mixing tiny and large reads.
      // The first nine add up to 2885 frames, so the last request for 294 gets only the remaining
      // 115. The count never becomes 0, which would loop forever: a power of 7 is not divisible by
      // 11, a factor of 1001.
      for (size_t count = 1; all.size() < whole.size(); count = count * 7 % 1001)
        {
          ASSERT_FALSE (in.read_frames (samples, count));
          ASSERT_EQ (samples.size(), std::min (count * 3, whole.size() - all.size()));
          all.insert (all.end(), samples.begin(), samples.end());
        }
      EXPECT_EQ (all, whole);
      ASSERT_FALSE (in.read_frames (samples, 5));
      EXPECT_TRUE (samples.empty());
    }
}

// 16-bit data is read as such and scaled by 2^-15: every value, full scale included, exactly.
TEST (SFInputStream, SixteenBitValuesAreExact)
{
  testutil::TempDir        dir;
  // Both ends of the 16-bit range, their neighbourhood and the values around zero; eight values
  // make four stereo frames.
  const std::vector<short> values { -32768, -32767, -12345, -1, 0, 1, 12345, 32767 };
  for (int format : { SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
                      SF_FORMAT_FLAC | SF_FORMAT_PCM_16 })
    {
      SCOPED_TRACE (format);
      const std::string filename = dir.path ("in");
      // Written as shorts rather than through write_sound_file, so that no float conversion can
      // alter the values before they reach the file.
      SF_INFO           info = {};
      info.samplerate = 44100;
      info.channels = 2;
      info.format = format;
      SNDFILE *sndfile = sf_open (filename.c_str(), SFM_WRITE, &info);
      ASSERT_TRUE (sndfile);
      sf_writef_short (sndfile, values.data(), values.size() / 2);
      sf_close (sndfile);

      SFInputStream in;
      ASSERT_FALSE (in.open (filename));
      std::vector<float> samples;
      ASSERT_FALSE (in.read_frames (samples, 100));
      ASSERT_EQ (samples.size(), values.size());
      // Exact equality is right here: 16 bits fit into a float, and dividing by a power of two
      // does not round. -32768 gives exactly -1.
      for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ (samples[i], values[i] / 32768.0f) << values[i];
    }
}

// A second stream at a given frame, for reading parts of a file in parallel:
// only where libsndfile seeks frame by frame, and with the same values.
TEST (SFInputStream, OpenAtStartsAtTheGivenFrame)
{
  struct Case { const char *name; int format; bool can_open_at; };
  const Case cases[] = {
    { "16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true },
    { "24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true },
    { "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true },
    { "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, true },
    { "16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true },
    { "24.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, true },
    { "16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false },
    { "vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false },
  };
  testutil::TempDir dir;
  const size_t      n_frames = 5000;
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string filename = dir.path (c.name);
      ASSERT_TRUE (write_sound_file (filename, c.format, 2, 44100, sine (n_frames, 2, 44100, 0.5f)));

      SFInputStream in;
      ASSERT_FALSE (in.open (filename));
      EXPECT_EQ (in.can_open_at(), c.can_open_at);
      // Where frame-exact opening is not offered, open_at returns null even for frame 0, so a
      // caller has to be able to read such files in sequence.
      if (!c.can_open_at)
        {
          EXPECT_FALSE (in.open_at (0));
          continue;
        }
      std::vector<float> whole, part;
      ASSERT_FALSE (in.read_frames (whole, n_frames));

      // The first stream is already at its end here, so the new one has to have a position of its
      // own. Frame 1234 of a stereo file starts at value 2468.
      auto at = in.open_at (1234);
      ASSERT_TRUE (at);
      ASSERT_FALSE (at->read_frames (part, n_frames));
      EXPECT_EQ (part, std::vector<float> (whole.begin() + 1234 * 2, whole.end()));

      // The position just behind the last frame is valid and gives an empty read; one frame
      // further is refused.
      auto at_end = in.open_at (n_frames);
      ASSERT_TRUE (at_end);
      ASSERT_FALSE (at_end->read_frames (part, 10));
      EXPECT_TRUE (part.empty());
      EXPECT_FALSE (in.open_at (n_frames + 1));

      // the first stream seeks too
      ASSERT_FALSE (in.seek (n_frames - 2));
      // Only two frames are left after the seek, so four values come back.
      ASSERT_FALSE (in.read_frames (part, 10));
      EXPECT_EQ (part, std::vector<float> (whole.end() - 4, whole.end()));
      // EXPECT_TRUE on an Error: seeking beyond the end has to be reported as a failure.
      EXPECT_TRUE (in.seek (n_frames + 1));
    }

  // no file name to open again
  const std::string wav = dir.path ("16.wav");
  std::vector<unsigned char> bytes;
  {
    std::ifstream file (wav, std::ios::binary);
    bytes.assign (std::istreambuf_iterator<char> (file), {});
  }
  SFInputStream from_memory;
  ASSERT_FALSE (from_memory.open (&bytes));
  // The same WAV could be opened at a frame when it came from a file, so it is the source and not
  // the format that decides here.
  EXPECT_FALSE (from_memory.can_open_at());
}

// Writes of any size, one after the other, keep exactly their own values.
TEST (SFOutputStream, WritesOfVaryingSizesKeepTheirValues)
{
  for (Encoding encoding : { Encoding::SIGNED, Encoding::FLOAT })
    {
      SCOPED_TRACE (encoding == Encoding::FLOAT ? "float" : "integer");
      std::vector<unsigned char> file;
      SFOutputStream out;
      ASSERT_FALSE (out.open (&file, 1, 44100, 32, encoding, SFOutputStream::OutFormat::WAV));

      std::vector<float> written;
      // Small and empty writes follow larger ones, so values left over from an earlier write would
      // show up in the result.
      for (size_t n : { 9, 2, 0, 5, 1, 13, 3 })
        {
          std::vector<float> values;
          // Each value depends on its position in the whole output, so a lost, repeated or
          // misplaced one is noticed. The 33 values go from -1.5 to 2.5 in steps of 1/8, which
          // floats hold exactly.
          for (size_t i = 0; i < n; i++)
            values.push_back ((written.size() + i) * 0.125f - 1.5f);   // some beyond full scale, both ways
          ASSERT_FALSE (out.write_frames (values));
          written.insert (written.end(), values.begin(), values.end());
        }
      ASSERT_FALSE (out.close());

      SFInputStream in;
      ASSERT_FALSE (in.open (&file));
      std::vector<float> samples;
      ASSERT_FALSE (in.read_frames (samples, 100));
      ASSERT_EQ (samples.size(), written.size());
      // This holds for the integer file as well: 1.0 is stored as INT_MAX, and the nearest float
      // to that is 2^31, which scales back to exactly 1.
      for (size_t i = 0; i < written.size(); i++)
        EXPECT_EQ (samples[i], std::clamp (written[i], -1.0f, 1.0f)) << i;
    }
}

// Five values at two channels are two whole frames and one value over. The write still succeeds,
// and the fifth value is dropped.
TEST (SFOutputStream, IncompleteLastFrameIsNotWritten)
{
  std::vector<unsigned char> file;
  SFOutputStream out;
  ASSERT_FALSE (out.open (&file, 2, 44100, 16, Encoding::SIGNED, SFOutputStream::OutFormat::WAV));
  ASSERT_FALSE (out.write_frames ({ 0.5f, 0.5f, 0.25f, 0.25f, 0.125f }));
  ASSERT_FALSE (out.close());

  SFInputStream in;
  ASSERT_FALSE (in.open (&file));
  EXPECT_EQ (in.n_frames(), 2u);
}

TEST (SFInputStream, StandardInputIsReadAndDrainedAtClose)
{
  // a WAV followed by more bytes than a pipe holds: the writer only finishes
  // when the stream consumes everything
  std::vector<unsigned char> wav;
  {
    SFOutputStream out;
    ASSERT_FALSE (out.open (&wav, 1, 16000, 16, Encoding::SIGNED, SFOutputStream::OutFormat::WAV));
    ASSERT_FALSE (out.write_frames (sine (3000, 1, 16000, 0.5f)));
    ASSERT_FALSE (out.close());
  }
  std::string input (wav.begin(), wav.end());
  input += std::string (300000, 'x');

  // With SIGPIPE ignored, writing to a pipe without a reader returns an error to the writer loop
  // instead of ending the test process.
  signal (SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ (pipe (fds), 0);
  // Keeps the real standard input for restoring it later. Until then no ASSERT may be used, since
  // it would return from the test with descriptor 0 still on the pipe.
  const int saved_stdin = dup (0);
  dup2 (fds[0], 0);
  // Leaves descriptor 0 as the only read end, so that replacing it later closes the pipe for
  // reading and wakes a blocked writer.
  close (fds[0]);

  // The writer needs its own thread: the input is larger than the pipe, so writing it all before
  // reading would block forever. It returns how many bytes it got rid of.
  auto writer = std::async (std::launch::async, [&] {
    size_t pos = 0;
    while (pos < input.size())
      {
        ssize_t len = write (fds[1], input.data() + pos, input.size() - pos);
        if (len <= 0)
          break;
        pos += len;
      }
    // Without this the reader would never see the end of its input.
    close (fds[1]);
    return pos;
  });

  WavData wav_data;
  Error err = Error::Code::NONE;
  {
    // The stream lives only in this block, so it is closed before the wait below checks whether
    // the trailing bytes were consumed.
    SFInputStream in;
    err = in.open ("-");
    if (!err)
      err = wav_data.load (&in);
  }
  // Waits with a limit, so that a stream that fails to drain its input gives a failed check rather
  // than a hanging test.
  const bool drained = writer.wait_for (std::chrono::seconds (20)) == std::future_status::ready;

  dup2 (saved_stdin, 0);   // also ends a writer that was left blocked
  close (saved_stdin);
  ASSERT_FALSE (err) << err.message();
  EXPECT_TRUE (drained);
  EXPECT_EQ (writer.get(), input.size());
  // The trailing bytes are consumed but must not be taken for audio: only the frames of the WAV
  // count.
  EXPECT_EQ (wav_data.n_frames(), 3000u);
  EXPECT_EQ (wav_data.sample_rate(), 16000);
}

TEST (SFOutputStream, OpenErrorCarriesLibraryMessage)
{
  SFOutputStream out;
  Error err = out.open ("/nonexistent-dir/out.wav", 1, 44100, 16, Encoding::SIGNED, SFOutputStream::OutFormat::WAV);
  ASSERT_TRUE (err);

  // Repeats the failing open directly in libsndfile, so that sf_strerror (nullptr) below gives its
  // text for this very error. The expected message then need not be spelled out here, where it
  // could vary with the system.
  SF_INFO info = {};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  EXPECT_FALSE (sf_open ("/nonexistent-dir/out.wav", SFM_WRITE, &info));
  EXPECT_STREQ (err.message(), sf_strerror (nullptr));

  // a stream whose open failed closes as a no-op
  EXPECT_FALSE (out.close());
}
