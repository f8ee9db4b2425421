// The short block codes: the generator matrices (checked through their
// minimum distances), exact decoding against an exhaustive search, and the
// whole short-payload path through the convolutional code.
#include "convcode.hh"
#include "payloadcode.hh"
#include "shortcode.hh"
#include "testutil.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using testutil::random_bits;

struct ShortCode
{
  size_t k, n, min_distance;
  size_t coded_a, coded_ab;
};
const ShortCode short_codes[] = {
  { 12, 56, 22, 426, 852 },
  { 16, 61, 21, 456, 912 },
  { 20, 65, 20, 480, 960 },
};

std::vector<int>
message_bits (uint32_t m, size_t k)
{
  std::vector<int> bits (k);
  for (size_t r = 0; r < k; r++)
    bits[r] = (m >> r) & 1;
  return bits;
}

// The decoding rule as documented: try every message in ascending order.
std::vector<int>
search_decode (const std::vector<int>& word, size_t k)
{
  for (uint32_t m = 0; m < (1u << k); m++)
    if (short_encode_blk (message_bits (m, k)) == word)
      return message_bits (m, k);
  return {};
}

class ShortCodeTest : public testing::Test
{
protected:
  testutil::ParamsGuard m_params;
};

} // namespace

TEST_F (ShortCodeTest, InitSelectsBySize)
{
  for (const ShortCode& c : short_codes)
    {
      EXPECT_EQ (short_code_init (c.k), c.n);
      EXPECT_EQ (short_code_size (ConvBlockType::a, c.k), c.coded_a);
      EXPECT_EQ (short_code_size (ConvBlockType::b, c.k), c.coded_a);
      EXPECT_EQ (short_code_size (ConvBlockType::ab, c.k), c.coded_ab);
    }
  // other sizes are refused and leave the selection alone
  for (size_t size : { 0, 13, 128 })
    EXPECT_EQ (short_code_init (size), 0u) << size;
  EXPECT_EQ (short_encode_blk (std::vector<int> (20, 1)).size(), 65u);
}

// A wrong digit in a matrix would almost surely lower the distance its name promises.
TEST_F (ShortCodeTest, MinimumDistanceOfEachCode)
{
  for (const ShortCode& c : short_codes)
    {
      ASSERT_EQ (short_code_init (c.k), c.n);

      std::vector<unsigned __int128> rows;
      for (size_t r = 0; r < c.k; r++)
        {
          unsigned __int128 w = 0;
          const std::vector<int> bits = short_encode_blk (message_bits (1u << r, c.k));
          for (size_t j = 0; j < c.n; j++)
            if (bits[j])
              w |= (unsigned __int128) 1 << j;
          rows.push_back (w);
        }
      // all nonzero codewords, one row change per step (Gray code order)
      unsigned __int128 word = 0;
      size_t min_weight = SIZE_MAX;
      for (uint32_t i = 1; i < (1u << c.k); i++)
        {
          word ^= rows[__builtin_ctz (i)];
          const size_t weight = __builtin_popcountll (uint64_t (word)) + __builtin_popcountll (uint64_t (word >> 64));
          min_weight = std::min (min_weight, weight);
        }
      EXPECT_EQ (min_weight, c.min_distance) << "code " << c.n << "/" << c.k;
    }
}

TEST_F (ShortCodeTest, EncodeIsXorOfRows)
{
  ASSERT_EQ (short_code_init (12), 56u);
  // rows 0 and 11 of the 56/12 matrix
  const std::string row0 = "10000000000010001101001101100010011011010001110101111111";
  const std::string row11 = "00000000000000111111111111111000001111111110111111111001";
  std::vector<int> msg (12);
  msg[0] = msg[11] = 1;
  const std::vector<int> word = short_encode_blk (msg);
  ASSERT_EQ (word.size(), 56u);
  for (size_t j = 0; j < 56; j++)
    EXPECT_EQ (word[j], (row0[j] - '0') ^ (row11[j] - '0')) << j;
}

// The codes are not all systematic, so the first k bits are not the message.
TEST_F (ShortCodeTest, DecodeEveryMessageOfTheSmallCode)
{
  ASSERT_EQ (short_code_init (12), 56u);
  size_t not_systematic = 0;
  for (uint32_t m = 0; m < 4096; m++)
    {
      const std::vector<int> msg = message_bits (m, 12);
      const std::vector<int> word = short_encode_blk (msg);
      ASSERT_EQ (short_decode_blk (word), msg) << m;
      if (!std::equal (msg.begin(), msg.end(), word.begin()))
        not_systematic++;
    }
  EXPECT_GT (not_systematic, 0u);
}

TEST_F (ShortCodeTest, DecodeIsExactAndAgreesWithSearch)
{
  std::mt19937 rng (11);
  for (const ShortCode& c : short_codes)
    {
      ASSERT_EQ (short_code_init (c.k), c.n);
      for (int trial = 0; trial < 50; trial++)
        {
          const std::vector<int> msg = random_bits (c.k, rng);
          const std::vector<int> word = short_encode_blk (msg);
          ASSERT_EQ (short_decode_blk (word), msg);

          // no error correction here: any flipped bit makes it undecodable
          std::vector<int> damaged = word;
          damaged[rng() % c.n] ^= 1;
          EXPECT_TRUE (short_decode_blk (damaged).empty()) << "code " << c.n << "/" << c.k;
        }
    }

  // random words (mostly not codewords) and codewords, as the search sees them
  ASSERT_EQ (short_code_init (12), 56u);
  for (int trial = 0; trial < 40; trial++)
    {
      std::vector<int> word = trial % 2 ? random_bits (56, rng) : short_encode_blk (random_bits (12, rng));
      EXPECT_EQ (short_decode_blk (word), search_decode (word, 12)) << trial;
    }
}

// What detection runs in short-payload mode: block code, convolutional code,
// noisy soft bits, and back.
TEST_F (ShortCodeTest, RoundTripThroughConvolutionalCode)
{
  std::mt19937 rng (12);
  std::normal_distribution<float> noise (0, 0.3);
  Params::payload_short = true;
  for (const ShortCode& c : short_codes)
    {
      ASSERT_EQ (short_code_init (c.k), c.n);
      Params::payload_size = c.k;
      for (ConvBlockType t : { ConvBlockType::a, ConvBlockType::b, ConvBlockType::ab })
        {
          const std::vector<int> msg = random_bits (c.k, rng);
          const std::vector<int> coded = code_encode (t, msg);
          ASSERT_EQ (coded.size(), code_size (t, c.k));
          EXPECT_EQ (coded, conv_encode (t, short_encode_blk (msg)));

          std::vector<float> soft;
          for (size_t i = 0; i < coded.size(); i++)
            soft.push_back (i % 37 == 5 ? 0.5f : coded[i] + noise (rng));   // some erased
          float error = 0;
          EXPECT_EQ (code_decode_soft (t, soft, &error), msg);
          EXPECT_GT (error, 0);
        }
    }
  EXPECT_EQ (mark_data_frame_count(), 960u);   // 20 bits, 2 frames per bit
}

TEST_F (ShortCodeTest, DispatchersUseConvolutionalCodeByDefault)
{
  std::mt19937 rng (13);
  const std::vector<int> msg = random_bits (128, rng);
  EXPECT_EQ (code_size (ConvBlockType::ab, 128), 1716u);
  EXPECT_EQ (code_encode (ConvBlockType::a, msg), conv_encode (ConvBlockType::a, msg));
  EXPECT_EQ (code_decode_soft (ConvBlockType::a, std::vector<float> (858, 0.0f), nullptr), std::vector<int> (128));
}
