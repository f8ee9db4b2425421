// The keyed block layout that embedder and detector must share: frame
// positions, bands, mix entries, block sizes and message parsing.
#include "random.hh"
#include "shortcode.hh"
#include "testutil.hh"
#include "wavdata.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using testutil::test_key;

typedef std::array<int, Params::bands_per_frame> Bands;

// Googletest builds a new fixture object for each test, so every body that assigns to the static
// Params runs within the lifetime of its own guard.
class LayoutTest : public testing::Test
{
protected:
  testutil::ParamsGuard m_params;
};

// Sync positions come first, then data positions, each in index order.
// FramePositionsArePermutation relies on this when it takes the first 510 entries as the sync
// frames.
std::vector<int>
all_positions (const BitPosGen& gen)
{
  std::vector<int> pos;
  for (size_t f = 0; f < mark_sync_frame_count(); f++)
    pos.push_back (gen.sync_frame (f));
  for (size_t f = 0; f < mark_data_frame_count(); f++)
    pos.push_back (gen.data_frame (f));
  return pos;
}

} // namespace

TEST_F (LayoutTest, BlockSizes)
{
  // The sync part stays at 510 frames in every mode. The data part is the number of coded bits
  // times the frames per bit: 858 bits give 858, 1716 or 2574 frames, while the short payloads of
  // 12, 16 and 20 bits give 426, 456 and 480 coded bits at two frames each.
  struct { int frames_per_bit; size_t payload; bool is_short; size_t data_frames; } cases[] = {
    { 2, 128, false, 1716 },
    { 3, 128, false, 2574 },
    { 1, 128, false, 858 },
    { 2, 12, true, 852 },
    { 2, 16, true, 912 },
    { 2, 20, true, 960 },
  };
  for (auto& c : cases)
    {
      Params::frames_per_bit = c.frames_per_bit;
      Params::payload_size = c.payload;
      Params::payload_short = c.is_short;
      if (c.is_short)
        {
          ASSERT_GT (short_code_init (c.payload), 0u);
        }
      EXPECT_EQ (mark_sync_frame_count(), 510u);
      EXPECT_EQ (mark_data_frame_count(), c.data_frames) << c.payload << " bits, " << c.frames_per_bit << " frames per bit";
    }
}

TEST_F (LayoutTest, FrameCountOfWavData)
{
  // Only whole frames of 1024 samples per channel count. With two channels 4095 values are 2047
  // complete samples per channel, hence one frame; one more value completes the second.
  struct { size_t values; int n_channels; size_t frames; } cases[] = {
    { 0, 2, 0 }, { 2047, 1, 1 }, { 2048, 1, 2 }, { 2 * 2048 - 1, 2, 1 }, { 2 * 2048, 2, 2 }, { 3 * 1024 * 5, 3, 5 },
  };
  for (auto& c : cases)
    EXPECT_EQ (frame_count (WavData (std::vector<float> (c.values), c.n_channels, 44100, 16)), c.frames) << c.values;
}

// Sync and data frames together are a keyed permutation of the block, so
// they never share a frame.
TEST_F (LayoutTest, FramePositionsArePermutation)
{
  for (int frames_per_bit : { 2, 3 })
    {
      Params::frames_per_bit = frames_per_bit;
      const size_t block = mark_sync_frame_count() + mark_data_frame_count();

      const std::vector<int> pos = all_positions (BitPosGen (Key()));
      ASSERT_EQ (pos.size(), block);
      std::vector<int> sorted = pos;
      std::sort (sorted.begin(), sorted.end());
      // In sorted order, entry i can equal i throughout only if each position from 0 to block - 1
      // occurs exactly once, so this rules out gaps, duplicates and positions outside the block
      // together.
      for (size_t i = 0; i < block; i++)
        ASSERT_EQ (sorted[i], int (i));

      // scattered, not the identity or a plain split of the block
      const std::set<int> sync (pos.begin(), pos.begin() + 510);
      EXPECT_LT (*sync.begin(), 100);
      EXPECT_GT (*sync.rbegin(), int (block) - 100);

      EXPECT_EQ (all_positions (BitPosGen (Key())), pos);
      const std::vector<int> other = all_positions (BitPosGen (test_key (1)));
      EXPECT_NE (other, pos);
      // Two unrelated permutations agree in about one place on average, whatever their length, so
      // a limit of 10 leaves room for chance but catches keys that barely change the layout.
      size_t same = 0;
      for (size_t i = 0; i < block; i++)
        same += other[i] == pos[i];
      EXPECT_LT (same, 10u);
    }
}

TEST_F (LayoutTest, UpDownBands)
{
  const Key key = test_key (42);
  for (Random::Stream stream : { Random::Stream::sync_up_down, Random::Stream::data_up_down })
    {
      UpDownGen gen (key, stream);
      std::map<int, std::pair<Bands, Bands>> seen;
      // The frames are asked for out of order and with gaps, so a generator that simply ran on
      // from the previous call would disagree with the fresh one below.
      for (int f : { 0, 1, 509, 1715, 7 })
        {
          Bands up, down;
          gen.get (f, up, down);
          std::set<int> bands;
          for (int b : up)
            bands.insert (b);
          for (int b : down)
            bands.insert (b);
          // The set drops duplicates, so 60 distinct values out of 30 up and 30 down bands also
          // show that no band repeats within one direction.
          EXPECT_EQ (bands.size(), 60u) << "up and down bands of frame " << f << " overlap";
          EXPECT_GE (*bands.begin(), 20);
          EXPECT_LE (*bands.rbegin(), 100);
          seen[f] = { up, down };
        }
      EXPECT_NE (seen[0], seen[1]);

      // a frame's bands do not depend on what was asked before
      UpDownGen fresh (key, stream);
      Bands up, down;
      fresh.get (7, up, down);
      EXPECT_EQ (std::make_pair (up, down), seen[7]);
      gen.get (0, up, down);
      EXPECT_EQ (std::make_pair (up, down), seen[0]);
    }

  Bands sync_up, sync_down, data_up, data_down, other_up, other_down;
  // Key and frame number are the same here and only the stream differs; the third call changes the
  // key but keeps the stream. Each of the two must be enough to change the bands.
  UpDownGen (key, Random::Stream::sync_up_down).get (3, sync_up, sync_down);
  UpDownGen (key, Random::Stream::data_up_down).get (3, data_up, data_down);
  UpDownGen (test_key (43), Random::Stream::data_up_down).get (3, other_up, other_down);
  EXPECT_NE (sync_up, data_up);
  EXPECT_NE (data_up, other_up);

  // over many frames every band of the range gets used
  std::set<int> used;
  UpDownGen gen (key, Random::Stream::data_up_down);
  for (int f = 0; f < 40; f++)
    {
      Bands up, down;
      gen.get (f, up, down);
      used.insert (up.begin(), up.end());
      used.insert (down.begin(), down.end());
    }
  // Bands 20 to 100, both ends included, are 81 values. One frame uses 60 of them, so at least two
  // frames are needed to reach them all.
  EXPECT_EQ (used.size(), 81u);
}

// The mix entries are exactly the bands of every data frame at its block
// position, in a keyed order.
TEST_F (LayoutTest, MixEntriesCoverDataFrames)
{
  const Key key = test_key (7);
  const std::vector<MixEntry> entries = gen_mix_entries (key);
  const size_t n_data = mark_data_frame_count();
  ASSERT_EQ (entries.size(), n_data * 30);

  typedef std::tuple<int, int, int> Triple;
  std::vector<Triple> expected;
  UpDownGen up_down (key, Random::Stream::data_up_down);
  BitPosGen bit_pos (key);
  // The index f selects the bands, while bit_pos gives the place in the block where that data
  // frame lies. Using the position for both would describe a different layout.
  for (size_t f = 0; f < n_data; f++)
    {
      Bands up, down;
      up_down.get (f, up, down);
      // Entry b pairs up[b] with down[b]. The shuffle moves such triples as a whole, so the sorted
      // lists match only if the pairs stay together.
      for (int b = 0; b < 30; b++)
        expected.emplace_back (bit_pos.data_frame (f), up[b], down[b]);
    }
  std::vector<Triple> got;
  for (const MixEntry& e : entries)
    got.emplace_back (e.frame, e.up, e.down);
  // This has to come before expected is sorted, while it still has the plain order of frames and
  // bands.
  EXPECT_NE (got, expected);   // shuffled
  std::vector<Triple> got_sorted = got;
  std::sort (got_sorted.begin(), got_sorted.end());
  std::sort (expected.begin(), expected.end());
  EXPECT_EQ (got_sorted, expected);

  // one coded bit's 60 entries come from all over the block
  std::set<int> frames_of_bit0;
  // Without the shuffle the first 60 entries would be the 30 band pairs of just two frames.
  for (size_t i = 0; i < 60; i++)
    frames_of_bit0.insert (entries[i].frame);
  EXPECT_GT (frames_of_bit0.size(), 40u);

  std::vector<Triple> again;
  for (const MixEntry& e : gen_mix_entries (key))
    again.emplace_back (e.frame, e.up, e.down);
  EXPECT_EQ (again, got);
  std::vector<Triple> other;
  for (const MixEntry& e : gen_mix_entries (test_key (8)))
    other.emplace_back (e.frame, e.up, e.down);
  EXPECT_NE (other, got);
}

TEST_F (LayoutTest, ParsePayload)
{
  // Writes the unit over and over until the given number of bits is reached, cutting the last copy
  // if needed. The digit "1" is the unit "0001", since each hex digit gives four bits, highest
  // first.
  auto repeat = [] (const std::string& unit, size_t bits) {
    std::vector<int> v;
    for (size_t i = 0; i < bits; i++)
      v.push_back (unit[i % unit.size()] - '0');
    return v;
  };
  const std::string hex31 (31, 'f'), hex32 = "0123456789abcdefFEDCBA9876543210";

  struct Case {
    const char *name; std::string text; bool strict; bool is_short; size_t payload;
    std::vector<int> bits; std::string message;
  };
  // Outside strict and short mode a message shorter than the payload is repeated, so 31 digits, or
  // 124 bits, are filled up to 128; 33 digits would be 132 bits and are refused. Short mode wants
  // the exact size even if strict is off. A refused message gives an empty vector and a line on
  // stderr, and the program runs on.
  const std::vector<Case> cases = {
    { "zero", "0", false, false, 128, std::vector<int> (128), "" },
    { "one repeated", "1", false, false, 128, repeat ("0001", 128), "" },
    { "full size", hex32, true, false, 128,
      [] { std::vector<int> v; for (char c : std::string ("0123456789abcdeffedcba9876543210"))
             for (int s = 3; s >= 0; s--) v.push_back (((c <= '9' ? c - '0' : c - 'a' + 10) >> s) & 1);
           return v; } (), "" },
    { "31 digits repeated", hex31, false, false, 128, [] { std::vector<int> v (128, 1); return v; } (), "" },
    { "bad digit", "0g", false, false, 128, {}, "quiltone: cannot parse bits '0g'\n" },
    { "empty", "", false, false, 128, {}, "quiltone: cannot parse bits ''\n" },
    { "too long", hex32 + "0", false, false, 128, {},
      "quiltone: number of bits in message '" + hex32 + "0' larger than payload size\n" },
    { "strict needs exact size", hex31, true, false, 128, {},
      "quiltone: number of message bits must match payload size (128 bits)\n" },
    { "short exact", "a5c", false, true, 12, repeat ("101001011100", 12), "" },
    { "short needs exact size", "a5", false, true, 12, {},
      "quiltone: number of message bits must match payload size (12 bits)\n" },
  };
  for (const Case& c : cases)
    {
      Params::strict = c.strict;
      Params::payload_short = c.is_short;
      Params::payload_size = c.payload;
      // The capture has to start before the call and be fetched before the next case. Accepted
      // messages must leave stderr empty.
      testing::internal::CaptureStderr();
      const std::vector<int> bits = parse_payload (c.text);
      EXPECT_EQ (testing::internal::GetCapturedStderr(), c.message) << c.name;
      EXPECT_EQ (bits, c.bits) << c.name;
    }
}
