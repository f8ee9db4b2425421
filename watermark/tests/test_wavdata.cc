// WavData load and save, and the choice the stream factories make from the
// format settings and the file name.
#include "audiostream.hh"
#include "mp3inputstream.hh"
#include "params.hh"
#include "rawinputstream.hh"
#include "rawoutputstream.hh"
#include "sfinputstream.hh"
#include "sfoutputstream.hh"
#include "stdoutwavoutputstream.hh"
#include "testutil.hh"
#include "wavdata.hh"
#include "wavpipeinputstream.hh"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <typeinfo>
#include <unistd.h>

namespace {

// An input that delivers frames of a known pattern, reports whatever length
// it is told to, and can fail after some blocks.
class FakeInput : public AudioInputStream
{
public:
  // Frames the input really holds. It is separate from m_reported_frames so that a test can make
  // the claimed length disagree with the delivered one.
  size_t m_total_frames = 0;
  size_t m_reported_frames = 0;
  // Number of blocks that succeed before a read fails; a negative value switches the failure off.
  // With 2, the third read returns the error.
  int    m_fail_after_blocks = -1;
  size_t m_pos = 0;
  int    m_blocks = 0;

  int      bit_depth() const override     { return 24; }
  int      sample_rate() const override   { return 22050; }
  int      n_channels() const override    { return 2; }
  size_t   n_frames() const override      { return m_reported_frames; }
  Encoding encoding() const override      { return Encoding::SIGNED; }

  // Frame i is the pair (i * 0.001, -i * 0.001), so a lost, repeated or swapped sample shows in
  // its value. The block gets shorter at the end of the input and is then empty, which marks the
  // end without an error.
  Error
  read_frames (std::vector<float>& samples, size_t count) override
  {
    // Checked before the vector is cleared, so a failing read leaves the caller's previous block
    // in it; the count reaches the limit only through successful reads.
    if (m_fail_after_blocks >= 0 && m_blocks == m_fail_after_blocks)
      return Error ("fake read failure");
    m_blocks++;
    samples.clear();
    for (size_t i = 0; i < count && m_pos < m_total_frames; i++, m_pos++)
      {
        samples.push_back (m_pos * 0.001f);
        samples.push_back (-(m_pos * 0.001f));
      }
    return Error (Error::Code::NONE);
  }
};

// Keeps the global format settings of one test from leaking into the next.
class StreamFactoryTest : public ::testing::Test
{
protected:
  testutil::ParamsGuard m_params;
};

// Points a standard descriptor at a file for the life of the object.
class FdRedirect
{
  int m_fd;
  int m_saved;
public:
  FdRedirect (int fd, const std::string& filename, int flags) :
    m_fd (fd)
  {
    // Text still buffered belongs to the old target and must leave before the descriptor changes.
    fflush (stdout);
    m_saved = dup (fd);
    int file_fd = open (filename.c_str(), flags, 0644);
    dup2 (file_fd, fd);
    close (file_fd);
  }
  ~FdRedirect()
  {
    // Buffered output written during the redirection must reach the file before the descriptor is
    // put back, or it would appear on the real standard output.
    fflush (stdout);
    dup2 (m_saved, m_fd);
    close (m_saved);
  }
};

// Returns void because ASSERT_TRUE needs it; a failure there ends this function but not the
// calling test. The samples are interleaved, so their number divided by n_channels is the frame
// count.
void
write_wav (const std::string& filename, int n_channels, int rate, int subformat, const std::vector<float>& samples)
{
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = n_channels;
  info.format = SF_FORMAT_WAV | subformat;
  SNDFILE *sndfile = sf_open (filename.c_str(), SFM_WRITE, &info);
  ASSERT_TRUE (sndfile) << sf_strerror (nullptr);
  sf_writef_float (sndfile, samples.data(), samples.size() / n_channels);
  sf_close (sndfile);
}

int
file_format (const std::string& filename)
{
  // libsndfile wants the format field to be zero when it opens a file for reading; it fills in the
  // container and subformat bits returned below.
  SF_INFO info = {};
  SNDFILE *sndfile = sf_open (filename.c_str(), SFM_READ, &info);
  if (!sndfile)
    return -1;
  sf_close (sndfile);
  return info.format;
}

// Starts at the highest byte, pos + 3, and works down to pos: the bytes 28 00 00 00 in hex give
// 40. The caller must make sure that pos + 3 lies inside the string.
uint32_t
le32 (const std::string& bytes, size_t pos)
{
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | uint8_t (bytes[pos + i]);
  return v;
}

} // namespace

TEST (WavData, LoadReadsEveryFrameWhateverLengthTheStreamClaims)
{
  struct Case { const char *what; size_t reported; };
  const Case cases[] = {
    { "exact length", 3000 },
    { "unknown length", size_t (-1) },
    { "length far beyond memory", size_t (1) << 60 },   // a lying header must not be allocated up front
    { "length too short", 10 },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.what);
      FakeInput in;
      in.m_total_frames = 3000;
      in.m_reported_frames = c.reported;

      WavData wav_data;
      ASSERT_FALSE (wav_data.load (&in));
      EXPECT_EQ (wav_data.n_frames(), 3000u);
      EXPECT_EQ (wav_data.n_values(), 6000u);
      EXPECT_EQ (wav_data.n_channels(), 2);
      EXPECT_EQ (wav_data.sample_rate(), 22050);
      EXPECT_EQ (wav_data.bit_depth(), 24);
      // The last frame has index 2999; its left value sits at 2 * 2999 and is 2999 * 0.001 =
      // 2.999.
      EXPECT_FLOAT_EQ (wav_data.samples()[2 * 2999], 2.999f);
      EXPECT_FLOAT_EQ (wav_data.samples()[2 * 2999 + 1], -2.999f);
    }
}

TEST (WavData, ReadErrorKeepsSamplesSoFarAndPreviousFormat)
{
  WavData wav_data ({ 0.5f }, 1, 8000, 16);

  FakeInput in;
  in.m_total_frames = 5000;
  in.m_reported_frames = 5000;
  in.m_fail_after_blocks = 2;

  Error err = wav_data.load (&in);
  ASSERT_TRUE (err);
  EXPECT_STREQ (err.message(), "fake read failure");
  // Two blocks of 1024 stereo frames arrived before the error, 4096 values. They replace the old
  // sample while the channels, rate and depth stay those of the old data, so the two no longer
  // belong together.
  EXPECT_EQ (wav_data.n_values(), 2u * 2 * 1024);
  EXPECT_EQ (wav_data.n_channels(), 1);
  EXPECT_EQ (wav_data.sample_rate(), 8000);
  EXPECT_EQ (wav_data.bit_depth(), 16);
}

TEST (WavData, ZeroFrameFileKeepsItsFormat)
{
  testutil::TempDir dir;
  write_wav (dir.path ("empty.wav"), 3, 32000, SF_FORMAT_PCM_24, {});

  // Starts with samples and another format, so the load must both empty the data and take the
  // format from the header.
  WavData wav_data ({ 1, 2, 3 }, 1, 44100, 16);
  ASSERT_FALSE (wav_data.load (dir.path ("empty.wav")));
  EXPECT_EQ (wav_data.n_values(), 0u);
  EXPECT_EQ (wav_data.n_channels(), 3);
  EXPECT_EQ (wav_data.sample_rate(), 32000);
  EXPECT_EQ (wav_data.bit_depth(), 24);
}

TEST (WavData, FailedLoadLeavesDataUnchanged)
{
  testutil::TempDir dir;
  WavData wav_data ({ 0.25f, -0.25f }, 2, 48000, 24);
  // The open fails before any frame is read, so unlike after a read error the old samples survive
  // too.
  EXPECT_TRUE (wav_data.load (dir.path ("missing.wav")));
  EXPECT_EQ (wav_data.samples(), std::vector<float> ({ 0.25f, -0.25f }));
  EXPECT_EQ (wav_data.sample_rate(), 48000);
  EXPECT_EQ (wav_data.n_channels(), 2);
}

TEST (WavData, SaveWritesIntegerPcmOfTheStatedDepth)
{
  // depth given to the data -> subformat of the file and quantisation step
  struct Case { int bit_depth; int subformat; int file_bits; };
  const Case cases[] = {
    { 8, SF_FORMAT_PCM_16, 16 },
    { 16, SF_FORMAT_PCM_16, 16 },
    { 24, SF_FORMAT_PCM_24, 24 },
    { 32, SF_FORMAT_PCM_32, 32 },   // never float: the data carries no encoding
  };
  testutil::TempDir dir;
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.bit_depth);
      // Distance between two neighbouring PCM values on the scale from -1 to 1: for 16 bits 2^(1 -
      // 16) = 1/32768.
      const float step = std::ldexp (1.0f, 1 - c.file_bits);
      const std::vector<float> samples = { 0, 0.5f, -0.5f, 1000 * step, -1, 1.5f, -7.0f, NAN };
      // Values beyond the range are clipped: 1.5 becomes the largest code, 1 - step, and -7
      // becomes -1; NaN becomes 0. For 32 bits 1 - step rounds to 1 as a float.
      const std::vector<float> expected = { 0, 0.5f, -0.5f, 1000 * step, -1, 1 - step, -1, 0 };

      const std::string filename = dir.path ("out.wav");
      ASSERT_FALSE (WavData (samples, 2, 44100, c.bit_depth).save (filename));
      EXPECT_EQ (file_format (filename), SF_FORMAT_WAV | c.subformat);

      WavData loaded;
      ASSERT_FALSE (loaded.load (filename));
      EXPECT_EQ (loaded.n_channels(), 2);
      EXPECT_EQ (loaded.sample_rate(), 44100);
      EXPECT_EQ (loaded.bit_depth(), c.file_bits);
      ASSERT_EQ (loaded.n_values(), expected.size());
      for (size_t i = 0; i < expected.size(); i++)
        EXPECT_FLOAT_EQ (loaded.samples()[i], expected[i]) << "value " << i;
    }
}

TEST (WavData, SaveWithoutChannelsIsRefused)
{
  testutil::TempDir dir;
  EXPECT_TRUE (WavData().save (dir.path ("out.wav")));
  EXPECT_FALSE (std::filesystem::exists (dir.path ("out.wav")));
}

TEST_F (StreamFactoryTest, InputImplementationFollowsFormat)
{
  testutil::TempDir dir;
  const std::string wav = dir.path ("in.wav");
  write_wav (wav, 1, 44100, SF_FORMAT_PCM_16, std::vector<float> (100, 0.25f));

  Params::raw_input_format.set_sample_rate (44100);

  struct Case { Format format; const std::type_info& type; };
  const Case cases[] = {
    { Format::AUTO, typeid (SFInputStream) },
    { Format::RAW, typeid (RawInputStream) },
    { Format::WAV_PIPE, typeid (WavPipeInputStream) },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.type.name());
      Params::input_format = c.format;
      // Starts as a failure so that the check below proves that create overwrites it on success.
      Error err ("stale");
      auto in = AudioInputStream::create (wav, err);
      ASSERT_TRUE (in);
      EXPECT_FALSE (err);
      EXPECT_EQ (typeid (*in), c.type);
    }

  Params::input_format = Format::RF64;
  Error err (Error::Code::NONE);
  EXPECT_FALSE (AudioInputStream::create (wav, err));
  EXPECT_STREQ (err.message(), "selected format is not supported as input format");
}

TEST_F (StreamFactoryTest, AutoInputReportsLibsndfileMessageWhenNotMp3)
{
  testutil::TempDir dir;
  const std::string text = dir.path ("notes.txt");
  testutil::write_file (text, "these are not audio samples\n");

  SF_INFO info = {};
  SNDFILE *sndfile = sf_open (text.c_str(), SFM_READ, &info);
  ASSERT_FALSE (sndfile);
  // Copied right after the failed open, before another library call can replace the message.
  const std::string library_message = sf_strerror (nullptr);

  Params::input_format = Format::AUTO;
  Error err (Error::Code::NONE);
  EXPECT_FALSE (AudioInputStream::create (text, err));
  EXPECT_EQ (err.message(), library_message);
}

TEST_F (StreamFactoryTest, OutputToNamedFileIsWavOrRf64)
{
  testutil::TempDir dir;
  struct Case { Format format; const char *name; int container; };
  const Case cases[] = {
    { Format::AUTO, "a.wav", SF_FORMAT_WAV },
    { Format::AUTO, "b.rf64", SF_FORMAT_WAV },      // the extension is not looked at
    { Format::WAV_PIPE, "c.wav", SF_FORMAT_WAV },
    { Format::RF64, "d.wav", SF_FORMAT_RF64 },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      Params::output_format = c.format;
      Error err ("stale");
      auto out = AudioOutputStream::create (dir.path (c.name), 2, 44100, 16, Encoding::SIGNED, 10, err);
      ASSERT_TRUE (out);
      EXPECT_FALSE (err);
      EXPECT_EQ (typeid (*out), typeid (SFOutputStream));
      ASSERT_FALSE (out->write_frames (std::vector<float> (20, 0.5f)));
      ASSERT_FALSE (out->close());
      EXPECT_EQ (file_format (dir.path (c.name)), c.container | SF_FORMAT_PCM_16);
    }
}

TEST_F (StreamFactoryTest, OutputToStandardOutputAndRaw)
{
  testutil::TempDir dir;
  const std::string captured = dir.path ("stdout.bin");

  // the header of the standard-output WAV shows whether pipe markers were chosen
  struct Case { Format format; uint32_t riff_size; uint32_t data_size; };
  // Ten stereo frames of 16 bits are 10 * 2 * 2 = 40 data bytes. The RIFF size adds the 36 header
  // bytes that follow its own field: 44 in all less 8.
  const Case cases[] = {
    { Format::AUTO, 36 + 40, 40 },
    { Format::RF64, 36 + 40, 40 },
    { Format::WAV_PIPE, 0xFFFFFFFF, 0xFFFFFFFF },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (int (c.format));
      Params::output_format = c.format;
      {
        // Lives in a block of its own so that standard output is back before the file is read. The
        // stream is declared later and so destroyed earlier, while the redirection still holds.
        FdRedirect redirect (1, captured, O_WRONLY | O_CREAT | O_TRUNC);
        Error err ("stale");
        auto out = AudioOutputStream::create ("-", 2, 44100, 16, Encoding::SIGNED, 10, err);
        ASSERT_TRUE (out);
        EXPECT_FALSE (err);
        EXPECT_EQ (typeid (*out), typeid (StdoutWavOutputStream));
        ASSERT_FALSE (out->write_frames (std::vector<float> (20, 0.5f)));
        ASSERT_FALSE (out->close());
      }
      const std::string bytes = testutil::read_file (captured);
      // le32 reads up to byte 43 below, so a shorter capture must end the test here.
      ASSERT_GE (bytes.size(), 44u);
      EXPECT_EQ (bytes.substr (0, 4), "RIFF");
      EXPECT_EQ (le32 (bytes, 4), c.riff_size);
      EXPECT_EQ (le32 (bytes, 40), c.data_size);
    }

  // raw output ignores the layout of the audio and takes its own
  Params::output_format = Format::RAW;
  Params::raw_output_format.set_sample_rate (16000);
  Params::raw_output_format.set_channels (1);
  Error err ("stale");
  auto out = AudioOutputStream::create (dir.path ("out.raw"), 2, 44100, 24, Encoding::FLOAT, 10, err);
  ASSERT_TRUE (out);
  EXPECT_FALSE (err);
  EXPECT_EQ (typeid (*out), typeid (RawOutputStream));
  EXPECT_EQ (out->sample_rate(), 16000);
  EXPECT_EQ (out->n_channels(), 1);
  // The 16 comes from the raw settings, which are not given a depth here, and not from the 24
  // passed to create.
  EXPECT_EQ (out->bit_depth(), 16);
}

TEST_F (StreamFactoryTest, OutputOpenErrorIsReported)
{
  Params::output_format = Format::AUTO;
  Error err (Error::Code::NONE);
  EXPECT_FALSE (AudioOutputStream::create ("/nonexistent-dir/out.wav", 1, 44100, 16, Encoding::SIGNED, 0, err));
  EXPECT_TRUE (err);
  // The wording is left open; it just must not be empty.
  EXPECT_NE (std::string (err.message()), "");
}
