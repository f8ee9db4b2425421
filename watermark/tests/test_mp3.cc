// MP3 input through mpg123: detection, exact lengths, the factory's fallback
// when libsndfile refuses a file, and damaged files. The MP3s are encoded
// with lame at test time.
#include "audiostream.hh"
#include "mp3inputstream.hh"
#include "params.hh"
#include "sfinputstream.hh"
#include "testutil.hh"
#include "wavdata.hh"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <typeinfo>

namespace {

// Encodes a sine (two tones for stereo) of n_frames frames with lame.
std::string
make_mp3 (const testutil::TempDir& dir, const std::string& name, int n_channels, int rate, size_t n_frames)
{
  // Returns the path of the MP3, or an empty string if the WAV cannot be created or lame fails;
  // callers check for that before they use the file. Calling it again with the same directory and
  // name overwrites the earlier files.
  const std::string wav = dir.path (name + ".wav");
  const std::string mp3 = dir.path (name + ".mp3");
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = n_channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *sndfile = sf_open (wav.c_str(), SFM_WRITE, &info);
  if (!sndfile)
    return "";
  std::vector<float> samples;
  // Samples are interleaved by channel. The first channel carries 300 Hz, the tone snr_db compares
  // with, and the second 500 Hz.
  for (size_t i = 0; i < n_frames; i++)
    for (int c = 0; c < n_channels; c++)
      samples.push_back (0.4 * std::sin (2 * M_PI * (300 + 200 * c) * i / rate));
  sf_writef_float (sndfile, samples.data(), n_frames);
  // Closing completes the WAV file, so it must happen before lame reads it.
  sf_close (sndfile);

  auto result = testutil::run ({ "lame", "--quiet", wav, mp3 });
  return result.status == 0 ? mp3 : "";
}

// mean square difference of the first channel against the encoded sine, in dB below the signal
double
snr_db (const WavData& wav_data, int rate)
{
  double signal = 0, noise = 0;
  for (size_t i = 0; i < wav_data.n_frames(); i++)
    {
      const double expected = 0.4 * std::sin (2 * M_PI * 300 * i / rate);
      // The step of n_channels picks the first channel. A shift in time counts as noise just like
      // coding loss: at 44100 Hz one period of the tone is 147 frames, so even perfect audio that
      // is 5 frames late comes to only about 13 dB and misses the 15 dB the test asks for.
      const double diff = wav_data.samples()[i * wav_data.n_channels()] - expected;
      signal += expected * expected;
      noise += diff * diff;
    }
  // The lower bound on the noise avoids a division by zero if the decoded audio matches exactly.
  return 10 * std::log10 (signal / std::max (noise, 1e-20));
}

} // namespace

TEST (MP3InputStream, DeliversExactlyTheEncodedLength)
{
  testutil::TempDir dir;
  struct Case { int n_channels; int rate; size_t n_frames; };
  const Case cases[] = {
    { 1, 44100, 44100 },
    { 2, 48000, 20000 },
    { 2, 22050, 5000 },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << c.n_channels << " channels at " << c.rate);
      const std::string mp3 = make_mp3 (dir, "tone", c.n_channels, c.rate, c.n_frames);
      ASSERT_NE (mp3, "") << "lame failed";
      EXPECT_TRUE (MP3InputStream::detect (mp3));

      MP3InputStream in;
      ASSERT_FALSE (in.open (mp3));
      EXPECT_EQ (in.n_channels(), c.n_channels);
      EXPECT_EQ (in.sample_rate(), c.rate);
      EXPECT_EQ (in.bit_depth(), 24);
      EXPECT_EQ (in.encoding(), Encoding::SIGNED);
      // the encoder's delay and padding are removed: the length is the original one
      EXPECT_EQ (in.n_frames(), c.n_frames);

      WavData wav_data;
      // Loading reads on from the stream that is already open. The announced length was checked
      // before, so this shows that reading delivers the same number of frames.
      ASSERT_FALSE (wav_data.load (&in));
      EXPECT_EQ (wav_data.n_frames(), c.n_frames);
      EXPECT_EQ (wav_data.n_channels(), c.n_channels);
      EXPECT_EQ (wav_data.bit_depth(), 24);
      // and the audio lines up with what was encoded
      EXPECT_GT (snr_db (wav_data, c.rate), 15);
    }
}

TEST (MP3InputStream, ReadsStopAtTheEnd)
{
  testutil::TempDir dir;
  const std::string mp3 = make_mp3 (dir, "tone", 2, 44100, 3000);
  ASSERT_NE (mp3, "");

  MP3InputStream in;
  ASSERT_FALSE (in.open (mp3));
  std::vector<float> samples;
  // Of 3000 frames the first read takes 2500 and the second gets the remaining 500. The second
  // size of 1000 values also shows that read_frames replaces the vector's contents. Reading at the
  // end is no error: it gives an empty vector, however often it is repeated.
  ASSERT_FALSE (in.read_frames (samples, 2500));
  EXPECT_EQ (samples.size(), 2u * 2500);
  ASSERT_FALSE (in.read_frames (samples, 2500));
  EXPECT_EQ (samples.size(), 2u * 500);
  for (int i = 0; i < 2; i++)
    {
      ASSERT_FALSE (in.read_frames (samples, 2500));
      EXPECT_TRUE (samples.empty());
    }
}

TEST (MP3InputStream, DetectRefusesWhatIsNotMpegAudio)
{
  testutil::TempDir dir;
  testutil::write_file (dir.path ("text.txt"), "These are words, not MPEG frames.\nAnother line.\n");
  testutil::write_file (dir.path ("empty.mp3"), "");
  std::filesystem::create_directory (dir.path ("folder.mp3"));
  {
    SF_INFO info = {};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // Valid audio in another format must be refused as well, not only text or an empty file.
    SNDFILE *sndfile = sf_open (dir.path ("silence.wav").c_str(), SFM_WRITE, &info);
    ASSERT_TRUE (sndfile);
    std::vector<float> silence (44100);
    sf_writef_float (sndfile, silence.data(), silence.size());
    sf_close (sndfile);
  }
  for (const char *name : { "text.txt", "empty.mp3", "folder.mp3", "silence.wav", "missing.mp3" })
    EXPECT_FALSE (MP3InputStream::detect (dir.path (name))) << name;

  // "-" is standard input, never a file named "-" in its place
  const auto cwd = std::filesystem::current_path();
  // The file named "-" is a real MP3 in the current directory, so opening it by mistake would turn
  // the first answer, with text on standard input, into "mp3".
  std::filesystem::current_path (dir.path());
  const std::string mp3 = make_mp3 (dir, "tone", 1, 44100, 44100);
  std::filesystem::copy_file (mp3, dir.path ("-"));
  auto detect_stdin = [] { return std::string (MP3InputStream::detect ("-") ? "mp3" : "not mp3"); };
  EXPECT_EQ (testutil::run_with_std_streams ({ dir.path ("text.txt"), "", "" }, detect_stdin), "not mp3");
  EXPECT_EQ (testutil::run_with_std_streams ({ mp3, "", "" }, detect_stdin), "mp3");
  // The current directory belongs to the whole process, so it is put back before the temporary
  // directory goes away and before other tests run.
  std::filesystem::current_path (cwd);
}

TEST (MP3InputStream, FactoryFallsBackWhenLibsndfileRefuses)
{
  // a stray "fLaC" marker in front makes libsndfile take the file for FLAC
  // and fail; mpg123 resynchronises to the MPEG frames behind it
  testutil::TempDir dir;
  const std::string mp3 = make_mp3 (dir, "tone", 2, 44100, 30000);
  ASSERT_NE (mp3, "");
  const std::string disguised = dir.path ("disguised");
  testutil::write_file (disguised, "fLaC" + std::string (100, '\0') + testutil::read_file (mp3));

  SF_INFO info = {};
  // Checks the condition the test depends on: if libsndfile opened this file, the factory would
  // have no reason to fall back to mpg123.
  ASSERT_FALSE (sf_open (disguised.c_str(), SFM_READ, &info)) << "libsndfile now reads this file";

  std::unique_ptr<AudioInputStream> in;
  // Starts out as an error, so that the check below shows create clears it on success, although
  // the first attempt with libsndfile failed.
  Error err ("stale");
  {
    testutil::ParamsGuard guard;
    Params::input_format = Format::AUTO;
    in = AudioInputStream::create (disguised, err);
  }

  ASSERT_TRUE (in) << err.message();
  EXPECT_FALSE (err);
  // Applied to the object, typeid gives its dynamic type. The assertion on the pointer has to come
  // first, since typeid throws for a null one.
  EXPECT_EQ (typeid (*in), typeid (MP3InputStream));
  EXPECT_EQ (in->n_frames(), 30000u);

  WavData wav_data;
  ASSERT_FALSE (wav_data.load (in.get()));
  EXPECT_EQ (wav_data.n_frames(), 30000u);
  EXPECT_EQ (wav_data.n_channels(), 2);
}

TEST (MP3InputStream, DamagedFilesDeliverTheirScannedLength)
{
  testutil::TempDir dir;
  const std::string mp3 = make_mp3 (dir, "tone", 2, 48000, 48000);
  ASSERT_NE (mp3, "");
  const std::string bytes = testutil::read_file (mp3);

  std::string corrupted = bytes;
  // The first 2000 bytes stay intact, then every 97th byte is changed. Times 31 plus 7 never gives
  // back the same byte, because that would need 30 times the byte to be odd, so each hit is real
  // damage.
  for (size_t i = 2000; i + 200 < corrupted.size(); i += 97)
    corrupted[i] = char (corrupted[i] * 31 + 7);

  // a long stretch without any frame: mpg123 has to resynchronise far beyond its default limit
  std::string scrambled = bytes;
  // Each byte is 131 more than the one before, modulo 256, so 0xff is followed by 0x82. An MPEG
  // frame header starts with eleven set bits, which therefore never occur inside this stretch.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 2; i++)
    scrambled[i] = char (i * 131);

  struct Case { const char *name; std::string data; };
  const Case cases[] = {
    { "cut in the middle of a frame", bytes.substr (0, bytes.size() / 2 + 77) },
    { "bytes overwritten", corrupted },
    { "long scrambled stretch", scrambled },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const std::string filename = dir.path ("damaged.mp3");
      testutil::write_file (filename, c.data);

      MP3InputStream in;
      ASSERT_FALSE (in.open (filename));
      const size_t n_frames = in.n_frames();
      EXPECT_GT (n_frames, 0u);
      // The damage may shift the scanned length a little, so up to one MPEG-1 Layer III frame of
      // 1152 samples beyond the original is accepted. What matters is that reading then delivers
      // exactly the length announced after opening.
      EXPECT_LE (n_frames, 48000u + 1152);

      WavData wav_data;
      ASSERT_FALSE (wav_data.load (&in));
      EXPECT_EQ (wav_data.n_frames(), n_frames);
      for (float value : wav_data.samples())
        ASSERT_TRUE (std::isfinite (value));
    }
}

TEST (MP3InputStream, OpenErrorsCarryLibraryText)
{
  testutil::TempDir dir;
  MP3InputStream in;
  Error err = in.open (dir.path ("missing.mp3"));
  ASSERT_TRUE (err);
  // The wording comes from the library and may differ between its versions, so the test only asks
  // for some text.
  EXPECT_NE (std::string (err.message()), "");
}
