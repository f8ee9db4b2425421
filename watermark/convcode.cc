#include "convcode.hh"
#include "scratchbuffer.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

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
constexpr size_t   max_rate = std::size (ab_generators);

// W lanes of single-precision arithmetic. Every lane runs the same IEEE
// operations in the same order as a scalar loop would, so results do not
// depend on the vector width: the processor picks 16, 8 or 4 lanes.
// lo and hi interleave the even and the odd lanes of two vectors: (e0, o0, e1, o1, ...)
template<unsigned W> struct Lanes;
template<> struct Lanes<4>
{
  typedef float   F __attribute__ ((vector_size (16)));
  typedef int32_t I __attribute__ ((vector_size (16)));
  static constexpr I lo { 0, 4, 1, 5 };
  static constexpr I hi { 2, 6, 3, 7 };
};
template<> struct Lanes<8>
{
  typedef float   F __attribute__ ((vector_size (32)));
  typedef int32_t I __attribute__ ((vector_size (32)));
  static constexpr I lo { 0, 8, 1, 9, 2, 10, 3, 11 };
  static constexpr I hi { 4, 12, 5, 13, 6, 14, 7, 15 };
};
template<> struct Lanes<16>
{
  typedef float   F __attribute__ ((vector_size (64)));
  typedef int32_t I __attribute__ ((vector_size (64)));
  static constexpr I lo { 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23 };
  static constexpr I hi { 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31 };
};

constexpr unsigned decision_bytes = n_states / 8;    // one bit per state and step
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
namespace {

/* The add-compare-select steps of the Viterbi decoder on W lanes: the states
 * are visited in groups of W predecessor pairs, group g entering the states
 * 2Wg .. 2Wg + 2W - 1. */
template<unsigned W>
struct ViterbiLanes
{
  typedef typename Lanes<W>::F F;
  typedef typename Lanes<W>::I I;
  static constexpr unsigned n_groups = half_states / W;

  static __attribute__ ((always_inline)) inline void
  run (const std::vector<unsigned>& generators, const std::vector<float>& coded_bits, size_t n_steps,
       uint8_t *decisions, float *end_metric)
  {
    const size_t rate = generators.size();

    /* Expected output k of the even state 2(Wg + l) entered in group g: the
     * parity of its bits and generator k. The bits of 2Wg and of 2l do not
     * overlap, so it is the parity of 2Wg's (one value per group) xor that
     * of 2l's (one vector for all groups). The odd state 2(Wg + l) + 1
     * differs only in bit 0, i.e. by generator bit 0. Computing them in the
     * loop keeps the decoder's memory small: a table of every state's
     * expected outputs would be read through at each step. */
    I lane_even[max_rate], lane_odd[max_rate];
    assert (rate <= max_rate);
    for (size_t k = 0; k < rate; k++)
      {
        for (unsigned l = 0; l < W; l++)
          lane_even[k][l] = parity ((2 * l) & generators[k]) ? -1 : 0;
        lane_odd[k] = lane_even[k] ^ ((generators[k] & 1) ? -1 : 0);
      }
    /* scratch of this thread, reused by its next block: the decoder runs
     * hundreds of times per input, and fresh memory is costly */
    auto& group_flip_buffer = thread_scratch<ScratchBuffer<int32_t>>();
    auto& col_buffers = thread_scratch<std::array<ScratchBuffer<F>, 2>>();
    int32_t *group_flip = group_flip_buffer.reserve (n_groups * rate);
    for (unsigned g = 0; g < n_groups; g++)
      for (size_t k = 0; k < rate; k++)
        group_flip[g * rate + k] = parity ((2 * g * W) & generators[k]) ? -1 : 0;

    const float inf = std::numeric_limits<float>::infinity();
    F *old_col = col_buffers[0].reserve (n_states / W);
    F *new_col = col_buffers[1].reserve (n_states / W);
    for (unsigned i = 0; i < n_states / W; i++)
      old_col[i] = F {} + inf;
    old_col[0][0] = 0;   // the encoder starts in state 0

    F sq0[max_rate], sq1[max_rate];
    I even_bits, odd_bits;
    for (unsigned l = 0; l < W; l++)
      {
        even_bits[l] = int32_t (1u << (2 * l % 32));
        odd_bits[l] = int32_t (1u << ((2 * l + 1) % 32));
      }

    for (size_t step = 0; step < n_steps; step++)
      {
        for (size_t k = 0; k < rate; k++)
          {
            const float c = coded_bits[step * rate + k];
            const float d1 = c - 1.0f;
            sq0[k] = F {} + c * c;     // expected output 0
            sq1[k] = F {} + d1 * d1;   // expected output 1
          }
        uint8_t *step_decisions = decisions + step * decision_bytes;
        const int32_t *flip = group_flip;

        for (unsigned g = 0; g < n_groups; g++)
          {
            const F pred_lo = old_col[g];
            const F pred_hi = old_col[g + n_groups];
            F even_lo = pred_lo, even_hi = pred_hi;
            F odd_lo = pred_lo, odd_hi = pred_hi;
            for (size_t k = 0; k < rate; k++)
              {
                const I me = lane_even[k] ^ flip[k];
                const I mo = lane_odd[k] ^ flip[k];
                const F te = me ? sq1[k] : sq0[k];
                const F to = mo ? sq1[k] : sq0[k];
                even_lo += te;
                even_hi += te;
                odd_lo += to;
                odd_hi += to;
              }
            flip += rate;

            const I even_dec = even_hi < even_lo;
            const I odd_dec = odd_hi < odd_lo;
            const F even_best = even_dec ? even_hi : even_lo;
            const F odd_best = odd_dec ? odd_hi : odd_lo;

            // states 2Wg .. 2Wg + 2W - 1: even and odd lanes interleaved
            new_col[2 * g] = __builtin_shuffle (even_best, odd_best, Lanes<W>::lo);
            new_col[2 * g + 1] = __builtin_shuffle (even_best, odd_best, Lanes<W>::hi);

            // one bit per state, state 2Wg + i in bit i of the group's 2W bits
            const I bits = (even_dec & even_bits) | (odd_dec & odd_bits);
            for (unsigned b = 0; b < W / 16 + (W < 16); b++)
              {
                uint32_t word = 0;
                for (unsigned l = b * 16; l < std::min (W, b * 16 + 16); l++)
                  word |= uint32_t (bits[l]);
                memcpy (step_decisions + g * (W / 4) + b * 4, &word, std::min (4u, W / 4));
              }
          }
        std::swap (old_col, new_col);
      }
    *end_metric = old_col[0][0];
  }
};

void
viterbi_default (const std::vector<unsigned>& generators, const std::vector<float>& coded_bits, size_t n_steps,
                 uint8_t *decisions, float *end_metric)
{
  ViterbiLanes<4>::run (generators, coded_bits, n_steps, decisions, end_metric);
}

__attribute__ ((target ("avx2"))) void
viterbi_avx2 (const std::vector<unsigned>& generators, const std::vector<float>& coded_bits, size_t n_steps,
              uint8_t *decisions, float *end_metric)
{
  ViterbiLanes<8>::run (generators, coded_bits, n_steps, decisions, end_metric);
}

__attribute__ ((target ("avx512f"))) void
viterbi_avx512 (const std::vector<unsigned>& generators, const std::vector<float>& coded_bits, size_t n_steps,
                uint8_t *decisions, float *end_metric)
{
  ViterbiLanes<16>::run (generators, coded_bits, n_steps, decisions, end_metric);
}

} // namespace

namespace {

typedef void (*ViterbiSteps) (const std::vector<unsigned>& generators, const std::vector<float>& coded_bits,
                              size_t n_steps, uint8_t *decisions, float *end_metric);

template<ViterbiSteps viterbi>
std::vector<int>
decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out)
{
  const std::vector<unsigned> generators = get_block_type_generators (t);
  const size_t rate = generators.size();

  assert (coded_bits.size() % rate == 0);
  const size_t n_steps = coded_bits.size() / rate;
  assert (n_steps >= order);

  // every byte of a step is written by the decoder
  auto& decisions_buffer = thread_scratch<ScratchBuffer<uint8_t>>();
  uint8_t *decisions = decisions_buffer.reserve (n_steps * decision_bytes);
  float end_metric = 0;
  viterbi (generators, coded_bits, n_steps, decisions, &end_metric);

  if (error_out)
    *error_out = end_metric / coded_bits.size();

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

} // namespace

std::vector<ConvDecodeSoft>
conv_decode_soft_forms()
{
  std::vector<ConvDecodeSoft> forms;
  if (__builtin_cpu_supports ("avx512f"))
    forms.push_back (decode_soft<viterbi_avx512>);
  if (__builtin_cpu_supports ("avx2"))
    forms.push_back (decode_soft<viterbi_avx2>);
  forms.push_back (decode_soft<viterbi_default>);
  return forms;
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
  static const ConvDecodeSoft decode = conv_decode_soft_forms()[0];
  return decode (t, coded_bits, error_out);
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
