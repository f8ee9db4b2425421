// Embedding through the library: output length and alignment, the keyed
// band changes in the output spectrum, block counts, the info lines, the
// limiter, truncated input, stream errors, leading silence, and a round
// trip through the detector.
#include "audiobuffer.hh"
#include "payloadcode.hh"
#include "resample.hh"
#include "shortcode.hh"
#include "testutil.hh"
#include "watermarkgen.hh"
#include "wavdata.hh"
#include "wmadd.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Thirty-two hex digits are 128 bits, which fills the default payload exactly, so the tests using
// it depend on neither repetition nor shortening of the message.
const std::string message = "0123456789abcdef0123456789abcdef";

using testutil::ParamsGuard;

// Switches the static Params to a short payload, so the caller must already hold a ParamsGuard.
// The short code has to exist for this size first: short_code_init returns 0 if it does not. The
// ASSERT then leaves just this helper, with Params unchanged, and the calling test runs on.
void
set_short_payload (size_t bits)
{
  ASSERT_NE (short_code_init (bits), 0u);
  Params::payload_size = bits;
  Params::payload_short = true;
}

// Audio in memory; it may promise more frames than it has, or fail.
class MemoryInputStream : public AudioInputStream
{
  // A copy of the samples, so a test may pass a temporary vector and still read from the stream
  // later.
  std::vector<float> m_samples;
  int                m_n_channels;
  int                m_sample_rate;
  // The length the stream claims, kept apart from what m_samples holds. A test can raise it to
  // imitate a file that ends too early, or set it to size_t (-1) for an unknown length.
  size_t             m_n_frames;
  // Counted in frames; read_frames multiplies by the channel count to get an index into m_samples.
  size_t             m_pos = 0;
  size_t             m_fail_at = size_t (-1);   // frame position of a read error
public:
  MemoryInputStream (const std::vector<float>& samples, int n_channels, int sample_rate) :
    m_samples (samples),
    m_n_channels (n_channels),
    m_sample_rate (sample_rate),
    m_n_frames (samples.size() / n_channels)
  {
  }
  void set_n_frames (size_t n_frames) { m_n_frames = n_frames; }
  void set_fail_at (size_t frame) { m_fail_at = frame; }

  int      bit_depth() const override   { return 16; }
  int      sample_rate() const override { return m_sample_rate; }
  int      n_channels() const override  { return m_n_channels; }
  size_t   n_frames() const override    { return m_n_frames; }
  Encoding encoding() const override    { return Encoding::SIGNED; }

  // Hands out at most count frames and replaces the old contents of samples. At the end of the
  // data the result is an empty vector without an error, which is how the caller learns that the
  // input is over; the claimed m_n_frames plays no part here.
  Error
  read_frames (std::vector<float>& samples, size_t count) override
  {
    const size_t pos = m_pos * m_n_channels;
    // The end of the request is compared, not its start: with a failure set at frame 5000, a
    // request for 1024 frames from frame 4096 fails because 5120 > 5000, and none of its frames
    // are delivered. The default size_t (-1) cannot be exceeded, so such a stream does not fail.
    if (m_pos + count > m_fail_at)
      return Error ("disk on fire");
    // Both sides of the minimum count values, not frames. With 30000 stereo frames and m_pos at
    // 29696, a request for 1024 frames gives min (2048, 60000 - 59392) = 608 values, so m_pos
    // moves on by 304 frames to the end.
    const size_t n = std::min (count * m_n_channels, m_samples.size() - pos);
    samples.assign (m_samples.begin() + pos, m_samples.begin() + pos + n);
    m_pos += n / m_n_channels;
    return Error (Error::Code::NONE);
  }
};

class MemoryOutputStream : public AudioOutputStream
{
  int m_n_channels;
  int m_sample_rate;
public:
  // Samples are kept as the floats that were handed over. The 16 bits reported by bit_depth()
  // cause no rounding here, which is what lets tests compare output and input for exact equality.
  std::vector<float> samples;
  // Set by a close() that succeeds, so false means either that close() was not reached or that it
  // failed.
  bool               closed = false;
  // An empty string in either error field means that the operation succeeds; other text becomes
  // the error message.
  std::string        write_error;
  std::string        close_error;

  MemoryOutputStream (int n_channels, int sample_rate) :
    m_n_channels (n_channels),
    m_sample_rate (sample_rate)
  {
  }
  int bit_depth() const override   { return 16; }
  int sample_rate() const override { return m_sample_rate; }
  int n_channels() const override  { return m_n_channels; }

  Error
  write_frames (const std::vector<float>& values) override
  {
    // Half a frame would shift the channels of everything that follows, so a write must consist of
    // whole frames. The check does not stop the run.
    EXPECT_EQ (values.size() % m_n_channels, 0u);
    // An empty write succeeds even when an error is set, so the failure appears with the first
    // real samples.
    if (!write_error.empty() && !values.empty())
      return Error (write_error);
    samples.insert (samples.end(), values.begin(), values.end());
    return Error (Error::Code::NONE);
  }
  Error
  close() override
  {
    if (!close_error.empty())
      return Error (close_error);
    closed = true;
    return Error (Error::Code::NONE);
  }
};

struct AddRun
{
  // Neither 0 nor 1, the two results the tests expect, so a run that was not carried out cannot
  // pass for a success or a normal failure.
  int                status = -1;
  std::vector<float> out;
  bool               closed = false;
  std::string        log;   // what went to standard error
};

// Takes the streams from the caller, so that a test can set up errors or a false length
// beforehand. Standard error is captured around the one library call; the capture has to be ended
// before another starts, since googletest permits one at a time. The samples are copied out after
// the call, including those written before a failure.
AddRun
run_add (MemoryInputStream& in, MemoryOutputStream& out, const std::string& bits = message, size_t zero_frames = 0,
         const Key& key = Key())
{
  AddRun run;
  testing::internal::CaptureStderr();
  run.status = add_stream_watermark (key, &in, &out, bits, zero_frames);
  run.log = testing::internal::GetCapturedStderr();
  run.out = out.samples;
  run.closed = out.closed;
  return run;
}

// The short form for runs without stream errors: both streams get the same rate and channel count,
// which add_stream_watermark insists on.
AddRun
run_add (const std::vector<float>& samples, int n_channels, int sample_rate, const std::string& bits = message)
{
  MemoryInputStream  in (samples, n_channels, sample_rate);
  MemoryOutputStream out (n_channels, sample_rate);
  return run_add (in, out, bits);
}

// Uniform noise between -level and level. The generator is seeded anew in each call, so equal
// arguments give equal samples; KeyedBandsMoveInTheOutputSpectrum relies on this when it builds
// its input a second time.
std::vector<float>
noise (size_t n_values, float level, unsigned seed = 1)
{
  std::mt19937                          rng (seed);
  std::uniform_real_distribution<float> dist (-level, level);
  std::vector<float>                    v (n_values);
  for (float& x : v)
    x = dist (rng);
  return v;
}

// Returns the text from the first occurrence of prefix through the end of that line, newline
// included, or an empty string if there is none. Tests compare with an empty string to show that a
// message was not printed.
std::string
log_line (const std::string& log, const std::string& prefix)
{
  const size_t pos = log.find (prefix);
  if (pos == std::string::npos)
    return "";
  return log.substr (pos, log.find ('\n', pos) - pos + 1);
}

} // namespace

// Works with two channels, so six values are three frames. The first read leaves one frame (5, 6)
// behind, and the later read of three frames must join it to the two written afterwards.
TEST (AudioBuffer, ReturnsFramesInOrderOfArrival)
{
  AudioBuffer buffer (2);
  buffer.write_frames ({ 1, 2, 3, 4, 5, 6 });
  EXPECT_EQ (buffer.read_frames (2), (std::vector<float> { 1, 2, 3, 4 }));
  buffer.write_frames ({ 7, 8, 9, 10 });
  // A read of zero frames between the others must take nothing away; the next read would otherwise
  // miss 5 and 6.
  EXPECT_EQ (buffer.read_frames (0), std::vector<float>());
  EXPECT_EQ (buffer.read_frames (3), (std::vector<float> { 5, 6, 7, 8, 9, 10 }));
  EXPECT_EQ (buffer.can_read_frames(), 0u);
}

// The order has to depend on the key and be repeatable for the same key, or embedder and detector
// would disagree about where a bit is.
TEST (RandomizeBitOrder, IsAKeyedPermutationThatDecodingUndoes)
{
  Key key_a, key_b;
  key_b.set_test_key (42);

  std::vector<int> bits (858);
  for (size_t i = 0; i < bits.size(); i++)
    bits[i] = i;   // distinct values show where each one went

  const std::vector<int> order_a = randomize_bit_order (key_a, bits, true);
  const std::vector<int> order_b = randomize_bit_order (key_b, bits, true);
  EXPECT_NE (order_a, bits);
  EXPECT_NE (order_a, order_b);
  EXPECT_EQ (randomize_bit_order (key_a, bits, true), order_a);

  // The input is 0 to 857 in ascending order, so the sorted result equals it just when no value
  // was lost or doubled.
  std::vector<int> sorted = order_a;
  std::sort (sorted.begin(), sorted.end());
  EXPECT_EQ (sorted, bits);
  EXPECT_EQ (randomize_bit_order (key_a, order_a, false), bits);

  // the detector's instance: soft bits go back to the same places
  std::vector<float> soft (bits.begin(), bits.end());
  const std::vector<float> soft_order = randomize_bit_order (key_a, soft, true);
  // Integers up to 857 are exact as floats, so plain equality is sound. The check ties the float
  // version to the same order as the int version, not merely to some order it can undo itself.
  for (size_t i = 0; i < soft.size(); i++)
    EXPECT_EQ (soft_order[i], float (order_a[i]));
  EXPECT_EQ (randomize_bit_order (key_a, soft_order, false), soft);
}

// The lengths include an empty input, a single frame and the values next to 1024, where rounding
// to whole blocks would show as missing or surplus frames. Rates other than 44100 Hz bring in the
// resamplers, whose delay must not change the length either.
TEST (Add, OutputIsExactlyAsLongAsTheInput)
{
  struct Case { int sample_rate; int n_channels; size_t frames; };
  const Case cases[] = {
    { 44100, 2, 0 }, { 44100, 2, 1 }, { 44100, 2, 1023 }, { 44100, 2, 1024 }, { 44100, 2, 1025 },
    { 44100, 1, 3 * 44100 + 17 },
    { 22050, 1, 1 }, { 22050, 2, 2 * 22050 + 1000 },
    { 48000, 2, 1025 }, { 48000, 1, 3 * 48000 + 5 },
    { 96000, 1, 1023 }, { 96000, 2, 2 * 96000 + 4096 },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (testing::Message() << c.sample_rate << " Hz, " << c.n_channels << " channels, " << c.frames
                                       << " frames");
      MemoryInputStream  in (noise (c.frames * c.n_channels, 0.3), c.n_channels, c.sample_rate);
      MemoryOutputStream out (c.n_channels, c.sample_rate);
      AddRun run = run_add (in, out);
      EXPECT_EQ (run.status, 0);
      EXPECT_TRUE (run.closed);
      EXPECT_EQ (run.out.size(), c.frames * c.n_channels);
      // Warnings and errors both start with this prefix, so an empty result rules out both.
      EXPECT_EQ (log_line (run.log, "quiltone:"), "");
    }
}

// Without strength the mark is silence, so what comes out is the input:
// this shows that the delay line, the resamplers and the limiter keep every
// sample in its place.
TEST (Add, WithoutStrengthTheInputComesBackUnchanged)
{
  ParamsGuard guard;
  Params::water_delta = 0;

  struct Case { int sample_rate; bool limiter; };
  for (const Case& c : { Case { 44100, false }, Case { 44100, true }, Case { 48000, false }, Case { 22050, true } })
    {
      SCOPED_TRACE (testing::Message() << c.sample_rate << " Hz, limiter " << c.limiter);
      // The parameter switches the limiter off, hence the negation.
      Params::test_no_limiter = !c.limiter;

      // The odd 333 frames keep the length away from whole seconds. A level of 0.9 stays below the
      // 0.99 ceiling that the limiter test checks, so the limiter has no peak to reduce and exact
      // equality can be asked of it too.
      const std::vector<float> input = noise ((3 * c.sample_rate + 333) * 2, 0.9);
      AddRun run = run_add (input, 2, c.sample_rate);
      EXPECT_EQ (run.status, 0);
      EXPECT_TRUE (run.out == input);
    }
}

// Runs at the default strength, so the zeros must come from the way the mark follows the signal
// and not from a mark that is switched off.
TEST (Add, DigitalSilenceStaysSilent)
{
  const std::vector<float> silence (5 * 44100 * 2);
  AddRun run = run_add (silence, 2, 44100);
  EXPECT_EQ (run.status, 0);
  EXPECT_TRUE (run.out == silence);
}

TEST (Add, LimiterKeepsTheMarkedAudioBelowTheCeiling)
{
  ParamsGuard guard;
  Params::water_delta = 0.03;

  // a full-scale square wave leaves no room for the mark
  std::vector<float> square (4 * 44100);
  // The sign changes every 50 samples, a period of 100 samples or 441 Hz. At 0.98 the wave is just
  // 0.01 below the ceiling.
  for (size_t i = 0; i < square.size(); i++)
    square[i] = (i / 50) % 2 ? 0.98f : -0.98f;

  auto peak = [] (const std::vector<float>& v) {
    float m = 0;
    for (float x : v)
      m = std::max (m, std::fabs (x));
    return m;
  };
  AddRun limited = run_add (square, 1, 44100);
  EXPECT_EQ (limited.out.size(), square.size());
  // The small allowance covers rounding in float arithmetic.
  EXPECT_LE (peak (limited.out), 0.99f + 1e-6f);

  Params::test_no_limiter = true;
  AddRun unlimited = run_add (square, 1, 44100);
  // The counter-check: the same input does go over the ceiling without the limiter, so the first
  // result is not due to a mark too weak to reach it.
  EXPECT_GT (peak (unlimited.out), 0.99f);
}

namespace {

// Mean over the marked bands of log(|out| / |in|), signed by the direction
// the key asks for: positive when the bands move as they should.
struct Direction
{
  double sum = 0;
  size_t count = 0;
  size_t right = 0;   // bands that moved the right way

  // Multiplying by the direction makes a correct move positive either way: a band that should fall
  // and comes out at 0.9 of its input has log (0.9) = -0.105, times -1 is 0.105. A band that did
  // not change adds nothing to the sum and is not counted as right.
  void
  add (double log_ratio, int direction)
  {
    sum += log_ratio * direction;
    count++;
    right += log_ratio * direction > 0;
  }
  // Without measurements the mean and the share are 0, not a division by zero, and so fail the
  // lower bounds in the test.
  double mean() const { return count ? sum / count : 0; }
  double right_share() const { return count ? double (right) / count : 0; }
};

// Expected band directions (+1 raised, -1 lowered) of each frame position
// of an A (ab 0) or B (ab 1) block.
typedef std::map<int, std::vector<std::pair<int, int>>> BlockBands;

// Builds the expectation from the key alone. The index i runs through the sync frames in logical
// order, and sync_frame (i) gives the place in the block, which is the map key that measure_block
// adds to the block start.
BlockBands
expected_sync_bands (const Key& key, int ab)
{
  BlockBands bands;
  UpDownGen  up_down (key, Random::Stream::sync_up_down);
  BitPosGen  bit_pos (key);
  // In an A block frames 0 to 84 get -1 and frames 85 to 169 get 1; ab adds one to the run number,
  // so a B block has the opposite signs throughout.
  for (int i = 0; i < int (mark_sync_frame_count()); i++)
    {
      std::array<int, Params::bands_per_frame> up, down;
      up_down.get (i, up, down);
      // six runs of 85 frames, alternating, inverted in B blocks
      const int dir = (i / 85 + ab) % 2 ? 1 : -1;
      for (int b = 0; b < Params::bands_per_frame; b++)
        {
          // The two band sets move against each other: where dir is 1 the up bands are raised and
          // the down bands lowered, and where it is -1 the reverse.
          bands[bit_pos.sync_frame (i)].push_back ({ up[b], dir });
          bands[bit_pos.sync_frame (i)].push_back ({ down[b], -dir });
        }
    }
  return bands;
}

// Encodes the payload for the block type and then shuffles the coded bits with the key; the
// lookups below index the shuffled bits, so these steps cannot change places. A 1 raises the up
// bands, a 0 the down bands.
BlockBands
expected_data_bands (const Key& key, int ab, const std::vector<int>& payload)
{
  std::vector<int> coded = code_encode (ab ? ConvBlockType::b : ConvBlockType::a, payload);
  coded = randomize_bit_order (key, coded, true);

  BlockBands bands;
  const int  n_frames = mark_data_frame_count();
  if (Params::mix)
    {
      const std::vector<MixEntry> entries = gen_mix_entries (key);
      for (int i = 0; i < n_frames; i++)
        for (int j = 0; j < Params::bands_per_frame; j++)
          {
            // In mix mode every entry names its own frame and band pair, so e.frame is already the
            // position in the block and needs no BitPosGen. The bands of one bit may thus lie in
            // different frames.
            const MixEntry& e = entries[i * Params::bands_per_frame + j];
            // Integer division gives neighbouring frames the same bit: with 2 frames per bit, i =
            // 0 and 1 use coded[0], and i = 2 and 3 use coded[1].
            const int dir = coded[i / Params::frames_per_bit] ? 1 : -1;
            bands[e.frame].push_back ({ e.up, dir });
            bands[e.frame].push_back ({ e.down, -dir });
          }
    }
  else
    {
      // The linear layout draws its bands from a random stream other than the one for sync frames,
      // and data_frame (k) turns the logical index into a place in the block.
      UpDownGen up_down (key, Random::Stream::data_up_down);
      BitPosGen bit_pos (key);
      for (int k = 0; k < n_frames; k++)
        {
          std::array<int, Params::bands_per_frame> up, down;
          up_down.get (k, up, down);
          const int dir = coded[k / Params::frames_per_bit] ? 1 : -1;
          for (int b = 0; b < Params::bands_per_frame; b++)
            {
              bands[bit_pos.data_frame (k)].push_back ({ up[b], dir });
              bands[bit_pos.data_frame (k)].push_back ({ down[b], -dir });
            }
        }
    }
  return bands;
}

// Compares input and output spectra (at 44100 Hz) of the frames of the block
// that starts at output frame block_start.
Direction
measure_block (const WavData& in, const WavData& out, long block_start, const BlockBands& bands)
{
  FFTAnalyzer analyzer (in.n_channels());
  Direction   direction;
  for (const auto& [pos, frame_bands] : bands)
    {
      const long frame = block_start + pos;
      // A block may start before the audio, so positions that fall outside are passed over. The
      // sign is tested first, because a negative frame cast to size_t would become huge. At the
      // end the shorter of the two signals decides.
      if (frame < 0 || size_t (frame + 1) * Params::frame_size > std::min (in.n_frames(), out.n_frames()))
        continue;
      const auto in_spectra = analyzer.run_fft (in.samples(), frame * Params::frame_size);
      const auto out_spectra = analyzer.run_fft (out.samples(), frame * Params::frame_size);
      // Each band is compared with the same band of the same input frame, so the shape of the
      // noise cancels out and the gain of the mark remains.
      for (int c = 0; c < in.n_channels(); c++)
        for (const auto& [band, dir] : frame_bands)
          direction.add (log (std::abs (out_spectra[c][band]) / std::abs (in_spectra[c][band])), dir);
    }
  return direction;
}

} // namespace

// The first 250 frames carry the end of a B block, the first A block starts
// at frame 250 and a B block follows it: in each, the sync bands and the
// data bands of the output move the way the key and the message ask.
TEST (Add, KeyedBandsMoveInTheOutputSpectrum)
{
  // One row per embedding variant: mixed or linear bands, another number of frames per bit, a
  // short payload, and a rate that needs resampling.
  struct Case
  {
    const char *name;
    int         sample_rate;
    bool        mix;
    int         frames_per_bit;
    size_t      short_bits;   // 0: 128-bit payload
    const char *bits;
  };
  const Case cases[] = {
    { "default", 44100, true, 2, 0, "0123456789abcdef0123456789abcdef" },
    { "linear, 3 frames per bit", 44100, false, 3, 0, "c0ffee" },
    { "short 16", 44100, true, 2, 16, "beef" },
    { "48000 Hz", 48000, true, 2, 0, "0123456789abcdef0123456789abcdef" },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      // Belongs inside the loop: the 48000 Hz row comes after the short payload row and does not
      // set a payload size itself, so the earlier settings must be gone by then.
      ParamsGuard guard;
      Params::mix = c.mix;
      Params::frames_per_bit = c.frames_per_bit;
      if (c.short_bits)
        set_short_payload (c.short_bits);

      Key key;
      key.set_test_key (7);
      // Parsed after the Params changes above, as the payload size in force there is the one this
      // message has to fit.
      const std::vector<int> payload = parse_payload (c.bits);
      const long frames_per_block = mark_sync_frame_count() + mark_data_frame_count();

      // one whole A block and one whole B block after the padding
      const size_t frames_44100 = (Params::frames_pad_start + 2 * frames_per_block + 1) * Params::frame_size;
      // Multiplying before dividing keeps the loss below one sample frame; for 44100 Hz the value
      // is unchanged.
      const size_t frames = frames_44100 * c.sample_rate / 44100;
      MemoryInputStream  in_stream (noise (frames, 0.2, 3), 1, c.sample_rate);
      MemoryOutputStream out_stream (1, c.sample_rate);
      AddRun run = run_add (in_stream, out_stream, c.bits, 0, key);
      ASSERT_EQ (run.status, 0);

      // The same arguments as for in_stream give the same noise again, so this is the exact input
      // of the run.
      WavData in (noise (frames, 0.2, 3), 1, c.sample_rate, 16);
      WavData out (run.out, 1, c.sample_rate, 16);
      // The expected band numbers apply to frames at 44100 Hz. Both signals go through the same
      // resampler, so its influence hardly touches their ratio.
      if (c.sample_rate != 44100)
        {
          in = resample (in, 44100);
          out = resample (out, 44100);
        }

      struct Block { const char *name; long start; int ab; };
      const Block blocks[] = {
        { "B before frame 250", Params::frames_pad_start - frames_per_block, 1 },
        { "first A", Params::frames_pad_start, 0 },
        { "first B", Params::frames_pad_start + frames_per_block, 1 },
      };
      for (const Block& b : blocks)
        {
          SCOPED_TRACE (b.name);
          const Direction sync = measure_block (in, out, b.start, expected_sync_bands (key, b.ab));
          // Guards against a verdict from a handful of bands, above all in the block whose start
          // is negative and of which most positions are skipped.
          EXPECT_GT (sync.count, 1000u);
          EXPECT_GT (sync.mean(), 0.01);
          EXPECT_GT (sync.right_share(), 0.75);

          // the partial B block at the start holds too few data frames to judge
          if (b.start < 0)
            continue;
          const Direction data = measure_block (in, out, b.start, expected_data_bands (key, b.ab, payload));
          EXPECT_GT (data.mean(), 0.01);
          EXPECT_GT (data.right_share(), 0.75);

          // a mark for another message moves the bands some other way
          const Direction other = measure_block (in, out, b.start,
                                                 expected_data_bands (key, b.ab, parse_payload (c.short_bits ? "1234" : "5")));
          // Shows that the data check can tell messages apart: if 0.9 of the bands fit the real
          // message, less than 0.7 may fit the other one.
          EXPECT_LT (other.right_share(), data.right_share() - 0.2);
        }
    }
}

TEST (Add, ReportsTheDocumentedInfoLines)
{
  ParamsGuard guard;

  // a 40 s input ends inside the first block, a 3-minute input holds three
  struct Case { size_t seconds; bool snr; const char *time; const char *blocks; };
  const Case cases[] = {
    { 40, false, "Time:         0:40\n", "Data Blocks:  0\n" },
    { 180, true, "Time:         3:00\n", "Data Blocks:  3\n" },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.seconds);
      Params::snr = c.snr;
      AddRun run = run_add (noise (c.seconds * 44100, 0.2), 1, 44100, "c0ffee");
      EXPECT_EQ (run.status, 0);

      std::string expected = std::string ("Message:      c0ffeec0ffeec0ffeec0ffeec0ffeec0\n"
                                          "Strength:     10\n\n") + c.time + "Sample Rate:  44100\nChannels:     1\n";
      // Comparing from the first character fixes the order of these lines as well as their text.
      // The six digits are repeated until 32 are reached, five times in full and then c0.
      EXPECT_EQ (run.log.substr (0, expected.size()), expected);

      const std::string snr = log_line (run.log, "SNR:");
      const std::string blocks = log_line (run.log, "Data Blocks:");
      EXPECT_EQ (blocks, c.blocks);
      if (c.snr)
        {
          // the SNR line stands right before the block count
          EXPECT_NE (run.log.find (snr + blocks), std::string::npos);
          float db = 0;
          // Also catches a missing SNR line: it would be empty, the search above would still find
          // the block count alone, but sscanf would convert nothing.
          ASSERT_EQ (sscanf (snr.c_str(), "SNR:          %f dB", &db), 1) << snr;
          EXPECT_GT (db, 15);
          EXPECT_LT (db, 40);
        }
      else
        {
          EXPECT_EQ (snr, "");
        }
    }

  MemoryInputStream  unknown_length (noise (1000, 0.2), 1, 44100);
  MemoryOutputStream out (1, 44100);
  // size_t (-1) marks a stream whose length is not known; the 1000 frames it does hold are read as
  // usual.
  unknown_length.set_n_frames (size_t (-1));
  EXPECT_EQ (log_line (run_add (unknown_length, out).log, "Time:"), "Time:         unknown\n");
}

TEST (Add, TruncatedInputWarnsOrFailsInStrictMode)
{
  ParamsGuard guard;

  for (bool strict : { false, true })
    {
      SCOPED_TRACE (strict);
      Params::strict = strict;
      MemoryInputStream  in (noise (30000 * 2, 0.2), 2, 44100);
      MemoryOutputStream out (2, 44100);
      // The stream promises 50000 frames and runs dry after 30000, without a read error.
      in.set_n_frames (50000);
      AddRun run = run_add (in, out);

      const std::string problem = "unexpected EOF; input frames (50000) != output frames (30000)\n";
      // In both modes what was read is written out; strict mode differs in the status, the word in
      // the message and the missing close.
      EXPECT_EQ (run.out.size(), 30000u * 2);
      if (strict)
        {
          EXPECT_EQ (run.status, 1);
          EXPECT_EQ (log_line (run.log, "quiltone:"), "quiltone: error: " + problem);
          EXPECT_FALSE (run.closed);
        }
      else
        {
          EXPECT_EQ (run.status, 0);
          EXPECT_EQ (log_line (run.log, "quiltone:"), "quiltone: warning: " + problem);
          EXPECT_TRUE (run.closed);
        }
    }
}

TEST (Add, StreamAndMessageErrors)
{
  // Each row departs from a working run in one respect. The long message has 33 hex digits, 132
  // bits, which is over the payload of 128.
  struct Case
  {
    const char *name;
    std::string bits;
    int         out_rate, out_channels;
    size_t      fail_read_at;
    const char *write_error, *close_error;
    std::string expected;
  };
  const Case cases[] = {
    { "bad message", "0g", 44100, 2, size_t (-1), "", "", "quiltone: cannot parse bits '0g'\n" },
    { "long message", std::string (33, 'a'), 44100, 2, size_t (-1), "", "",
      "quiltone: number of bits in message '" + std::string (33, 'a') + "' larger than payload size\n" },
    { "rates", message, 48000, 2, size_t (-1), "", "",
      "quiltone: input sample rate (44100) and output sample rate (48000) don't match\n" },
    { "channels", message, 44100, 1, size_t (-1), "", "",
      "quiltone: input channels (2) and output channels (1) don't match\n" },
    { "read", message, 44100, 2, 5000, "", "", "quiltone: input stream read failed: disk on fire\n" },
    { "write", message, 44100, 2, size_t (-1), "disk full", "", "quiltone output write failed: disk full\n" },
    { "close", message, 44100, 2, size_t (-1), "", "flush failed",
      "quiltone: closing output stream failed: flush failed\n" },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      MemoryInputStream  in (noise (3 * 44100 * 2, 0.2), 2, 44100);
      MemoryOutputStream out (c.out_channels, c.out_rate);
      in.set_fail_at (c.fail_read_at);
      out.write_error = c.write_error;
      out.close_error = c.close_error;

      AddRun run = run_add (in, out, c.bits);
      EXPECT_EQ (run.status, 1);
      // Searched without the colon, since the message for a failed write does not have one after
      // the program name.
      EXPECT_EQ (log_line (run.log, "quiltone"), c.expected);
    }
}

// Silence marked ahead of the input and left out of the output: the same
// as marking the silence and the input together and cutting the silence off.
TEST (Add, LeadingSilenceIsMarkedButNotWritten)
{
  ParamsGuard guard;
  struct Case { int sample_rate; size_t zero_frames; bool limiter; };
  for (const Case& c : { Case { 44100, 700, true }, Case { 44100, 5000, true }, Case { 44100, 3 * 44100 + 100, true },
                         Case { 48000, 5000, true }, Case { 44100, 3 * 44100 + 100, false } })
    {
      SCOPED_TRACE (testing::Message() << c.sample_rate << " Hz, " << c.zero_frames << " zero frames"
                                       << (c.limiter ? "" : ", no limiter"));
      Params::test_no_limiter = !c.limiter;
      const std::vector<float> input = noise (4 * c.sample_rate * 2, 0.3);
      std::vector<float>       padded (c.zero_frames * 2);
      padded.insert (padded.end(), input.begin(), input.end());

      MemoryInputStream  in (input, 2, c.sample_rate);
      MemoryOutputStream out (2, c.sample_rate);
      // zero_frames is counted at the rate of the stream, just as the padding above is, so the
      // 48000 Hz row compares equal stretches of silence.
      AddRun skipped = run_add (in, out, message, c.zero_frames);
      AddRun whole = run_add (padded, 2, c.sample_rate);

      ASSERT_EQ (skipped.status, 0);
      // The sizes must be asserted before std::equal, which takes its length from the first range
      // and would otherwise read beyond the end of whole.out.
      ASSERT_EQ (skipped.out.size(), input.size());
      ASSERT_EQ (whole.out.size(), padded.size());
      EXPECT_TRUE (std::equal (skipped.out.begin(), skipped.out.end(), whole.out.begin() + c.zero_frames * 2));
      EXPECT_EQ (log_line (skipped.log, "quiltone:"), "");
    }
}

// The detector reads back what was embedded.
TEST (Add, DetectorFindsTheMessage)
{
  struct Case
  {
    const char              *name;
    int                      sample_rate;
    std::vector<std::string> options;
    std::string              bits;
    int                      seconds;
  };
  const Case cases[] = {
    { "default", 44100, {}, message, 60 },
    { "48000 Hz, short, linear, 3 frames per bit", 48000, { "--short", "16", "--linear", "--frames-per-bit", "3" },
      "beef", 52 },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      testutil::TempDir dir;
      WavData (noise (size_t (c.seconds) * c.sample_rate, 0.2), 1, c.sample_rate, 16).save (dir.path ("in.wav"));

      // The options go to the end of both command lines, behind the file names and the message,
      // and must be the same for add and cmp, as the detector has to look for the layout that was
      // embedded.
      std::vector<std::string> add_args = { "add", "--test-key", "5", dir.path ("in.wav"), dir.path ("out.wav"), c.bits };
      add_args.insert (add_args.end(), c.options.begin(), c.options.end());
      auto added = testutil::quiltone (add_args);
      ASSERT_EQ (added.status, 0) << added.err;

      std::vector<std::string> cmp_args = { "cmp", "--test-key", "5", dir.path ("out.wav"), c.bits };
      cmp_args.insert (cmp_args.end(), c.options.begin(), c.options.end());
      auto compared = testutil::quiltone (cmp_args);
      EXPECT_EQ (compared.status, 0) << compared.out << compared.err;
      if (!c.options.empty())
        continue;

      // another key finds nothing
      cmp_args[2] = "6";
      // Element 2 is the value after --test-key, so the file, the message and the options stay the
      // same and the key alone makes the comparison fail.
      EXPECT_EQ (testutil::quiltone (cmp_args).status, 1);
    }
}
