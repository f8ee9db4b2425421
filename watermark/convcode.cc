#include "convcode.hh"
#include "shortcode.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

constexpr unsigned order = 15;
constexpr unsigned n_states = 1u << order;
constexpr unsigned state_mask = n_states - 1;
constexpr unsigned half_states = n_states / 2;

// A takes the even entries, B the odd ones, AB all of them: so each AB step
// is the A and the B outputs of the same input interleaved, A first.
constexpr unsigned ab_generators[12] = {
  066561, 075211, 071545, 054435, 063635, 052475,
  063543, 075307, 052547, 045627, 067657, 051757
};

// Four lanes of single-precision arithmetic. Every lane runs the same IEEE
// operations in the same order as a scalar loop would, so results do not
// depend on the target's vector width.
typedef float   F4 __attribute__ ((vector_size (16)));
typedef int32_t I4 __attribute__ ((vector_size (16)));

constexpr unsigned lanes = 4;
constexpr unsigned n_groups = half_states / lanes;   // groups of 4 predecessor pairs
constexpr unsigned decision_bytes = n_states / 8;    // one bit per state and step

inline F4
broadcast (float f)
{
  return F4 { f, f, f, f };
}

inline I4
broadcast_mask (bool b)
{
  int32_t m = b ? -1 : 0;
  return I4 { m, m, m, m };
}

} // namespace

int
parity (unsigned x)
{
  return __builtin_parity (x);
}

size_t
conv_code_size (ConvBlockType t, size_t msg_size)
{
  switch (t)
    {
      case ConvBlockType::a:
      case ConvBlockType::b:
        return (msg_size + order) * 6;
      case ConvBlockType::ab:
        return (msg_size + order) * 12;
    }
  assert (!"conv_code_size: bad block type");
  return 0;
}

std::vector<unsigned>
get_block_type_generators (ConvBlockType t)
{
  std::vector<unsigned> generators;
  switch (t)
    {
      case ConvBlockType::a:
        for (size_t i = 0; i < 12; i += 2)
          generators.push_back (ab_generators[i]);
        break;
      case ConvBlockType::b:
        for (size_t i = 1; i < 12; i += 2)
          generators.push_back (ab_generators[i]);
        break;
      case ConvBlockType::ab:
        generators.assign (ab_generators, ab_generators + 12);
        break;
      default:
        assert (!"get_block_type_generators: bad block type");
    }
  return generators;
}

std::vector<int>
conv_encode (ConvBlockType t, const std::vector<int>& in_bits)
{
  const std::vector<unsigned> generators = get_block_type_generators (t);

  std::vector<int> bits = in_bits;
  bits.resize (in_bits.size() + order);   // tail: back to state 0

  std::vector<int> out_bits;
  out_bits.reserve (bits.size() * generators.size());

  unsigned reg = 0;
  for (int b : bits)
    {
      reg = (reg << 1) | (b ? 1 : 0);
      for (unsigned g : generators)
        out_bits.push_back (parity (reg & g));
    }
  return out_bits;
}

/* Viterbi decoder over all 2^15 states. A state is the last 15 input bits,
 * the newest in bit 0, so state ns is entered with input bit ns & 1 from
 * either ns >> 1 or (ns >> 1) | 0x4000. Per step and state only the choice
 * between these two predecessors is kept (one bit), which is enough for the
 * traceback and keeps memory small on the detector's hot path.
 *
 * The results must not depend on how the loops are arranged:
 *  - a candidate's metric is the predecessor's metric plus the squared
 *    differences of the step, added one by one in generator order, in float;
 *  - on equal metrics the lower predecessor wins (it is found first when the
 *    states are visited in ascending order);
 *  - unreachable states carry +inf, which loses against every finite metric
 *    and keeps two unreachable predecessors unreachable.
 */
std::vector<int>
conv_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out)
{
  const std::vector<unsigned> generators = get_block_type_generators (t);
  const size_t rate = generators.size();

  assert (coded_bits.size() % rate == 0);
  const size_t n_steps = coded_bits.size() / rate;
  assert (n_steps >= order);

  /* expected output k of the states 2j (even) entered in group g = j / 4;
   * the odd state 2j + 1 differs only in bit 0, i.e. by generator bit 0 */
  std::vector<I4> expect_even (n_groups * rate);
  std::vector<I4> odd_flip (rate);
  for (size_t k = 0; k < rate; k++)
    odd_flip[k] = broadcast_mask (generators[k] & 1);
  for (unsigned g = 0; g < n_groups; g++)
    for (size_t k = 0; k < rate; k++)
      {
        I4 m;
        for (unsigned l = 0; l < lanes; l++)
          m[l] = parity ((2 * (g * lanes + l)) & generators[k]) ? -1 : 0;
        expect_even[g * rate + k] = m;
      }

  const float inf = std::numeric_limits<float>::infinity();
  std::vector<F4> old_col (n_states / lanes, broadcast (inf));
  std::vector<F4> new_col (n_states / lanes);
  old_col[0][0] = 0;   // the encoder starts in state 0

  std::vector<uint8_t> decisions (n_steps * decision_bytes);
  std::vector<F4> sq0 (rate), sq1 (rate);

  const I4 even_bits { 1, 4, 16, 64 };
  const I4 odd_bits  { 2, 8, 32, 128 };

  for (size_t step = 0; step < n_steps; step++)
    {
      for (size_t k = 0; k < rate; k++)
        {
          const float c = coded_bits[step * rate + k];
          const float d1 = c - 1.0f;
          sq0[k] = broadcast (c * c);     // expected output 0
          sq1[k] = broadcast (d1 * d1);   // expected output 1
        }
      uint8_t *step_decisions = &decisions[step * decision_bytes];
      const I4 *expect = expect_even.data();

      for (unsigned g = 0; g < n_groups; g++)
        {
          const F4 pred_lo = old_col[g];
          const F4 pred_hi = old_col[g + n_groups];
          F4 even_lo = pred_lo, even_hi = pred_hi;
          F4 odd_lo = pred_lo, odd_hi = pred_hi;
          for (size_t k = 0; k < rate; k++)
            {
              const I4 me = expect[k];
              const I4 mo = me ^ odd_flip[k];
              const F4 te = me ? sq1[k] : sq0[k];
              const F4 to = mo ? sq1[k] : sq0[k];
              even_lo += te;
              even_hi += te;
              odd_lo += to;
              odd_hi += to;
            }
          expect += rate;

          const I4 even_dec = even_hi < even_lo;
          const I4 odd_dec = odd_hi < odd_lo;
          const F4 even_best = even_dec ? even_hi : even_lo;
          const F4 odd_best = odd_dec ? odd_hi : odd_lo;

          // states 8g .. 8g + 7: even and odd lanes interleaved
          new_col[2 * g] = __builtin_shuffle (even_best, odd_best, I4 { 0, 4, 1, 5 });
          new_col[2 * g + 1] = __builtin_shuffle (even_best, odd_best, I4 { 2, 6, 3, 7 });

          const I4 bits = (even_dec & even_bits) | (odd_dec & odd_bits);
          step_decisions[g] = uint8_t (bits[0] | bits[1] | bits[2] | bits[3]);
        }
      old_col.swap (new_col);
    }

  if (error_out)
    *error_out = old_col[0][0] / coded_bits.size();

  std::vector<int> decoded_bits (n_steps);
  unsigned state = 0;   // the tail brings the encoder back to state 0
  for (size_t step = n_steps; step > 0; step--)
    {
      decoded_bits[step - 1] = state & 1;
      const unsigned high_pred = (decisions[(step - 1) * decision_bytes + (state >> 3)] >> (state & 7)) & 1;
      state = ((state >> 1) | (high_pred << (order - 1))) & state_mask;
    }
  decoded_bits.resize (n_steps - order);
  return decoded_bits;
}

std::vector<int>
conv_decode_hard (ConvBlockType t, const std::vector<int>& coded_bits)
{
  std::vector<float> soft_bits;
  soft_bits.reserve (coded_bits.size());
  for (int b : coded_bits)
    soft_bits.push_back (b ? 1.0f : 0.0f);
  return conv_decode_soft (t, soft_bits, nullptr);
}

void
conv_print_table (ConvBlockType t)
{
  std::vector<int> impulse (100);
  impulse[0] = 1;

  const std::vector<int> coded = conv_encode (t, impulse);
  const size_t rate = get_block_type_generators (t).size();
  for (size_t g = 0; g < rate; g++)
    {
      for (size_t step = 0; step < order; step++)
        printf ("%s%d", step ? " " : "", coded[step * rate + g]);
      printf ("\n");
    }
}

std::vector<int>
code_encode (ConvBlockType t, const std::vector<int>& in_bits)
{
  if (Params::payload_short)
    return short_encode (t, in_bits);
  return conv_encode (t, in_bits);
}

size_t
code_size (ConvBlockType t, size_t msg_size)
{
  if (Params::payload_short)
    return short_code_size (t, msg_size);
  return conv_code_size (t, msg_size);
}

std::vector<int>
code_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out)
{
  if (Params::payload_short)
    return short_decode_soft (t, coded_bits, error_out);
  return conv_decode_soft (t, coded_bits, error_out);
}
