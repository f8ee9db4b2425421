/*
 * Checks how WavChunkLoader hands out a WAV file as 44100 Hz chunks, which overlap when the file
 * is longer than one chunk. The fixture writes generated input into a temporary directory; a test
 * then calls load_next_chunk() and reads wav_data() and time_offset() in between. The end shows
 * only in the call that finds nothing left: it returns no error and turns done() true, and
 * length() is read after that. Static Params fields steer chunk size, overlap and truncation.
 */
#include "wavchunkloader.hh"
#include "wmcommon.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

class ChunkLoaderTest : public testing::Test
{
  // Tests overwrite static Params fields such as get_chunk_size and do not put them back
  // themselves; they rely on this guard, which lives as long as the fixture object of one test.
  testutil::ParamsGuard params_guard;
protected:
  testutil::TempDir dir;

  /* WAV whose samples differ frame by frame: 16-bit values (kept as such by
   * the loader), or at 24 bits values that are not (kept as floats) */
  std::string
  make_wav (const std::string& name, size_t n_frames, int n_channels, int rate, int bit_depth = 16)
  {
    std::vector<float> samples (n_frames * n_channels);
    // 7919 is odd, so i * 7919 mod 65536 takes all 65536 values before one repeats, and samples
    // read from a slightly wrong position do not match. For i = 1 at 16 bits the sample is 7919 /
    // 32768 - 1, about -0.758.
    for (size_t i = 0; i < samples.size(); i++)
      samples[i] = bit_depth == 16 ? int ((i * 7919) % 65536) / 32768.0 - 1 : int ((i * 7919) % 16777216) / 8388608.0 - 1;
    return save (name, WavData (samples, n_channels, rate, bit_depth));
  }
  std::string
  save (const std::string& name, const WavData& wav_data)
  {
    const std::string path = dir.path (name);
    Error err = wav_data.save (path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a string.
    EXPECT_FALSE (err) << err.message();
    return path;
  }
};

TEST_F (ChunkLoaderTest, EmptyInput)
{
  WavChunkLoader loader (make_wav ("empty.wav", 0, 2, 44100));
  // Not done before the first load, even with no frames: a caller has to load before it asks.
  EXPECT_FALSE (loader.done());
  EXPECT_FALSE (loader.load_next_chunk());
  EXPECT_TRUE (loader.done());
  EXPECT_EQ (loader.length(), 0);
}

TEST_F (ChunkLoaderTest, ShortInputIsOneChunk)
{
  const std::string path = make_wav ("short.wav", 3 * 44100 + 17, 2, 44100);
  WavData           original;
  ASSERT_FALSE (original.load (path));

  WavChunkLoader loader (path);
  ASSERT_FALSE (loader.load_next_chunk());
  ASSERT_FALSE (loader.done());
  EXPECT_EQ (loader.time_offset(), 0);
  EXPECT_EQ (loader.wav_data().sample_rate(), 44100);
  EXPECT_EQ (loader.wav_data().n_channels(), 2);
  EXPECT_EQ (loader.wav_data().samples(), original.samples());

  ASSERT_FALSE (loader.load_next_chunk());
  EXPECT_TRUE (loader.done());
  EXPECT_DOUBLE_EQ (loader.length(), (3 * 44100 + 17) / 44100.0);
}

TEST_F (ChunkLoaderTest, ChunksOverlapByTwoBlocksAndMore)
{
  /* A shorter block (one frame per bit: 510 + 858 frames) and 2-minute
   * chunks keep the input small: overlap = 1368 * 1024 * 2.6 frames, rounded. */
  Params::frames_per_bit = 1;
  Params::get_chunk_size = 2;
  const size_t chunk_frames = 2 * 60 * 44100;
  const size_t overlap_frames = 3642163;
  // 5292000 - 3642163 = 1649837 frames, so the second chunk starts at about 37.4 s. It holds the
  // remaining 4965163 frames, less than a full chunk, and the third call finds nothing new.
  const size_t step = chunk_frames - overlap_frames;
  const size_t n_frames = 150 * 44100;

  const std::string path = make_wav ("long.wav", n_frames, 1, 44100);
  WavData           original;
  ASSERT_FALSE (original.load (path));
  const auto& all = original.samples();

  WavChunkLoader loader (path);
  ASSERT_FALSE (loader.load_next_chunk());
  ASSERT_FALSE (loader.done());
  EXPECT_EQ (loader.time_offset(), 0);
  EXPECT_EQ (loader.wav_data().samples(), std::vector<float> (all.begin(), all.begin() + chunk_frames));

  ASSERT_FALSE (loader.load_next_chunk());
  ASSERT_FALSE (loader.done());
  EXPECT_DOUBLE_EQ (loader.time_offset(), step / 44100.0);
  EXPECT_EQ (loader.wav_data().samples(), std::vector<float> (all.begin() + step, all.end()));

  ASSERT_FALSE (loader.load_next_chunk());
  EXPECT_TRUE (loader.done());
  EXPECT_DOUBLE_EQ (loader.length(), 150);
}

/* A long input is read in parts, one per worker: any number of workers gives
 * the samples of one read in order. A file cut short of what its header
 * says is read as far as it goes, as in order. */
TEST_F (ChunkLoaderTest, LongInputReadInPartsMatchesOneRead)
{
  const std::string path = make_wav ("long.wav", 40 * 44100 + 3, 2, 44100);
  const std::string cut = dir.path ("cut.wav");
  {
    std::ifstream in (path, std::ios::binary);
    std::string   bytes ((std::istreambuf_iterator<char> (in)), {});
    // A frame is 4 bytes here (2 channels of 16 bits), so the extra 2 bytes leave a broken frame
    // at the end.
    testutil::write_file (cut, bytes.substr (0, bytes.size() - 4 * 44100 - 2));   // 1 s and half a frame
  }
  const std::string wide = make_wav ("long24.wav", 40 * 44100 + 3, 2, 44100, 24);
  for (const std::string& file : { path, cut, wide })
    {
      WavData original;
      ASSERT_FALSE (original.load (file));
      for (const char *threads : { "1", "3", "8" })
        {
          SCOPED_TRACE (file + ", " + threads + " threads");
          setenv ("QUILTONE_TEST_THREADS", threads, 1);
          WavChunkLoader loader (file);
          Error          err = loader.load_next_chunk();
          // Unset before the assertion, which leaves the test on failure and would otherwise pass
          // the setting on to later tests.
          unsetenv ("QUILTONE_TEST_THREADS");
          ASSERT_FALSE (err) << err.message();
          EXPECT_EQ (loader.wav_data().samples(), original.samples());

          ASSERT_FALSE (loader.load_next_chunk());
          EXPECT_TRUE (loader.done());
          EXPECT_DOUBLE_EQ (loader.length(), original.n_frames() / 44100.0);
        }
    }
}

TEST_F (ChunkLoaderTest, OtherRatesAreConvertedTo44100)
{
  // 1 kHz sine at 48 kHz: the chunk is at 44100 Hz, as long, and still 1 kHz
  const int          n_frames = 5 * 48000;
  std::vector<float> samples (n_frames);
  for (int i = 0; i < n_frames; i++)
    samples[i] = 0.5 * sin (2 * M_PI * 1000 * i / 48000.0);
  WavChunkLoader loader (save ("48k.wav", WavData (samples, 1, 48000, 16)));

  ASSERT_FALSE (loader.load_next_chunk());
  const WavData& chunk = loader.wav_data();
  EXPECT_EQ (chunk.sample_rate(), 44100);
  EXPECT_NEAR (double (chunk.n_frames()), 5 * 44100, 2);

  double max_error = 0;
  for (size_t i = 1000; i + 1000 < chunk.n_frames(); i++)
    max_error = std::max (max_error, fabs (chunk.samples()[i] - 0.5 * sin (2 * M_PI * 1000 * i / 44100.0)));
  // Tight enough to notice a shift: one frame of delay at 1 kHz is 0.142 rad, an error of up to
  // 0.07 at this amplitude. The 1000 frames at either end, where the resampler lacks neighbouring
  // input, are left out.
  EXPECT_LT (max_error, 0.01);

  ASSERT_FALSE (loader.load_next_chunk());
  EXPECT_TRUE (loader.done());
  EXPECT_NEAR (loader.length(), 5, 0.001);
}

TEST_F (ChunkLoaderTest, TestTruncate)
{
  Params::test_truncate = 5;
  WavChunkLoader loader (make_wav ("20s.wav", 20 * 44100, 2, 44100));
  ASSERT_FALSE (loader.load_next_chunk());
  ASSERT_FALSE (loader.done());
  EXPECT_EQ (loader.wav_data().n_frames(), 5 * 44100u);

  ASSERT_FALSE (loader.load_next_chunk());
  EXPECT_TRUE (loader.done());
  EXPECT_DOUBLE_EQ (loader.length(), 20);   // counts all that was loaded into the chunk
}

TEST_F (ChunkLoaderTest, Errors)
{
  const std::string wav = make_wav ("1s.wav", 44100, 2, 44100);
  struct Case { const char *what; std::string file; double chunk_size; int truncate; const char *message; };
  // 601 s is just over the 600 s of a 10-minute chunk. Two minutes are enough in the overlap test
  // only because it lowers frames_per_bit to 1; here that field keeps its value and the overlap no
  // longer fits.
  const Case cases[] = {
    { "truncate longer than a chunk", wav, 10, 601, "test truncate must be less than chunk size" },
    { "overlap not smaller than the chunk", wav, 2, 0,
      "chunk overlap is not smaller than the chunk size (use a larger --chunk-size)" },
    { "missing file", dir.path ("missing.wav"), 30, 0, nullptr },
  };
  for (const auto& c : cases)
    {
      Params::get_chunk_size = c.chunk_size;
      Params::test_truncate = c.truncate;
      WavChunkLoader loader (c.file);
      Error          err = loader.load_next_chunk();
      ASSERT_TRUE (err) << c.what;
      if (c.message)
        EXPECT_STREQ (err.message(), c.message) << c.what;
      else
        EXPECT_STRNE (err.message(), "") << c.what;
      // An error does not count as the end, so a loop that waits for done() must also stop on
      // errors.
      EXPECT_FALSE (loader.done()) << c.what;
    }
}

} // namespace
