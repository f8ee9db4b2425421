// The convolutional codes: encoder structure, round trips through noise and
// damaged soft bits, and the fast decoder against a plain full-trellis
// Viterbi decoder written here from the decoding rules.
#include "convcode.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::random_bits;

// Several tests draw from one generator while looping over this array, so changing its order also
// changes which random message and noise each type gets.
const ConvBlockType all_types[] = { ConvBlockType::a, ConvBlockType::b, ConvBlockType::ab };

// Bits 0 and 1 become exactly 0.0f and 1.0f, the values the decoding rule compares against, so an
// undamaged code has a distance of exactly zero.
std::vector<float>
to_soft (const std::vector<int>& bits)
{
  return std::vector<float> (bits.begin(), bits.end());
}

const char *
type_name (ConvBlockType t)
{
  return t == ConvBlockType::a ? "A" : t == ConvBlockType::b ? "B" : "AB";
}

/* Full trellis of (predecessor, accumulated error, bit) per state and step,
 * states visited in ascending order with bit 0 before bit 1, a candidate
 * replacing an entry only when strictly better. */
struct RefEntry
{
  int   last_state = 0;
  // Accumulated squared errors cannot be negative, so a negative value marks a state that no path
  // has reached yet.
  float delta = -1;
  int   bit = 0;
};

// A forward pass fills the whole trellis, then a walk back from state 0 reads out the bits. The
// input must cover at least the 15 tail steps, because the final resize subtracts 15 from an
// unsigned size.
std::vector<int>
reference_decode (ConvBlockType t, const std::vector<float>& coded, float *error_out)
{
  const std::vector<unsigned> gen = get_block_type_generators (t);
  const size_t rate = gen.size();
  // A state is the last 15 input bits, newest in bit 0, the same width as the generators. The
  // current bit is therefore part of the state that the taps are applied to.
  const size_t n_states = 1 << 15;
  const size_t steps = coded.size() / rate;

  std::vector<std::vector<RefEntry>> trellis (steps + 1, std::vector<RefEntry> (n_states));
  // Only state 0 is reachable at the start, since the encoder begins with an empty register.
  trellis[0][0].delta = 0;
  for (size_t step = 0; step < steps; step++)
    for (size_t s = 0; s < n_states; s++)
      {
        if (trellis[step][s].delta < 0)
          continue;
        for (int bit = 0; bit < 2; bit++)
          {
            // The shift drops the oldest bit. States s and s + 0x4000 therefore lead to the same
            // ns, and these two are the candidates that compete for an entry.
            const size_t ns = ((s << 1) | bit) & 0x7fff;
            float cand = trellis[step][s].delta;
            for (size_t k = 0; k < rate; k++)
              {
                const float expect = __builtin_parity (ns & gen[k]);
                const float d = coded[step * rate + k] - expect;
                // The error is added up in float, one soft bit at a time in coded order. The tests
                // compare it for exact equality, and another order of summation could round
                // differently.
                cand += d * d;
              }
            RefEntry& e = trellis[step + 1][ns];
            // With the strict comparison the first candidate wins a tie, which is the one from the
            // lower-numbered predecessor.
            if (e.delta < 0 || e.delta > cand)
              e = { int (s), cand, bit };
          }
      }
  // The zero tail brings every valid code back to state 0, so only that entry counts at the end,
  // even if another state has a smaller error. Dividing by the number of soft bits makes the
  // figure a mean squared error per soft bit.
  if (error_out)
    *error_out = trellis[steps][0].delta / coded.size();

  std::vector<int> bits;
  size_t state = 0;
  // An entry holds the bit that led into its state, so the walk stops at step 1; step 0 has no
  // bit. Bits come out last first, hence the insertion at the front.
  for (size_t step = steps; step > 0; step--)
    {
      bits.insert (bits.begin(), trellis[step][state].bit);
      state = trellis[step][state].last_state;
    }
  // The last 15 decoded bits are the tail, not part of the message.
  bits.resize (bits.size() - 15);
  return bits;
}

} // namespace

TEST (ConvCode, GeneratorsAndSizes)
{
  const std::vector<unsigned> ab = get_block_type_generators (ConvBlockType::ab);
  const std::vector<unsigned> a = get_block_type_generators (ConvBlockType::a);
  const std::vector<unsigned> b = get_block_type_generators (ConvBlockType::b);
  EXPECT_EQ (ab, (std::vector<unsigned> { 066561, 075211, 071545, 054435, 063635, 052475,
                                          063543, 075307, 052547, 045627, 067657, 051757 }));
  ASSERT_EQ (a.size(), 6u);
  ASSERT_EQ (b.size(), 6u);
  for (size_t i = 0; i < 6; i++)
    {
      // Even positions of the AB list belong to A and odd ones to B, which is what makes the AB
      // code an interleaving of the other two.
      EXPECT_EQ (a[i], ab[2 * i]);
      EXPECT_EQ (b[i], ab[2 * i + 1]);
    }

  struct { ConvBlockType t; size_t msg, coded; } cases[] = {
    { ConvBlockType::a, 128, 858 }, { ConvBlockType::b, 128, 858 }, { ConvBlockType::ab, 128, 1716 },
    { ConvBlockType::a, 56, 426 },  { ConvBlockType::ab, 65, 960 },
  };
  std::mt19937 rng (1);
  for (auto& c : cases)
    {
      // The size is (message bits + 15) times the number of generators: (128 + 15) * 6 = 858 for A
      // or B, and (65 + 15) * 12 = 960 for AB.
      EXPECT_EQ (conv_code_size (c.t, c.msg), c.coded);
      EXPECT_EQ (conv_encode (c.t, random_bits (c.msg, rng)).size(), c.coded);
    }
}

TEST (ConvCode, ParityOfAllBits)
{
  // 0x80000000 checks that the top bit is counted; octal 066561 has nine bits set, so its parity
  // is 1.
  struct { unsigned x; int p; } cases[] = { { 0, 0 }, { 1, 1 }, { 3, 0 }, { 0x80000000u, 1 }, { 0xffffffffu, 0 }, { 066561, 1 } };
  for (auto& c : cases)
    EXPECT_EQ (parity (c.x), c.p) << c.x;
}

// AB is the A and B encodings of the same bits, interleaved step by step.
TEST (ConvCode, ABInterleavesAAndB)
{
  std::mt19937 rng (2);
  const std::vector<int> msg = random_bits (128, rng);
  const std::vector<int> a = conv_encode (ConvBlockType::a, msg);
  const std::vector<int> b = conv_encode (ConvBlockType::b, msg);
  const std::vector<int> ab = conv_encode (ConvBlockType::ab, msg);
  ASSERT_EQ (ab.size(), a.size() + b.size());
  for (size_t i = 0; i < a.size(); i++)
    {
      ASSERT_EQ (ab[2 * i], a[i]) << i;
      ASSERT_EQ (ab[2 * i + 1], b[i]) << i;
    }
}

// The impulse response of each generator is its taps, bit 0 first; the
// 15-bit tail after the message is all zero input, so the code ends in state 0.
TEST (ConvCode, PrintTableShowsGeneratorTaps)
{
  for (ConvBlockType t : all_types)
    {
      testing::internal::CaptureStdout();
      conv_print_table (t);
      const std::string out = testing::internal::GetCapturedStdout();

      std::string expected;
      for (unsigned g : get_block_type_generators (t))
        {
          for (int bit = 0; bit < 15; bit++)
            expected += std::string (bit ? " " : "") + char ('0' + ((g >> bit) & 1));
          expected += "\n";
        }
      EXPECT_EQ (out, expected) << type_name (t);
    }
  testing::internal::CaptureStdout();
  conv_print_table (ConvBlockType::a);
  // This literal row does not depend on the generator list: octal 066561 is 110110101110001 in
  // binary, read here from the right. Fifteen digits, 14 spaces and the newline make 30
  // characters.
  EXPECT_EQ (testing::internal::GetCapturedStdout().substr (0, 30), "1 0 0 0 1 1 1 0 1 0 1 1 0 1 1\n");
}

TEST (ConvCode, EncodingIsLinearAndShiftInvariant)
{
  // a single 1 at message position p gives the impulse response shifted by p steps
  std::vector<int> impulse (40);
  impulse[0] = 1;
  const std::vector<int> impulse_code = conv_encode (ConvBlockType::ab, impulse);
  std::vector<int> msg (40);
  msg[7] = 1;
  const std::vector<int> shifted = conv_encode (ConvBlockType::ab, msg);
  // AB emits 12 bits per step, so a shift of 7 steps moves the response by 84 coded bits, with
  // zeros before it.
  for (size_t i = 0; i < shifted.size(); i++)
    ASSERT_EQ (shifted[i], i < 7 * 12 ? 0 : impulse_code[i - 7 * 12]) << i;

  std::mt19937 rng (3);
  const std::vector<int> x = random_bits (64, rng), y = random_bits (64, rng);
  std::vector<int> x_xor_y (64);
  for (size_t i = 0; i < 64; i++)
    x_xor_y[i] = x[i] ^ y[i];
  const std::vector<int> cx = conv_encode (ConvBlockType::a, x), cy = conv_encode (ConvBlockType::a, y);
  // Each coded bit is a parity of message bits, so the code of an XOR must be the XOR of the
  // codes.
  const std::vector<int> cxy = conv_encode (ConvBlockType::a, x_xor_y);
  for (size_t i = 0; i < cxy.size(); i++)
    ASSERT_EQ (cxy[i], cx[i] ^ cy[i]) << i;
}

TEST (ConvCode, CleanRoundTripHasZeroError)
{
  std::mt19937 rng (4);
  for (ConvBlockType t : all_types)
    for (size_t n : { 128, 56, 1 })
      {
        const std::vector<int> msg = random_bits (n, rng);
        // The impossible start value shows up if the decoder does not write the error.
        float error = -1;
        EXPECT_EQ (conv_decode_soft (t, to_soft (conv_encode (t, msg)), &error), msg) << type_name (t) << " " << n;
        EXPECT_EQ (error, 0.0f);
        EXPECT_EQ (conv_decode_hard (t, conv_encode (t, msg)), msg);
      }
}

// Soft bits as detection delivers them: noisy, some flipped outright, some
// erased (0.5), and values outside 0..1 (no clipping happens).
TEST (ConvCode, RoundTripThroughDamagedSoftBits)
{
  struct Damage { const char *name; double sigma, flip, erase; float gain; };
  const Damage damages[] = {
    { "gaussian noise", 0.35, 0, 0, 1 },
    { "flipped bits", 0.1, 0.04, 0, 1 },
    { "erased bits", 0.1, 0, 0.25, 1 },
    { "all at once", 0.25, 0.02, 0.1, 1 },
    { "overdriven", 0.3, 0, 0, 3 },
  };
  std::mt19937 rng (5);
  for (const Damage& d : damages)
    for (ConvBlockType t : all_types)
      {
        std::normal_distribution<float> noise (0, d.sigma);
        std::uniform_real_distribution<double> uniform (0, 1);

        const std::vector<int> msg = random_bits (128, rng);
        const std::vector<int> coded = conv_encode (t, msg);
        std::vector<float> soft (coded.size());
        for (size_t i = 0; i < coded.size(); i++)
          {
            // The gain stretches around the midpoint 0.5: with gain 3, a 0 becomes -1 and a 1
            // becomes 2 before noise is added.
            float v = (coded[i] - 0.5f) * d.gain + 0.5f + noise (rng);
            // One draw decides between flip and erasure, so a bit never gets both. For "all at
            // once", values below 0.02 flip, those from there up to 0.12 erase, and the rest leave
            // the bit alone.
            const double u = uniform (rng);
            if (u < d.flip)
              v = 1 - v;
            else if (u < d.flip + d.erase)
              v = 0.5;
            soft[i] = v;
          }
        float error = 0;
        EXPECT_EQ (conv_decode_soft (t, soft, &error), msg) << d.name << " " << type_name (t);
        EXPECT_GT (error, 0);
      }

  // hard decisions with a few wrong bits
  const std::vector<int> msg = random_bits (128, rng);
  std::vector<int> coded = conv_encode (ConvBlockType::b, msg);
  // This flips 15 of the 858 bits. As 61 is one more than a multiple of 6, successive errors hit
  // successive generators.
  for (size_t i = 3; i < coded.size(); i += 61)
    coded[i] ^= 1;
  EXPECT_EQ (conv_decode_hard (ConvBlockType::b, coded), msg);
}

// The error figure and the choice among equal paths follow fixed rules;
// the fast decoder must match the plain trellis bit for bit.
TEST (ConvCode, MatchesFullTrellisDecoder)
{
  std::mt19937 rng (6);
  struct Input { const char *name; std::vector<float> (*make) (const std::vector<int>&, std::mt19937&); };
  const Input inputs[] = {
    { "noisy", [] (const std::vector<int>& c, std::mt19937& r) {
        std::normal_distribution<float> noise (0, 0.6);
        std::vector<float> s;
        for (int b : c)
          s.push_back (b + noise (r));
        return s; } },
    // three levels only: many paths with equal error
    { "ties", [] (const std::vector<int>& c, std::mt19937& r) {
        // A third of the bits are erased and a quarter of the others flipped. Each squared
        // distance is 0, 0.25 or 1, which float adds exactly here, so equal paths tie exactly.
        std::vector<float> s;
        for (int b : c)
          s.push_back (r() % 3 == 0 ? 0.5f : float (r() % 4 == 0 ? 1 - b : b));
        return s; } },
    { "undecided", [] (const std::vector<int>& c, std::mt19937&) {
        // Every path costs the same here, so the tie rule alone determines the decoded bits.
        return std::vector<float> (c.size(), 0.5f); } },
  };
  for (const Input& in : inputs)
    for (ConvBlockType t : all_types)
      {
        // Twelve message bits give only 27 steps, which keeps the reference trellis with its 32768
        // entries per step affordable.
        const std::vector<float> soft = in.make (conv_encode (t, random_bits (12, rng)), rng);
        // The start values differ, so the comparison fails if neither decoder writes its error.
        float ref_error = -1, error = -2;
        const std::vector<int> ref_bits = reference_decode (t, soft, &ref_error);
        // The expected value is the reference result, not the message, because this much damage
        // may make even a correct decoder pick other bits.
        EXPECT_EQ (conv_decode_soft (t, soft, &error), ref_bits) << in.name << " " << type_name (t);
        EXPECT_EQ (error, ref_error) << in.name << " " << type_name (t);
        // every vector width this processor runs gives the same
        for (ConvDecodeSoft decode : conv_decode_soft_forms())
          {
            float form_error = -2;
            EXPECT_EQ (decode (t, soft, &form_error), ref_bits) << in.name << " " << type_name (t);
            EXPECT_EQ (form_error, ref_error) << in.name << " " << type_name (t);
          }
      }
}

TEST (ConvCode, UndecidedInputHasErrorOneQuarter)
{
  for (ConvBlockType t : all_types)
    {
      float error = 0;
      const std::vector<int> bits = conv_decode_soft (t, std::vector<float> (conv_code_size (t, 128), 0.5f), &error);
      EXPECT_EQ (bits.size(), 128u);
      // 0.5 is equally far from 0 and 1, and its square 0.25 sums without rounding, so exact
      // equality holds.
      EXPECT_EQ (error, 0.25f);
    }
}

// Detection decodes on several threads at once.
TEST (ConvCode, ConcurrentDecodesAgree)
{
  std::mt19937 rng (7);
  std::normal_distribution<float> noise (0, 0.5);
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 6; i++)
    {
      std::vector<float> soft;
      for (int b : conv_encode (ConvBlockType::ab, random_bits (128, rng)))
        soft.push_back (b + noise (rng));
      inputs.push_back (soft);
    }
  std::vector<std::vector<int>> expected;
  std::vector<float> expected_error;
  // The expected results come from decoding one input after another, before any thread starts.
  for (auto& in : inputs)
    {
      float e;
      expected.push_back (conv_decode_soft (ConvBlockType::ab, in, &e));
      expected_error.push_back (e);
    }

  // Both vectors get their full size before the threads start, so nothing reallocates and each
  // thread writes only its own elements.
  std::vector<std::vector<int>> got (inputs.size());
  std::vector<float> got_error (inputs.size());
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (size_t i = 0; i < inputs.size(); i++)
    threads.emplace_back ([&, i] { got[i] = conv_decode_soft (ConvBlockType::ab, inputs[i], &got_error[i]); });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ (got, expected);
  EXPECT_EQ (got_error, expected_error);
}
