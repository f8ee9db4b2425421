// Untrusted input through the default input path: broken, truncated and
// hostile files give a clear error or load what is really there, never a
// crash or an allocation sized by a header.
#include "audiostream.hh"
#include "params.hh"
#include "testutil.hh"
#include "wavdata.hh"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>

namespace {

// A canonical WAV file; data_size overrides the size the data chunk claims.
std::string
wav_bytes (int format_tag, int n_channels, uint32_t rate, int bits, const std::string& data, int64_t data_size = -1)
{
  // Bytes per frame over all channels: 2 channels at 16 bits give 4. It comes out as 0 when the
  // channel count or bit depth is 0, and those headers are written out as they are.
  const int block_align = n_channels * bits / 8;
  std::string s = "RIFF";
  // The RIFF size follows the data really appended, even when data_size is given, so only the data
  // chunk's own claim is false.
  s += testutil::u32 (36 + data.size());
  s += "WAVEfmt ";
  s += testutil::u32 (16);
  s += testutil::u16 (format_tag);
  s += testutil::u16 (n_channels);
  s += testutil::u32 (rate);
  s += testutil::u32 (rate * block_align);
  s += testutil::u16 (block_align);
  s += testutil::u16 (bits);
  s += "data";
  // The default of -1 means the real size. The parameter is 64 bits wide so that 0xffffffff stays
  // a positive claim and isn't mistaken for that default.
  s += testutil::u32 (data_size >= 0 ? uint32_t (data_size) : data.size());
  return s + data;
}

// Counts values, not frames: 400 values make 200 stereo frames. Value i is i * 100 wrapped to 16
// bits, so from i = 328 on (32800) it reads back as negative.
std::string
pcm16 (size_t n_values)
{
  std::string data;
  for (size_t i = 0; i < n_values; i++)
    data += testutil::u16 (uint16_t (i * 100));
  return data;
}

class BadInputTest : public ::testing::Test
{
protected:
  // As a member it is constructed before the constructor body changes Params::input_format, and it
  // outlives the test body.
  testutil::ParamsGuard m_params;
  testutil::TempDir     m_dir;

  BadInputTest()   { Params::input_format = Format::AUTO; }
};

} // namespace

TEST_F (BadInputTest, UnreadableInputsGiveTheLibraryMessage)
{
  // A header of 44 bytes plus 2000 bytes of samples. Cutting it at 30 bytes ends inside the fmt
  // chunk, before any data chunk.
  const std::string good = wav_bytes (1, 1, 44100, 16, pcm16 (1000));
  struct Case { const char *name; std::string bytes; };
  // The 1025 channel case carries 2050 values, two whole frames, so it can't fail for lack of
  // data.
  const Case cases[] = {
    { "zero channels", wav_bytes (1, 0, 44100, 16, pcm16 (200)) },
    { "1025 channels", wav_bytes (1, 1025, 44100, 16, pcm16 (2050)) },
    { "rate 0", wav_bytes (1, 1, 0, 16, pcm16 (200)) },
    { "0 bits per sample", wav_bytes (1, 1, 44100, 0, pcm16 (200)) },
    { "unknown format tag", wav_bytes (0x7777, 1, 44100, 16, pcm16 (200)) },
    { "header cut short", good.substr (0, 30) },
    { "only the RIFF marker", good.substr (0, 4) },
    { "text", "Dear listener,\nthis file holds words, not samples.\n" },
    { "empty", "" },
    { "zero bytes", std::string (5000, '\0') },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string filename = m_dir.path ("input");
      testutil::write_file (filename, c.bytes);

      // Starts without an error, so the check below shows that create() itself set one.
      Error err (Error::Code::NONE);
      EXPECT_FALSE (AudioInputStream::create (filename, err));
      ASSERT_TRUE (err);

      // the message is libsndfile's own, not overridden by the MP3 probe
      SF_INFO info = {};
      // sf_strerror (nullptr) reports on the most recent failed open, so this call has to come
      // directly before the comparison.
      EXPECT_FALSE (sf_open (filename.c_str(), SFM_READ, &info));
      EXPECT_STREQ (err.message(), sf_strerror (nullptr));

      WavData wav_data;
      EXPECT_TRUE (wav_data.load (filename));
    }
}

TEST_F (BadInputTest, DirectoryAndMissingFileAreErrors)
{
  std::filesystem::create_directory (m_dir.path ("folder.wav"));
  for (const char *name : { "folder.wav", "missing.wav" })
    {
      SCOPED_TRACE (name);
      Error err (Error::Code::NONE);
      EXPECT_FALSE (AudioInputStream::create (m_dir.path (name), err));
      EXPECT_TRUE (err);
      EXPECT_NE (std::string (err.message()), "");
    }
}

TEST_F (BadInputTest, SizesInHeadersAreOnlyHints)
{
  // each loads exactly the whole frames that are really in the file
  struct Case { const char *name; std::string bytes; int n_channels; size_t n_frames; };
  // Expected frames come from the bytes present: 501 bytes after the 44 byte header hold 250 whole
  // 16 bit samples, and the odd byte is dropped. 2048 values over 1024 channels are 2 frames.
  const Case cases[] = {
    { "data size far beyond the file", wav_bytes (1, 2, 44100, 16, pcm16 (400), 0x7ffffff0), 2, 200 },
    { "data size 0xffffffff", wav_bytes (1, 1, 44100, 16, pcm16 (300), 0xffffffff), 1, 300 },
    { "file cut inside a sample", wav_bytes (1, 1, 44100, 16, pcm16 (1000)).substr (0, 44 + 501), 1, 250 },
    { "1024 channels", wav_bytes (1, 1024, 44100, 16, pcm16 (2048)), 1024, 2 },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string filename = m_dir.path ("input.wav");
      testutil::write_file (filename, c.bytes);

      WavData wav_data;
      Error err = wav_data.load (filename);
      ASSERT_FALSE (err) << err.message();
      EXPECT_EQ (wav_data.n_channels(), c.n_channels);
      EXPECT_EQ (wav_data.n_frames(), c.n_frames);
      if (c.n_channels == 1)
        {
          // The last sample shows that the data is neither shifted nor padded: for 250 frames it
          // is 249 * 100 / 32768. The int16_t cast repeats the wrap in pcm16().
          EXPECT_FLOAT_EQ (wav_data.samples()[c.n_frames - 1], float (int16_t ((c.n_frames - 1) * 100)) / 32768);
        }
    }
}

TEST_F (BadInputTest, DamagedMp3LoadsOrFailsAsAWhole)
{
  const std::string wav = m_dir.path ("tone.wav");
  const std::string mp3 = m_dir.path ("tone.mp3");
  std::string samples;
  // One second of a square wave that changes sign every 50 samples, which is 441 Hz at this rate.
  for (int i = 0; i < 44100; i++)
    samples += testutil::u16 (uint16_t (int16_t (8000 * ((i / 50) % 2 ? 1 : -1))));
  testutil::write_file (wav, wav_bytes (1, 1, 44100, 16, samples));
  ASSERT_EQ (testutil::run ({ "lame", "--quiet", wav, mp3 }).status, 0);
  const std::string bytes = testutil::read_file (mp3);

  std::string scrambled = bytes;
  // The damage depends only on the position, so it is the same pattern for a given file, and the
  // length stays unchanged.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 2; i++)
    scrambled[i] = char (i * 131);

  // libsndfile's own MPEG reader may give up on a long damaged stretch; then
  // the load must fail as a whole, never pass off part of the file
  enum class Expect { LOAD, LOAD_OR_ERROR, ERROR };
  struct Case { const char *name; std::string data; Expect expect; };
  const Case cases[] = {
    { "truncated", bytes.substr (0, bytes.size() / 3), Expect::LOAD },
    { "scrambled middle", scrambled, Expect::LOAD_OR_ERROR },
    { "a single byte", bytes.substr (0, 1), Expect::ERROR },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string filename = m_dir.path ("damaged.mp3");
      testutil::write_file (filename, c.data);

      WavData wav_data;
      Error err = wav_data.load (filename);
      // An expected ERROR enters this branch even if the load succeeded, so that EXPECT_TRUE (err)
      // reports it. LOAD_OR_ERROR enters only on a real error and otherwise has to pass the checks
      // for a good load.
      if (c.expect == Expect::ERROR || (c.expect == Expect::LOAD_OR_ERROR && err))
        {
          EXPECT_TRUE (err);
          EXPECT_NE (std::string (err.message()), "");
          EXPECT_EQ (wav_data.n_channels(), 0);   // no format taken from a failed load
          continue;
        }
      ASSERT_FALSE (err) << err.message();
      EXPECT_EQ (wav_data.n_channels(), 1);
      EXPECT_GT (wav_data.n_frames(), 0u);
      // Allows one MPEG-1 Layer III frame of 1152 samples beyond the 44100 that were encoded.
      EXPECT_LE (wav_data.n_frames(), 44100u + 1152);
      // A NaN fails both comparisons, so it is caught too. ASSERT stops at the first bad value
      // instead of printing thousands.
      for (float value : wav_data.samples())
        ASSERT_TRUE (value >= -1 && value <= 1) << value;
    }
}

TEST (InputLayout, ChannelAndRateLimits)
{
  struct Case { int n_channels; int rate; bool ok; };
  // Both sides of each channel limit are tried: 1 and 1024 pass, 0 and 1025 fail. Every failing
  // row has just one bad value, so the other can't be the cause.
  const Case cases[] = {
    { 1, 1, true }, { 1024, 44100, true }, { 2, 192000, true },
    { 0, 44100, false }, { -1, 44100, false }, { 1025, 44100, false },
    { 2, 0, false }, { 2, -44100, false },
  };
  for (const auto& c : cases)
    {
      Error err = check_input_layout (c.n_channels, c.rate);
      EXPECT_EQ (!err, c.ok) << c.n_channels << " channels, rate " << c.rate;
    }
  EXPECT_STREQ (check_input_layout (1025, 44100).message(), "input has unsupported number of channels (1025)");
  EXPECT_STREQ (check_input_layout (2, 0).message(), "input has unsupported sample rate (0)");
}
