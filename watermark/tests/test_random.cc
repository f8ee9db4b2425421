// The keyed generator checked against a model built here from scratch: a
// plain AES-128 block encryption and the counter construction on top of it.
#include "random.hh"
#include "testutil.hh"
#include "utils.hh"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>

namespace {

using testutil::test_key;

// An array rather than a pointer, so blocks are copied by value and encrypting a counter leaves
// the counter itself unchanged.
typedef std::array<uint8_t, 16> Block;

/* ---- reference AES-128 (encryption of one block) ---- */

uint8_t
xtime (uint8_t x)
{
  // Doubling in GF(2^8): a bit shifted out at the top is folded back in by the XOR with 0x1b. So
  // 0x57 becomes 0xae, and 0xae becomes 0x5c ^ 0x1b = 0x47. The cast drops the ninth bit.
  return uint8_t ((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication with XOR as the addition: a is doubled once per bit of b and added
// where that bit is set. For b = 3 the result is a ^ xtime (a).
uint8_t
gf_mul (uint8_t a, uint8_t b)
{
  uint8_t p = 0;
  while (b)
    {
      if (b & 1)
        p ^= a;
      a = xtime (a);
      b >>= 1;
    }
  return p;
}

// S-box from its definition: multiplicative inverse in GF(2^8), then the affine map.
const std::array<uint8_t, 256>&
sbox()
{
  // Built on the first call and kept, since each entry takes 254 field multiplications.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t {};
    for (int x = 0; x < 256; x++)
      {
        // Zero has no inverse and stays 0 here, which makes entry 0 equal to 0x63.
        uint8_t inv = 0;
        if (x)
          {
            inv = 1;
            for (int i = 0; i < 254; i++)  // x^254 = x^-1
              inv = gf_mul (inv, uint8_t (x));
          }
        auto rotl = [] (uint8_t v, int n) { return uint8_t ((v << n) | (v >> (8 - n))); };
        // The input 1 is its own inverse: 1 ^ 2 ^ 4 ^ 8 ^ 16 is 0x1f, and 0x1f ^ 0x63 gives 0x7c.
        t[x] = inv ^ rotl (inv, 1) ^ rotl (inv, 2) ^ rotl (inv, 3) ^ rotl (inv, 4) ^ 0x63;
      }
    return t;
  }();
  return table;
}

// Expands the 16-byte key into all round keys first, then runs the ten rounds on a copy of the
// input. It favours being easy to check over speed, as it only has to supply expected values.
Block
aes128_encrypt (const uint8_t *key, const Block& in)
{
  const auto& s = sbox();

  // Eleven round keys of 16 bytes: one applied before the first round and one for each of the ten
  // rounds.
  std::array<uint8_t, 176> rk;
  memcpy (rk.data(), key, 16);
  uint8_t rcon = 1;
  // Works in 4-byte words: each new word is the one 16 bytes back XORed with the previous word. At
  // the start of every round key the previous word is first rotated by a byte, sent through the
  // S-box and mixed with the round constant.
  for (int i = 16; i < 176; i += 4)
    {
      uint8_t t[4] = { rk[i - 4], rk[i - 3], rk[i - 2], rk[i - 1] };
      if (i % 16 == 0)
        {
          // Saved because t[0] is overwritten before t[3] needs its old value.
          uint8_t first = t[0];
          t[0] = s[t[1]] ^ rcon;
          t[1] = s[t[2]];
          t[2] = s[t[3]];
          t[3] = s[first];
          // Doubling in the field rather than plainly matters for the last two constants: after
          // 0x80 come 0x1b and 0x36.
          rcon = xtime (rcon);
        }
      for (int j = 0; j < 4; j++)
        rk[i + j] = rk[i - 16 + j] ^ t[j];
    }

  Block st = in;
  for (int i = 0; i < 16; i++)
    st[i] ^= rk[i];
  for (int round = 1; round <= 10; round++)
    {
      // A second block is needed because shifting rows reads bytes from other columns, which must
      // still hold their old values.
      Block t;
      // SubBytes and ShiftRows; byte index = 4 * column + row
      for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
          t[4 * c + r] = s[st[4 * ((c + r) % 4) + r]];
      // The last round of AES has no column mixing.
      if (round != 10)
        for (int c = 0; c < 4; c++)
          {
            // The column is overwritten in place, so its four old bytes are copied first.
            uint8_t a0 = t[4 * c], a1 = t[4 * c + 1], a2 = t[4 * c + 2], a3 = t[4 * c + 3];
            // Each output byte is 2, 3, 1 and 1 times the column's bytes, rotated by one place per
            // row; the factor 3 is written as xtime (a) ^ a.
            t[4 * c]     = xtime (a0) ^ xtime (a1) ^ a1 ^ a2 ^ a3;
            t[4 * c + 1] = a0 ^ xtime (a1) ^ xtime (a2) ^ a2 ^ a3;
            t[4 * c + 2] = a0 ^ a1 ^ xtime (a2) ^ xtime (a3) ^ a3;
            t[4 * c + 3] = xtime (a0) ^ a0 ^ a1 ^ a2 ^ xtime (a3);
          }
      for (int i = 0; i < 16; i++)
        st[i] = t[i] ^ rk[16 * round + i];
    }
  return st;
}

/* ---- reference generator ---- */

// The counter is the encrypted (seed, stream) block; value i is half of
// AES(counter + i / 2), most significant byte first.
class ModelRandom
{
  // Not owned: the key bytes must stay alive for as long as values() is called.
  const uint8_t *m_key;
  Block          m_counter;
public:
  // The block holds the seed in bytes 0 to 7, most significant first, the low 8 bits of the stream
  // in byte 8, and zeros after that. Encrypting it gives the start counter.
  ModelRandom (const uint8_t *key, uint64_t seed, unsigned stream) :
    m_key (key)
  {
    Block block {};
    for (int i = 0; i < 8; i++)
      block[i] = uint8_t (seed >> (56 - 8 * i));
    block[8] = uint8_t (stream);
    m_counter = aes128_encrypt (key, block);
  }
  // Lets a test choose a seed by where its counter starts.
  Block
  counter() const
  {
    return m_counter;
  }
  // Works on a copy of the counter, so every call starts again at value 0 of the stream. An odd n
  // leaves half a block unused: for n = 3 two blocks are encrypted and the fourth value is
  // dropped.
  std::vector<uint64_t>
  values (size_t n) const
  {
    std::vector<uint64_t> result;
    Block ctr = m_counter;
    while (result.size() < n)
      {
        Block ks = aes128_encrypt (m_key, ctr);
        for (int half = 0; half < 2 && result.size() < n; half++)
          {
            uint64_t v = 0;
            for (int i = 0; i < 8; i++)
              v = (v << 8) | ks[8 * half + i];
            result.push_back (v);
          }
        // 128-bit big-endian increment
        for (int i = 15; i >= 0; i--)
          if (++ctr[i] != 0)
            break;
      }
    return result;
  }
};

// Advances the generator it is given, so a second call continues where the first one stopped.
std::vector<uint64_t>
draw (Random& rng, size_t n)
{
  std::vector<uint64_t> v;
  for (size_t i = 0; i < n; i++)
    v.push_back (rng());
  return v;
}

} // namespace

// Ties the model to a published AES-128 test vector. Without it, the tests below would only show
// that model and generator agree with each other.
TEST (AesModel, Fips197Vector)
{
  std::vector<unsigned char> key = hex_str_to_vec ("000102030405060708090a0b0c0d0e0f");
  std::vector<unsigned char> plain = hex_str_to_vec ("00112233445566778899aabbccddeeff");
  Block in;
  std::copy (plain.begin(), plain.end(), in.begin());

  Block out = aes128_encrypt (key.data(), in);
  EXPECT_EQ (vec_to_hex_str ({ out.begin(), out.end() }), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST (Random, MatchesCounterModeModel)
{
  struct Case { unsigned long long test_key; uint64_t seed; Random::Stream stream; };
  const Case cases[] = {
    { 0,                    0,                     Random::Stream::data_up_down },
    { 1,                    1,                     Random::Stream::sync_up_down },
    { 42,                   0x0123456789abcdefULL, Random::Stream::speed_clip },
    { 0x8000000000000000ULL, UINT64_MAX,           Random::Stream::mix_entries },
    { 7,                    1000,                  Random::Stream::bit_order },
    { 7,                    1000,                  Random::Stream::frame_position },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << "test key " << c.test_key << " seed " << c.seed
                                       << " stream " << int (c.stream));
      Key key = test_key (c.test_key);
      Random rng (key, c.seed, c.stream);

      // three refills' worth, so values 33 and 65 come from later refills
      auto expected = ModelRandom (key.aes_key(), c.seed, int (c.stream)).values (100);
      EXPECT_EQ (draw (rng, 100), expected);
    }
}

// The plain 1 given to the model is the number of the data_up_down stream. Forty values go past
// the first refill of 32.
TEST (Random, DefaultKeyMatchesModel)
{
  Key key;
  Random rng (key, 5, Random::Stream::data_up_down);
  EXPECT_EQ (draw (rng, 40), ModelRandom (key.aes_key(), 5, 1).values (40));
}

TEST (Random, CounterCarriesAcrossBytes)
{
  // pick a seed whose start counter ends in 0xf0 or more, so the low counter
  // byte wraps within the first refill and must carry into the next byte
  Key key = test_key (3);
  uint64_t seed = 0;
  // About one seed in sixteen qualifies, so the search ends quickly, and with a fixed key it finds
  // the same seed on every run.
  while (ModelRandom (key.aes_key(), seed, 1).counter()[15] < 0xf0)
    seed++;

  Random rng (key, seed, Random::Stream::data_up_down);
  // Seventy values take 35 blocks. Starting at 0xf0, the low byte wraps after 16 of them, so
  // blocks from both sides of the carry are compared.
  EXPECT_EQ (draw (rng, 70), ModelRandom (key.aes_key(), seed, 1).values (70));
}

TEST (Random, SameInputsSameStreamOtherStreamUnrelated)
{
  Key key = test_key (11);
  Random a (key, 99, Random::Stream::bit_order);
  Random b (key, 99, Random::Stream::bit_order);
  Random c (key, 99, Random::Stream::frame_position);
  Random d (test_key (12), 99, Random::Stream::bit_order);

  auto va = draw (a, 64);
  EXPECT_EQ (va, draw (b, 64));

  auto vc = draw (c, 64);
  auto vd = draw (d, 64);
  // Compared position by position. Unrelated 64-bit values match with a chance of 2^-64 per pair,
  // and the fixed keys and seed make the outcome the same on each run.
  for (size_t i = 0; i < va.size(); i++)
    {
      EXPECT_NE (va[i], vc[i]) << i;
      EXPECT_NE (va[i], vd[i]) << i;
    }
}

TEST (Random, OnlyLowStreamBitsCount)
{
  Key key = test_key (5);
  Random plain (key, 17, Random::Stream::mix_entries);
  // Gives 0x304, whose low byte is still the 4 of mix_entries. The higher bits must not reach the
  // block that makes the counter.
  Random high (key, 17, static_cast<Random::Stream> (0x300 | int (Random::Stream::mix_entries)));
  EXPECT_EQ (draw (plain, 40), draw (high, 40));
}

TEST (Random, ReseedRestartsAndDropsBufferedValues)
{
  Key key = test_key (21);
  Random rng (key, 1, Random::Stream::data_up_down);
  // Five draws leave most of the first refill unused. If seed() kept those values, the next draw
  // would be the sixth of the old stream.
  draw (rng, 5);

  rng.seed (2, Random::Stream::sync_up_down);
  EXPECT_EQ (draw (rng, 40), ModelRandom (key.aes_key(), 2, 2).values (40));

  // back to the first stream: starts from its first value again
  rng.seed (1, Random::Stream::data_up_down);
  EXPECT_EQ (draw (rng, 3), ModelRandom (key.aes_key(), 1, 1).values (3));
}

TEST (Random, RandomDoubleUsesOneDrawScaledBy2To64)
{
  Key key = test_key (8);
  Random rng (key, 123, Random::Stream::speed_clip);
  auto expected = ModelRandom (key.aes_key(), 123, 3).values (80);

  // interleaved with plain draws: each double must consume exactly one value
  for (size_t i = 0; i < expected.size(); i++)
    {
      // Every third draw is a plain one, so a random_double() that took two values, or none, would
      // put all later comparisons out of step.
      if (i % 3 == 1)
        {
          EXPECT_EQ (rng(), expected[i]) << i;
          continue;
        }
      // exact in long double where it has a 64-bit mantissa, then one rounding
      double want = double ((long double) expected[i] / 18446744073709551616.0L);
      double got = rng.random_double();
      EXPECT_EQ (got, want) << i;
      EXPECT_GE (got, 0.0);
      // The upper bound is inclusive because of rounding: UINT64_MAX / 2^64 is closer to 1.0 than
      // to the next smaller double.
      EXPECT_LE (got, 1.0);
    }
}

TEST (Random, ShuffleFollowsKeyedLoop)
{
  Key key = test_key (9);

  for (size_t n : { 0, 1, 2, 10, 40 })
    {
      SCOPED_TRACE (n);
      // One value more than the shuffle should use, to check afterwards where the stream stands.
      auto values = ModelRandom (key.aes_key(), 77, 4).values (n + 1);

      std::vector<int> expected (n);
      for (size_t i = 0; i < n; i++)
        expected[i] = i;
      // Position i is swapped with itself or a later one. With n = 10, i = 3 and a value of 25,
      // the partner is 3 + 25 % 7 = 7. The last step can only swap an element with itself but
      // still uses up a value.
      for (size_t i = 0; i < n; i++)
        std::swap (expected[i], expected[i + values[i] % (n - i)]);

      std::vector<int> v (n);
      for (size_t i = 0; i < n; i++)
        v[i] = i;
      Random rng (key, 77, Random::Stream::mix_entries);
      rng.shuffle (v);
      EXPECT_EQ (v, expected);

      // exactly n draws: the next value is number n of the stream
      EXPECT_EQ (rng(), values[n]);
    }
}

TEST (Random, ShuffleMovesWholeElements)
{
  // The second member is always half of the first, so an element whose members were moved apart
  // would show.
  struct Entry
  {
    unsigned a;
    float    b;
    bool operator== (const Entry&) const = default;
  };
  Key key = test_key (10);

  std::vector<unsigned> plain { 10, 11, 12, 13, 14, 15, 16 };
  std::vector<Entry>    entries;
  for (unsigned x : plain)
    entries.push_back ({ x, x * 0.5f });

  // Equal key, seed and stream give both shuffles the same draws, and so the same permutation,
  // whatever the element type.
  Random r1 (key, 3, Random::Stream::bit_order);
  Random r2 (key, 3, Random::Stream::bit_order);
  r1.shuffle (plain);
  r2.shuffle (entries);

  ASSERT_EQ (plain.size(), entries.size());
  for (size_t i = 0; i < plain.size(); i++)
    EXPECT_EQ (entries[i], (Entry { plain[i], plain[i] * 0.5f }));
  // Comparing without regard to order shows that no element was lost or duplicated.
  EXPECT_EQ (std::multiset<unsigned> (plain.begin(), plain.end()),
             (std::multiset<unsigned> { 10, 11, 12, 13, 14, 15, 16 }));
}

TEST (Random, ByteOrderIsBigEndianAndRoundTrips)
{
  unsigned char buffer[8];
  uint64_to_buffer (0x0102030405060708ULL, buffer);
  EXPECT_EQ (vec_to_hex_str ({ buffer, buffer + 8 }), "0102030405060708");

  unsigned char in[8] = { 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10 };
  EXPECT_EQ (uint64_from_buffer (in), 0xfedcba9876543210ULL);

  // The values put set bits in the lowest, the highest and alternating bytes, so a dropped shift
  // or a sign-extended byte changes the result.
  for (uint64_t v : { uint64_t (0), uint64_t (1), uint64_t (0x80), UINT64_MAX, uint64_t (0x8000000000000001ULL),
                      uint64_t (0x00ff00ff00ff00ffULL) })
    {
      uint64_to_buffer (v, buffer);
      EXPECT_EQ (uint64_from_buffer (buffer), v);
    }
}

TEST (Random, GenKeyIsFreshLowerCaseHex)
{
  std::string k1 = Random::gen_key();
  std::string k2 = Random::gen_key();
  for (const auto& k : { k1, k2 })
    {
      // 32 hex digits are the 16 bytes of an AES-128 key.
      ASSERT_EQ (k.size(), 32u);
      EXPECT_EQ (k.find_first_not_of ("0123456789abcdef"), std::string::npos) << k;
    }
  EXPECT_NE (k1, k2);
}

// The seed is the first 8 of the digest's 20 bytes, read most significant byte first.
TEST (Random, SeedFromHashIsSha1OfLittleEndianFloats)
{
  // SHA-1 of no bytes is da39a3ee5e6b4b0d3255bfef95601890afd80709
  EXPECT_EQ (Random::seed_from_hash ({}), 0xda39a3ee5e6b4b0dULL);

  // the bytes of the floats written out by hand, hashed by sha1sum
  const std::vector<float> samples { 0.0f, 1.0f, -0.5f, 0.25f, -2.0f };
  // The doubled backslashes leave the octal escapes for the shell's printf to turn into bytes. For
  // example 1.0f is 0x3f800000, stored as 00 00 80 3f, and the last two are 200 and 077 in octal.
  const std::string bytes_octal = "\\000\\000\\000\\000"   //  0.0
                                  "\\000\\000\\200\\077"   //  1.0
                                  "\\000\\000\\000\\277"   // -0.5
                                  "\\000\\000\\200\\076"   //  0.25
                                  "\\000\\000\\000\\300";  // -2.0
  auto result = testutil::shell ("printf '" + bytes_octal + "' | sha1sum");
  ASSERT_EQ (result.status, 0) << result.err;
  // A full SHA-1 digest has 40 hex digits; checking that first keeps the conversion below from
  // working on a cut-off line.
  ASSERT_GE (result.out.size(), 40u);
  uint64_t expected = std::stoull (result.out.substr (0, 16), nullptr, 16);

  EXPECT_EQ (Random::seed_from_hash (samples), expected);
  // Leaving out the last sample must change the seed, so the whole vector has to enter the hash.
  EXPECT_NE (Random::seed_from_hash ({ 0.0f, 1.0f, -0.5f, 0.25f }), expected);
}
