#include "syncfinder.hh"
#include "threadpool.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined (__x86_64__)
#include <immintrin.h>
#endif

/* ---------------------------------------------------------------------------
 * dB values in batches
 *
 * log2f of glibc: x = 2^k z with z near one of 16 table points c, and
 * log2 (x) = k + log2 (c) + a polynomial in r = z / c - 1, all in double
 * precision, rounded to float at the end. Its variants for processors with
 * and without fused multiply-add give the same result for every positive
 * normal float (checked for all of them), and so do the two forms here.
 */
namespace {

struct Log2Table
{
  double invc, logc;
};

constexpr Log2Table log2_table[16] = {
  { 0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2 }, { 0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2 },
  { 0x1.49539f0f010bp+0, -0x1.7418b0a1fb77bp-2 },  { 0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2 },
  { 0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2 }, { 0x1.25e227b0b8eap+0, -0x1.97c1d1b3b7afp-3 },
  { 0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3 }, { 0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4 },
  { 0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5 }, { 0x1p+0, 0x0p+0 },
  { 0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4 },  { 0x1.ca4b31f026aap-1, 0x1.476a9543891bap-3 },
  { 0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3 },  { 0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2 },
  { 0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2 },  { 0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2 },
};
constexpr double log2_poly[4] = { -0x1.712b6f70a7e4dp-2, 0x1.ecabf496832ep-2, -0x1.715479ffae3dep-1,
                                  0x1.715475f35c8b8p+0 };
constexpr uint32_t log2_off = 0x3f330000;

// a power outside the normal floats (zero, subnormal, infinite, NaN) goes to the library
inline bool
normal_power (uint32_t ix)
{
  return ix - 0x00800000u < 0x7f800000u - 0x00800000u;
}

inline float
db_of_power (float p)
{
  return p > 0 ? log2f (p) * 3.0103f : -96;
}

inline float
log2_normal (uint32_t ix)
{
  const uint32_t tmp = ix - log2_off;
  const int      i = (tmp >> 19) % 16;
  const uint32_t iz = ix - (tmp & 0xff800000u);
  const int      k = int32_t (tmp) >> 23;
  float          zf;
  memcpy (&zf, &iz, sizeof (zf));

  const double z = zf;
  const double r = z * log2_table[i].invc - 1;
  const double y0 = log2_table[i].logc + double (k);
  const double r2 = r * r;
  double       y = log2_poly[1] * r + log2_poly[2];
  y = log2_poly[0] * r2 + y;
  const double p = log2_poly[3] * r + y0;
  y = y * r2 + p;
  return float (y);
}

void
db_from_powers_generic (const float *power, int n, float *out)
{
  for (int b = 0; b < n; b++)
    {
      uint32_t ix;
      memcpy (&ix, &power[b], sizeof (ix));
      out[b] = normal_power (ix) ? log2_normal (ix) * 3.0103f : db_of_power (power[b]);
    }
}

#if defined (__x86_64__)
/* The same steps on vectors, with fused multiply-adds (as the library's
 * variant for processors that have them): AVX2 four values at a time, AVX-512
 * eight. Powers outside the normal range are done again one by one. */
__attribute__ ((target ("avx2,fma"))) inline __m128
log2_normal_avx2 (__m128i ix)
{
  const __m128i tmp = _mm_sub_epi32 (ix, _mm_set1_epi32 (log2_off));
  const __m128i i2 = _mm_slli_epi32 (_mm_and_si128 (_mm_srli_epi32 (tmp, 19), _mm_set1_epi32 (15)), 1);
  const __m128i iz = _mm_sub_epi32 (ix, _mm_and_si128 (tmp, _mm_set1_epi32 (int (0xff800000u))));
  const __m128i k = _mm_srai_epi32 (tmp, 23);

  const __m256d all = _mm256_castsi256_pd (_mm256_set1_epi64x (-1));
  const __m256d invc = _mm256_mask_i32gather_pd (_mm256_setzero_pd(), &log2_table[0].invc, i2, all, 8);
  const __m256d logc = _mm256_mask_i32gather_pd (_mm256_setzero_pd(), &log2_table[0].logc, i2, all, 8);
  const __m256d z = _mm256_cvtps_pd (_mm_castsi128_ps (iz));
  const __m256d r = _mm256_fmadd_pd (z, invc, _mm256_set1_pd (-1.0));
  const __m256d y0 = _mm256_add_pd (_mm256_cvtepi32_pd (k), logc);
  const __m256d r2 = _mm256_mul_pd (r, r);
  __m256d       y = _mm256_fmadd_pd (r, _mm256_set1_pd (log2_poly[1]), _mm256_set1_pd (log2_poly[2]));
  const __m256d p = _mm256_fmadd_pd (r, _mm256_set1_pd (log2_poly[3]), y0);
  y = _mm256_fmadd_pd (r2, _mm256_set1_pd (log2_poly[0]), y);
  y = _mm256_fmadd_pd (r2, y, p);
  return _mm256_cvtpd_ps (y);
}

// the powers of eight bins: re * re + im * im (the sum of the two squares is the same in either order)
__attribute__ ((target ("avx2,fma"))) inline __m256
powers8_avx2 (const std::complex<float> *bins)
{
  const __m256 a = _mm256_loadu_ps (reinterpret_cast<const float *> (bins));
  const __m256 b = _mm256_loadu_ps (reinterpret_cast<const float *> (bins + 4));
  const __m256 h = _mm256_hadd_ps (_mm256_mul_ps (a, a), _mm256_mul_ps (b, b));   // p0 p1 p4 p5 | p2 p3 p6 p7
  return _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (h), 0xd8));
}

// which of eight powers are not normal floats (zero, subnormal, infinite, NaN): a bit mask
__attribute__ ((target ("avx2,fma"))) inline int
outside_normal_avx2 (__m256i ix)
{
  const __m256i u = _mm256_sub_epi32 (ix, _mm256_set1_epi32 (0x00800000 + INT32_MIN));
  return _mm256_movemask_ps (
    _mm256_castsi256_ps (_mm256_cmpgt_epi32 (u, _mm256_set1_epi32 (0x7f000000 - 1 + INT32_MIN))));
}

// the powers again, one by one, where they are not normal floats
__attribute__ ((target ("avx2,fma"))) inline void
fix_outside_normal (__m256 power, int outside, float *out)
{
  alignas (32) float p[8];
  _mm256_store_ps (p, power);
  for (int j = 0; j < 8; j++)
    if (outside & (1 << j))
      out[j] = db_of_power (p[j]);
}

__attribute__ ((target ("avx2,fma"))) void
db_from_bins_avx2 (const std::complex<float> *bins, int n, float *out)
{
  int b = 0;
  for (; b + 8 <= n; b += 8)
    {
      const __m256  power = powers8_avx2 (bins + b);
      const __m256i ix = _mm256_castps_si256 (power);
      const __m128  lo = log2_normal_avx2 (_mm256_castsi256_si128 (ix));
      const __m128  hi = log2_normal_avx2 (_mm256_extracti128_si256 (ix, 1));
      _mm256_storeu_ps (out + b, _mm256_mul_ps (_mm256_set_m128 (hi, lo), _mm256_set1_ps (3.0103f)));
      if (int outside = outside_normal_avx2 (ix))
        fix_outside_normal (power, outside, out + b);
    }
  for (; b < n; b++)
    out[b] = db_from_complex (bins[b], -96);
}

__attribute__ ((target ("avx512f,avx512dq,avx512vl,avx2,fma"))) void
db_from_bins_avx512 (const std::complex<float> *bins, int n, float *out)
{
  int b = 0;
  for (; b + 8 <= n; b += 8)
    {
      const __m256  power = powers8_avx2 (bins + b);
      const __m256i ix = _mm256_castps_si256 (power);
      const __m256i tmp = _mm256_sub_epi32 (ix, _mm256_set1_epi32 (log2_off));
      const __m256i i2 = _mm256_slli_epi32 (_mm256_and_si256 (_mm256_srli_epi32 (tmp, 19), _mm256_set1_epi32 (15)), 1);
      const __m256i iz = _mm256_sub_epi32 (ix, _mm256_and_si256 (tmp, _mm256_set1_epi32 (int (0xff800000u))));
      const __m256i k = _mm256_srai_epi32 (tmp, 23);

      // (the zero-masked forms only keep the compiler from warning about the unmasked ones)
      const __m512d invc = _mm512_mask_i32gather_pd (_mm512_setzero_pd(), 0xff, i2, &log2_table[0].invc, 8);
      const __m512d logc = _mm512_mask_i32gather_pd (_mm512_setzero_pd(), 0xff, i2, &log2_table[0].logc, 8);
      const __m512d z = _mm512_maskz_cvtps_pd (0xff, _mm256_castsi256_ps (iz));
      const __m512d r = _mm512_fmadd_pd (z, invc, _mm512_set1_pd (-1.0));
      const __m512d y0 = _mm512_add_pd (_mm512_maskz_cvtepi32_pd (0xff, k), logc);
      const __m512d r2 = _mm512_mul_pd (r, r);
      __m512d       y = _mm512_fmadd_pd (r, _mm512_set1_pd (log2_poly[1]), _mm512_set1_pd (log2_poly[2]));
      const __m512d p = _mm512_fmadd_pd (r, _mm512_set1_pd (log2_poly[3]), y0);
      y = _mm512_fmadd_pd (r2, _mm512_set1_pd (log2_poly[0]), y);
      y = _mm512_fmadd_pd (r2, y, p);
      _mm256_storeu_ps (out + b, _mm256_mul_ps (_mm512_maskz_cvtpd_ps (0xff, y), _mm256_set1_ps (3.0103f)));
      if (int outside = outside_normal_avx2 (ix))
        fix_outside_normal (power, outside, out + b);
    }
  for (; b < n; b++)
    out[b] = db_from_complex (bins[b], -96);
}

enum class SimdLevel { NONE, AVX2, AVX512 };

SimdLevel
simd_level()
{
  __builtin_cpu_init();   // this runs while static objects are constructed
  if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq") &&
      __builtin_cpu_supports ("avx512vl") && __builtin_cpu_supports ("fma"))
    return SimdLevel::AVX512;
  if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
    return SimdLevel::AVX2;
  return SimdLevel::NONE;
}

const SimdLevel db_simd_level = simd_level();
#endif

} // namespace

static void
db_from_bins_generic (const std::complex<float> *bins, int n, float *out)
{
  float power[SyncFinder::n_bands];
  for (int done = 0; done < n; done += SyncFinder::n_bands)
    {
      const int m = std::min (n - done, SyncFinder::n_bands);
      for (int b = 0; b < m; b++)
        power[b] = bins[done + b].real() * bins[done + b].real() + bins[done + b].imag() * bins[done + b].imag();
      db_from_powers_generic (power, m, out + done);
    }
}

void
db_from_bins (const std::complex<float> *bins, int n, float *out)
{
#if defined (__x86_64__)
  if (db_simd_level == SimdLevel::AVX512)
    return db_from_bins_avx512 (bins, n, out);
  if (db_simd_level == SimdLevel::AVX2)
    return db_from_bins_avx2 (bins, n, out);
#endif
  db_from_bins_generic (bins, n, out);
}

std::vector<void (*) (const std::complex<float> *, int, float *)>
db_from_bins_forms()
{
  std::vector<void (*) (const std::complex<float> *, int, float *)> forms;
#if defined (__x86_64__)
  if (db_simd_level == SimdLevel::AVX512)
    forms.push_back (db_from_bins_avx512);
  if (db_simd_level != SimdLevel::NONE)
    forms.push_back (db_from_bins_avx2);
#endif
  forms.push_back (db_from_bins_generic);
  return forms;
}

/* ---------------------------------------------------------------------------
 * Band analysis
 */

FrameBandAnalyzer::FrameBandAnalyzer (int n_channels) :
  m_n_channels (n_channels),
  m_window (FFTAnalyzer::gen_normalized_window (Params::frame_size)),
  m_fft_processor (Params::frame_size),
  m_in (FFTProcessor::alloc_buffer (std::max (n_channels, 1) * Params::frame_size)),
  m_out (FFTProcessor::alloc_buffer (Params::frame_size + 2))
{
}

FrameBandAnalyzer&
FrameBandAnalyzer::for_thread (int n_channels)
{
  thread_local std::unique_ptr<FrameBandAnalyzer> analyzer;
  if (!analyzer || analyzer->m_n_channels != n_channels)
    analyzer = std::make_unique<FrameBandAnalyzer> (n_channels);
  return *analyzer;
}

// transforms the windowed channel and stores the dB values of its bands
void
FrameBandAnalyzer::channel_db (int channel, float *out)
{
  auto *spectrum = reinterpret_cast<std::complex<float> *> (m_out.get());
  m_fft_processor.fft (m_in.get() + channel * Params::frame_size, spectrum);

  db_from_bins (spectrum + SyncFinder::min_band, SyncFinder::n_bands, out);
}

void
FrameBandAnalyzer::run_summed (const SampleView& audio, size_t start_index, float *out)
{
  assert (audio.n_channels() == m_n_channels);

  /* A frame of the silence around the samples transforms to zeros: each
   * channel gives -96 dB in every band, added up as below. */
  if (audio.only_silence (start_index, Params::frame_size))
    {
      for (int b = 0; b < SyncFinder::n_bands; b++)
        {
          out[b] = -96;
          for (int c = 1; c < m_n_channels; c++)
            out[b] += -96.0f;
        }
      return;
    }
  audio.window_frames (start_index, m_window.data(), m_in.get());

  // the first channel is stored, not added to 0: the same values (a dB value is never -0), no clearing needed
  float db[SyncFinder::n_bands];
  for (int c = 0; c < m_n_channels; c++)
    {
      channel_db (c, c == 0 ? out : db);
      if (c > 0)
        for (int b = 0; b < SyncFinder::n_bands; b++)
          out[b] += db[b];
    }
}

void
FrameBandAnalyzer::run_channels (const SampleView& audio, size_t start_index, float *out)
{
  assert (audio.n_channels() == m_n_channels);

  if (audio.only_silence (start_index, Params::frame_size))
    {
      std::fill (out, out + m_n_channels * SyncFinder::n_bands, -96.0f);
      return;
    }
  audio.window_frames (start_index, m_window.data(), m_in.get());
  for (int c = 0; c < m_n_channels; c++)
    channel_db (c, out + c * SyncFinder::n_bands);
}

SyncFinder::SyncFinder()
{
}

// frames of one block, doubled in CLIP mode (an A block directly followed by a B block)
static size_t
search_block_frames (SyncFinder::Mode mode)
{
  size_t frames = mark_sync_frame_count() + mark_data_frame_count();
  return mode == SyncFinder::Mode::CLIP ? frames * 2 : frames;
}

static bool
by_index (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  return a.index < b.index;
}

std::vector<SyncFinder::KeyResult>
SyncFinder::search (const std::vector<Key>& keys, const SampleView& audio, Mode mode)
{
  search_start (keys, audio, mode);
  search_refine ({ this });
  return search_finish();
}

void
SyncFinder::search_start (const std::vector<Key>& keys, const SampleView& audio, Mode mode)
{
  m_audio = audio;
  m_mode = mode;
  m_key_results.clear();
  m_sync_bits.clear();
  m_fake = Params::test_no_sync;
  if (m_fake)
    {
      m_fake_results = fake_sync (keys, audio, mode);
      return;
    }

  if (mode == Mode::CLIP)
    {
      scan_silence (audio);
    }
  else
    {
      silence_start = 0;
      silence_end = audio.n_values();
    }

  for (const auto& key : keys)
    {
      SearchKeyResult key_result;
      key_result.key = key;
      m_key_results.push_back (key_result);
      m_sync_bits.push_back (get_sync_bits (key, mode));
    }
  search_approx (m_key_results, m_sync_bits, audio, mode);

  for (auto& key_result : m_key_results)
    {
      auto& scores = key_result.scores;

      sync_select_local_maxima (scores);
      sync_mask_avg_false_positives (scores);
      sync_select_threshold_and_n_best (scores, Params::sync_threshold2 * 0.75);
      if (mode == Mode::CLIP)
        sync_select_truncate_n (scores, std::max (Params::get_n_best, 5));
    }
}

std::vector<SyncFinder::KeyResult>
SyncFinder::search_finish()
{
  if (m_fake)
    return m_fake_results;

  std::vector<KeyResult> results;
  for (auto& search_key_result : m_key_results)
    {
      auto& scores = search_key_result.scores;

      sync_select_threshold_and_n_best (scores, Params::sync_threshold2);
      std::stable_sort (scores.begin(), scores.end(), by_index);

      KeyResult key_result;
      key_result.key = search_key_result.key;
      for (const auto& score : scores)
        {
          Score s;
          s.index = score.index;
          s.quality = score.abs_quality();
          s.block_type = score.raw_quality - score.local_mean > 0 ? ConvBlockType::a : ConvBlockType::b;
          key_result.sync_scores.push_back (s);
        }
      results.push_back (key_result);
    }
  return results;
}

SyncFinder::SyncBits
SyncFinder::get_sync_bits (const Key& key, Mode mode)
{
  const int block_frames = int (mark_sync_frame_count() + mark_data_frame_count());
  const int copies = mode == Mode::CLIP ? 2 : 1;

  UpDownGen up_down_gen (key, Random::Stream::sync_up_down);
  BitPosGen bit_pos_gen (key);

  SyncBits sync_bits;
  for (int bit = 0; bit < n_sync_bits; bit++)
    {
      std::vector<FrameBit> frame_bits;
      for (int i = 0; i < frames_per_sync_bit; i++)
        {
          std::array<int, Params::bands_per_frame> frame_up, frame_down;
          const int n = bit * frames_per_sync_bit + i;
          up_down_gen.get (n, frame_up, frame_down);

          for (int c = 0; c < copies; c++)
            {
              FrameBit frame_bit;
              frame_bit.frame = bit_pos_gen.sync_frame (n) + c * block_frames;
              // the second block of a clip is the other block type: its bands work the other way round
              const auto& up = c == 0 ? frame_up : frame_down;
              const auto& down = c == 0 ? frame_down : frame_up;
              for (int band : up)
                frame_bit.up.push_back (band - min_band);
              for (int band : down)
                frame_bit.down.push_back (band - min_band);
              std::sort (frame_bit.up.begin(), frame_bit.up.end());
              std::sort (frame_bit.down.begin(), frame_bit.down.end());
              frame_bits.push_back (frame_bit);
            }
        }
      std::sort (frame_bits.begin(), frame_bits.end(),
                 [] (const FrameBit& a, const FrameBit& b) { return a.frame < b.frame; });
      sync_bits.push_back (frame_bits);
    }
  return sync_bits;
}

double
SyncFinder::normalize_sync_quality (double raw_quality)
{
  // quality scales with the strength of the mark: make it independent of it
  return raw_quality / std::min (Params::water_delta, 0.08) / 2.9;
}

double
SyncFinder::sync_decode (const SyncBits& sync_bits, size_t start_frame,
                         const std::vector<float>& fft_db, const std::vector<char>& have_frames)
{
  double sum_q = 0;
  int    sum_n = 0;

  for (int bit = 0; bit < n_sync_bits; bit++)
    {
      float umag = 0, dmag = 0;
      int   n_b = 0;
      for (const auto& frame_bit : sync_bits[bit])
        {
          const size_t f = start_frame + frame_bit.frame;
          if (!have_frames[f])
            continue;

          const size_t base = f * n_bands;
          for (size_t k = 0; k < frame_bit.up.size(); k++)
            {
              umag += fft_db[base + frame_bit.up[k]];
              dmag += fft_db[base + frame_bit.down[k]];
            }
          n_b++;
        }
      sum_q += bit_quality (umag, dmag, bit) * n_b;
      sum_n += n_b;
    }
  const double raw = sum_n ? sum_q / sum_n : 0;
  return normalize_sync_quality (raw);
}

namespace {

// the sync frames of one key's block (two blocks in CLIP mode) as rows in frame order
struct RefineRows
{
  std::vector<int>                                          frame;   // offset from the block start, in frames
  std::vector<int>                                          bit;
  std::vector<std::array<uint8_t, Params::bands_per_frame>> up;      // band - 20
  std::vector<std::array<uint8_t, Params::bands_per_frame>> down;
};

RefineRows
refine_rows (const SyncFinder::SyncBits& sync_bits)
{
  std::vector<std::pair<int, const SyncFinder::FrameBit *>> by_frame;
  for (int bit = 0; bit < int (sync_bits.size()); bit++)
    for (const auto& frame_bit : sync_bits[bit])
      by_frame.push_back ({ bit, &frame_bit });
  std::sort (by_frame.begin(), by_frame.end(),
             [] (const auto& a, const auto& b) { return a.second->frame < b.second->frame; });

  RefineRows rows;
  for (const auto& [bit, frame_bit] : by_frame)
    {
      assert (frame_bit->up.size() == Params::bands_per_frame && frame_bit->down.size() == Params::bands_per_frame);
      std::array<uint8_t, Params::bands_per_frame> up, down;
      for (int k = 0; k < Params::bands_per_frame; k++)
        {
          up[k] = frame_bit->up[k];
          down[k] = frame_bit->down[k];
        }
      rows.frame.push_back (frame_bit->frame);
      rows.bit.push_back (bit);
      rows.up.push_back (up);
      rows.down.push_back (down);
    }
  return rows;
}

} // namespace

/* The coarse pass scores every candidate start frame: the same sums as
 * sync_decode, in the same order per candidate, but for a run of consecutive
 * candidates at once over a band-major copy of the table, so that the inner
 * loop runs over contiguous memory. Frames without a flag hold zeros in the
 * table, so adding them changes no sum; they only do not count in n_b.
 *
 * table_by_band: n_bands rows of table_frames + batch_size values (zero padded). */
static constexpr size_t batch_size = 256;

/* The sync frames of all six bits in frame order (each bit's own frames
 * still in the order of its sums), so that one sweep over the table serves
 * all bits and the part of the table in use stays in the cache; eight or
 * sixteen candidates at a time where the processor has AVX2 or AVX-512 (the
 * same additions). */
__attribute__ ((target_clones ("avx512f", "avx2", "default"))) static void
add_rows (const RefineRows& rows, const float *table_by_band, size_t row_size, size_t first,
          float (*__restrict umag)[batch_size], float (*__restrict dmag)[batch_size])
{
  for (size_t r = 0; r < rows.frame.size(); r++)
    {
      const size_t      offset = first + rows.frame[r];
      float *__restrict u = umag[rows.bit[r]];
      float *__restrict d = dmag[rows.bit[r]];
      for (int k = 0; k < Params::bands_per_frame; k++)
        {
          const float *__restrict up_row = table_by_band + rows.up[r][k] * row_size + offset;
          const float *__restrict down_row = table_by_band + rows.down[r][k] * row_size + offset;
          for (size_t j = 0; j < batch_size; j++)
            {
              u[j] += up_row[j];
              d[j] += down_row[j];
            }
        }
    }
}

static void
score_batch (const RefineRows& rows, const std::vector<int>& start_frames, const std::vector<float>& table_by_band,
             size_t table_frames, const std::vector<char>& have_frames, std::vector<double>& out)
{
  constexpr int n_bits = SyncFinder::n_sync_bits;
  const size_t  n = start_frames.size();
  assert (n <= batch_size);
  const size_t first = start_frames.empty() ? 0 : start_frames[0];
  for (size_t j = 0; j < n; j++)
    assert (size_t (start_frames[j]) == first + j);

  const size_t row_size = table_frames + batch_size;

  alignas (64) float umag[n_bits][batch_size] = {};
  alignas (64) float dmag[n_bits][batch_size] = {};
  int                n_b[n_bits][batch_size] = {};
  add_rows (rows, table_by_band.data(), row_size, first, umag, dmag);
  for (size_t r = 0; r < rows.frame.size(); r++)
    {
      const char *have = &have_frames[first + rows.frame[r]];
      int        *count = n_b[rows.bit[r]];
      for (size_t j = 0; j < n; j++)
        count[j] += have[j] ? 1 : 0;
    }

  double sum_q[batch_size] = { 0, };
  int    sum_n[batch_size] = { 0, };
  for (int bit = 0; bit < n_bits; bit++)
    for (size_t j = 0; j < n; j++)
      {
        sum_q[j] += SyncFinder::bit_quality (umag[bit][j], dmag[bit][j], bit) * n_b[bit][j];
        sum_n[j] += n_b[bit][j];
      }
  out.resize (n);
  for (size_t j = 0; j < n; j++)
    out[j] = SyncFinder::normalize_sync_quality (sum_n[j] ? sum_q[j] / sum_n[j] : 0);
}

bool
SyncFinder::in_skipped_silence (size_t index, size_t n_channels) const
{
  const size_t s = index * n_channels;
  const size_t e = (index + Params::frame_size) * n_channels;
  return e < silence_start || s > silence_end;
}

void
SyncFinder::sync_fft (const SampleView& audio, size_t index, size_t frame_count, std::vector<float>& fft_out_db,
                      std::vector<char>& have_frames, const std::vector<char>& want_frames)
{
  fft_out_db.clear();
  have_frames.clear();

  const size_t n_channels = audio.n_channels();
  if (audio.n_values() < (index + frame_count * Params::frame_size) * n_channels)
    return;

  fft_out_db.assign (frame_count * n_bands, 0);
  have_frames.assign (frame_count, 0);

  FrameBandAnalyzer& analyzer = FrameBandAnalyzer::for_thread (n_channels);
  for (size_t f = 0; f < frame_count; f++)
    {
      const size_t frame_index = index + f * Params::frame_size;
      if ((!want_frames.empty() && !want_frames[f]) || in_skipped_silence (frame_index, n_channels))
        continue;

      analyzer.run_summed (audio, frame_index, &fft_out_db[f * n_bands]);
      have_frames[f] = 1;
    }
}

/* Frames 0 .. F - 2 from index (F = whole frames of the input: with any of
 * the four shifts, every frame lies inside it), in jobs of 256 frames that
 * write their columns of the band-major table themselves. */
static constexpr size_t frames_per_fft_job = 256;

void
SyncFinder::sync_fft_parallel (ThreadPool& thread_pool, const SampleView& audio, size_t index,
                               std::vector<float>& table_by_band, size_t row_size, std::vector<char>& have_frames)
{
  const size_t n_frames = audio.n_frames() / Params::frame_size;
  const size_t table_frames = n_frames > 0 ? n_frames - 1 : 0;
  const size_t n_channels = audio.n_channels();
  assert (table_by_band.size() >= n_bands * row_size && row_size >= table_frames);

  have_frames.assign (table_frames, 0);
  for (size_t job_start = 0; job_start < table_frames; job_start += frames_per_fft_job)
    thread_pool.add_job ([&, job_start]() {
      FrameBandAnalyzer& analyzer = FrameBandAnalyzer::for_thread (n_channels);
      const size_t       job_end = std::min (job_start + frames_per_fft_job, table_frames);
      float              db[n_bands];
      for (size_t f = job_start; f < job_end; f++)
        {
          const size_t frame_index = index + f * Params::frame_size;
          if (in_skipped_silence (frame_index, n_channels))
            {
              std::fill (db, db + n_bands, 0.0f);   // skipped frames hold zeros
            }
          else
            {
              analyzer.run_summed (audio, frame_index, db);
              have_frames[f] = 1;
            }
          for (int b = 0; b < n_bands; b++)
            table_by_band[b * row_size + f] = db[b];
        }
    });
  thread_pool.wait_all();
}

void
SyncFinder::search_approx (std::vector<SearchKeyResult>& key_results, const std::vector<SyncBits>& sync_bits,
                           const SampleView& audio, Mode mode)
{
  const size_t block_frames = search_block_frames (mode);
  const size_t n_frames = audio.n_frames() / Params::frame_size;
  const size_t table_frames = n_frames > 0 ? n_frames - 1 : 0;

  // candidate start frames: the whole block (both blocks in CLIP mode) inside the table, one frame to spare
  std::vector<int> candidates;
  for (size_t f = 0; f + block_frames < table_frames; f++)
    candidates.push_back (f);
  if (candidates.empty())
    return;

  /* The band table in band-major rows, zero padded at the end of each row,
   * so that a batch of candidates reads contiguous memory. One table serves
   * all four shifts. */
  const size_t row_size = table_frames + batch_size;
  std::vector<float>                            table_by_band;
  std::vector<char>                             have_frames;
  std::vector<std::vector<int>>                 pieces = split_vector (candidates, batch_size);
  std::vector<std::vector<std::vector<double>>> qualities;

  std::vector<RefineRows> rows;
  for (const auto& bits : sync_bits)
    rows.push_back (refine_rows (bits));

  // declared after what its jobs use, so that it is gone (its jobs finished) first
  ThreadPool thread_pool;

  reserve_prefaulted (thread_pool, table_by_band, n_bands * row_size);
  table_by_band.resize (n_bands * row_size);

  // one score per candidate frame and shift, in the order of their positions (frame by frame, shift by shift)
  const size_t n_shifts = Params::frame_size / 256;
  for (auto& key_result : key_results)
    key_result.scores.assign (n_shifts * candidates.size(), {});

  for (size_t shift = 0; shift < Params::frame_size; shift += 256)
    {
      sync_fft_parallel (thread_pool, audio, shift, table_by_band, row_size, have_frames);

      // pre-sized slots: one per key and piece
      qualities.assign (key_results.size(), std::vector<std::vector<double>> (pieces.size()));
      for (size_t k = 0; k < key_results.size(); k++)
        for (size_t p = 0; p < pieces.size(); p++)
          {
            thread_pool.add_job ([&, k, p]() {
              score_batch (rows[k], pieces[p], table_by_band, table_frames, have_frames, qualities[k][p]);
            });
          }
      thread_pool.wait_all();

      for (size_t k = 0; k < key_results.size(); k++)
        for (size_t p = 0; p < pieces.size(); p++)
          for (size_t j = 0; j < pieces[p].size(); j++)
            {
              SearchScore& score = key_results[k].scores[pieces[p][j] * n_shifts + shift / 256];
              score.index = pieces[p][j] * Params::frame_size + shift;
              score.raw_quality = qualities[k][p][j];
            }
    }

  // the local mean of each score, over its neighbours 4 to 20 places away; in jobs of a range of scores each
  const int mean_job_size = 8192;
  for (auto& key_result : key_results)
    {
      auto&     scores = key_result.scores;
      const int n = scores.size();
      for (int job_start = 0; job_start < n; job_start += mean_job_size)
        thread_pool.add_job ([&scores, n, job_start, mean_job_size]() {
          const int job_end = std::min (job_start + mean_job_size, n);
          for (int i = job_start; i < job_end; i++)
            {
              double sum = 0;
              int    count = 0;
              for (int j = -20; j <= 20; j++)
                {
                  if (std::abs (j) < 4 || i + j < 0 || i + j >= n)
                    continue;
                  sum += scores[i + j].raw_quality;
                  count++;
                }
              scores[i].local_mean = count ? sum / count : 0;
            }
        });
    }
  thread_pool.wait_all();
}

/* ---------------------------------------------------------------------------
 * Refinement
 *
 * Each candidate is measured at up to 65 positions (max(index - 256, 0) ...
 * index + 256 in steps of 8) over the sync frames of a block only: at most
 * 65 * 510 frames (1020 in CLIP mode) per candidate, the bulk of the search.
 * A frame at the same sample position holds the same band values for every
 * candidate, position and search that reads it, and they overlap a lot:
 * neighbouring candidates, and the block and clip searches of a short input
 * (whose padded pieces are cut from the same samples). So all positions of
 * all candidates of the searches of one call are measured together.
 *
 * The sums of a position (per sync bit, over its frames in frame order, as
 * sync_decode adds them) are built by sweeping its frames in position order:
 * all positions whose block start lies at the same sample offset modulo the
 * frame size (a "lane") read frames on one grid, so a lane is swept in one
 * job, frame by frame, and every frame is analysed once and added at once to
 * each position that reads it. Nothing but the sums is stored.
 */
namespace {

// one position of one candidate, with the sums of the sync bits of the block that would start there
struct RefineProbe
{
  size_t                                     search = 0;       // index into the searches of the call
  size_t                                     candidate = 0;    // of that search
  size_t                                     position = 0;     // block start in the search's samples
  int64_t                                    lane_frame = 0;   // first frame on the lane's grid
  std::array<float, SyncFinder::n_sync_bits> umag {};
  std::array<float, SyncFinder::n_sync_bits> dmag {};
  std::array<int, SyncFinder::n_sync_bits>   n {};
};

// one frame that a probe reads: the frame on the lane grid, and which copy of it
struct FrameUse
{
  int64_t  lane_frame;
  uint32_t lane;    // block start modulo the frame size
  uint32_t copy;    // 0: the samples themselves; finder + 1: a frame at the edge of that finder's silence
  uint32_t probe;
  uint32_t row;
};

int64_t
floor_div (int64_t a, int64_t b)
{
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

void
SyncFinder::search_refine (const std::vector<SyncFinder *>& finders)
{
  /* One "search" per finder and key: its rows and its candidates. */
  struct Search
  {
    SyncFinder      *finder;
    uint32_t         finder_index;
    SearchKeyResult *key_result;
    RefineRows       rows;
    size_t           total_frames;
  };
  std::vector<Search> searches;
  for (size_t f = 0; f < finders.size(); f++)
    {
      SyncFinder *finder = finders[f];
      if (finder->m_fake)
        continue;
      assert (finder->m_audio.same_samples (finders[0]->m_audio));
      // only the sync frames are needed to measure the sync quality (in CLIP mode those of both blocks)
      for (size_t k = 0; k < finder->m_key_results.size(); k++)
        searches.push_back ({ finder, uint32_t (f), &finder->m_key_results[k], refine_rows (finder->m_sync_bits[k]),
                              search_block_frames (finder->m_mode) });
    }

  // the probes: every position of every candidate (invalid ones, whose block would reach past the end, are left out)
  std::vector<RefineProbe>          probes;
  std::vector<std::vector<size_t>>  first_position (searches.size());
  std::vector<std::vector<size_t>>  n_positions (searches.size());
  std::vector<std::vector<int64_t>> probe_of (searches.size());   // per search: probe per (candidate, position), -1 if invalid
  for (size_t s = 0; s < searches.size(); s++)
    {
      const auto&       search = searches[s];
      const SampleView& audio = search.finder->m_audio;
      const auto&       candidates = search.key_result->scores;
      for (size_t i = 0; i < candidates.size(); i++)
        {
          const size_t index = candidates[i].index;
          const size_t first = index >= 256 ? index - 256 : 0;
          const size_t n = (index + 256 - first) / 8 + 1;
          first_position[s].push_back (first);
          n_positions[s].push_back (n);
          for (size_t j = 0; j < n; j++)
            {
              const size_t p = first + j * 8;
              if (p + search.total_frames * Params::frame_size > audio.n_frames())
                {
                  probe_of[s].push_back (-1);
                  continue;
                }
              RefineProbe probe;
              probe.search = s;
              probe.candidate = i;
              probe.position = p;
              probe.lane_frame = floor_div (int64_t (p) + audio.origin(), Params::frame_size);
              probe_of[s].push_back (probes.size());
              probes.push_back (probe);
            }
        }
    }

  /* Jobs. Two positions can share frames only on the same lane (block start
   * modulo the frame size, in the samples the searches share) where their
   * blocks overlap, so probes joined that way go into one job. For the
   * cache, neighbouring lanes of one candidate go into one job as well:
   * their frames lie a few samples apart. As many neighbouring lanes as
   * still leave jobs for every thread (down to one lane per job); a job much
   * larger than the rest is cut, so that all threads stay busy (frames
   * shared across a cut are analysed twice). */
  auto lane_offset = [&] (const RefineProbe& probe) {
    return int64_t (probe.position) + searches[probe.search].finder->m_audio.origin() -
           probe.lane_frame * int64_t (Params::frame_size);
  };
  std::vector<uint32_t> order (probes.size());   // by lane, then by position
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::stable_sort (order.begin(), order.end(), [&] (uint32_t a, uint32_t b) {
    const int64_t la = lane_offset (probes[a]), lb = lane_offset (probes[b]);
    if (la != lb)
      return la < lb;
    return probes[a].lane_frame < probes[b].lane_frame;
  });
  std::vector<size_t> lane_rank (probes.size());
  size_t              n_lanes = 0;
  for (size_t o = 0; o < order.size(); o++)
    {
      if (o > 0 && lane_offset (probes[order[o]]) != lane_offset (probes[order[o - 1]]))
        n_lanes++;
      lane_rank[order[o]] = n_lanes;
    }
  n_lanes++;

  ThreadPool   thread_pool;
  size_t       total_rows = 0;
  for (const auto& probe : probes)
    total_rows += searches[probe.search].rows.frame.size();
  const size_t min_jobs = thread_pool.n_threads() * 4;
  const size_t max_job_rows = std::max<size_t> (total_rows / min_jobs + 1, 8192);

  std::vector<uint32_t> parent (probes.size());
  auto find = [&] (uint32_t x) {
    while (parent[x] != x)
      x = parent[x] = parent[parent[x]];
    return x;
  };
  auto unite = [&] (uint32_t a, uint32_t b) { parent[find (a)] = find (b); };

  std::vector<std::vector<uint32_t>> components;
  for (size_t lanes_per_job = n_lanes;; lanes_per_job = std::max<size_t> (lanes_per_job / 2, 1))
    {
      for (size_t i = 0; i < parent.size(); i++)
        parent[i] = i;
      // overlapping blocks on one lane
      int64_t lane_end = 0;
      for (size_t o = 1; o < order.size(); o++)
        {
          const RefineProbe& prev = probes[order[o - 1]];
          const RefineProbe& probe = probes[order[o]];
          if (lane_rank[order[o]] != lane_rank[order[o - 1]])
            lane_end = 0;
          lane_end = std::max<int64_t> (lane_end, prev.lane_frame + searches[prev.search].total_frames);
          if (lane_rank[order[o]] == lane_rank[order[o - 1]] && probe.lane_frame < lane_end)
            unite (order[o], order[o - 1]);
        }
      // neighbouring lanes of one candidate
      for (size_t p = 1; p < probes.size(); p++)
        if (probes[p].search == probes[p - 1].search && probes[p].candidate == probes[p - 1].candidate &&
            lane_rank[p] / lanes_per_job == lane_rank[p - 1] / lanes_per_job)
          unite (p, p - 1);

      std::vector<int64_t> component_of (probes.size(), -1);
      components.clear();
      for (uint32_t p : order)
        {
          const uint32_t root = find (p);
          if (component_of[root] < 0)
            {
              component_of[root] = components.size();
              components.emplace_back();
            }
          components[component_of[root]].push_back (p);
        }
      if (components.size() >= min_jobs || lanes_per_job == 1)
        break;
    }

  std::vector<std::vector<uint32_t>> jobs;
  for (const auto& component : components)
    {
      size_t rows = max_job_rows;
      for (uint32_t p : component)
        {
          const size_t probe_rows = searches[probes[p].search].rows.frame.size();
          if (rows + probe_rows > max_job_rows)
            {
              jobs.emplace_back();
              rows = 0;
            }
          jobs.back().push_back (p);
          rows += probe_rows;
        }
    }
  // the largest first: the pool starts jobs in order
  std::stable_sort (jobs.begin(), jobs.end(), [] (const auto& a, const auto& b) { return a.size() > b.size(); });

  for (const auto& job : jobs)
    thread_pool.add_job ([&, &job = job]() {
      thread_local std::vector<FrameUse> uses;
      uses.clear();
      for (uint32_t p : job)
        {
          const RefineProbe& probe = probes[p];
          const Search&      search = searches[probe.search];
          const SyncFinder&  finder = *search.finder;
          const SampleView&  audio = finder.m_audio;
          const size_t       n_channels = audio.n_channels();
          const uint32_t     lane = lane_offset (probe);
          for (size_t r = 0; r < search.rows.frame.size(); r++)
            {
              const size_t frame_index = probe.position + search.rows.frame[r] * Params::frame_size;
              if (finder.in_skipped_silence (frame_index, n_channels))
                continue;

              const bool in_samples = frame_index >= audio.data_start() &&
                                      frame_index + Params::frame_size <= audio.data_end();
              uses.push_back ({ probe.lane_frame + search.rows.frame[r], lane,
                                in_samples ? 0 : search.finder_index + 1, p, uint32_t (r) });
            }
        }
      /* by frame, in the order of the samples (the frames of each probe stay
       * in row order: they are all on its lane, in the order they were added) */
      std::sort (uses.begin(), uses.end(), [] (const FrameUse& a, const FrameUse& b) {
        if (a.lane_frame != b.lane_frame)
          return a.lane_frame < b.lane_frame;
        if (a.lane != b.lane)
          return a.lane < b.lane;
        return a.copy != b.copy ? a.copy < b.copy : a.probe < b.probe;
      });
      auto same_frame = [] (const FrameUse& a, const FrameUse& b) {
        return a.lane_frame == b.lane_frame && a.lane == b.lane && a.copy == b.copy;
      };

      // the frame of a use, from the samples of its probe's search
      auto frame_of = [&] (const FrameUse& use, const SampleView **audio) {
        const RefineProbe& probe = probes[use.probe];
        const Search&      search = searches[probe.search];
        *audio = &search.finder->m_audio;
        return probe.position + search.rows.frame[use.row] * Params::frame_size;
      };
      float db[n_bands];
      for (size_t u = 0; u < uses.size();)
        {
          size_t v = u;
          while (v < uses.size() && same_frame (uses[v], uses[u]))
            v++;

          // where the next frame lies elsewhere in memory, load it while this one is analysed
          const SampleView *audio;
          if (v < uses.size() && uses[v].lane_frame != uses[u].lane_frame)
            {
              const size_t next_index = frame_of (uses[v], &audio);
              audio->prefetch_frames (next_index);
            }
          const size_t frame_index = frame_of (uses[u], &audio);
          FrameBandAnalyzer::for_thread (audio->n_channels()).run_summed (*audio, frame_index, db);

          for (v = u; v < uses.size() && same_frame (uses[v], uses[u]); v++)
            {
              RefineProbe&      probe = probes[uses[v].probe];
              const RefineRows& rows = searches[probe.search].rows;
              const size_t      r = uses[v].row;
              const int         bit = rows.bit[r];
              float             umag = probe.umag[bit], dmag = probe.dmag[bit];
              for (int k = 0; k < Params::bands_per_frame; k++)
                {
                  umag += db[rows.up[r][k]];
                  dmag += db[rows.down[r][k]];
                }
              probe.umag[bit] = umag;
              probe.dmag[bit] = dmag;
              probe.n[bit]++;
            }
          u = v;
        }
    });
  thread_pool.wait_all();

  // the best position of each candidate, measured against its own local mean; the first of equal values wins
  for (size_t s = 0; s < searches.size(); s++)
    {
      auto&                    candidates = searches[s].key_result->scores;
      std::vector<SearchScore> refined (candidates.size());
      size_t                   next_probe = 0;
      for (size_t i = 0; i < candidates.size(); i++)
        {
          const double local_mean = candidates[i].local_mean;
          size_t       best_index = candidates[i].index;
          double       best_quality = candidates[i].raw_quality;
          for (size_t j = 0; j < n_positions[s][i]; j++)
            {
              const int64_t p = probe_of[s][next_probe++];
              if (p < 0)
                continue;   // the block would reach past the end of the input

              const RefineProbe& probe = probes[p];
              double             sum_q = 0;
              int                sum_n = 0;
              for (int bit = 0; bit < n_sync_bits; bit++)
                {
                  sum_q += bit_quality (probe.umag[bit], probe.dmag[bit], bit) * probe.n[bit];
                  sum_n += probe.n[bit];
                }
              const double q = normalize_sync_quality (sum_n ? sum_q / sum_n : 0);
              if (fabs (q - local_mean) > fabs (best_quality - local_mean))
                {
                  best_index = first_position[s][i] + j * 8;
                  best_quality = q;
                }
            }
          refined[i].index = best_index;
          refined[i].raw_quality = best_quality;
          refined[i].local_mean = local_mean;
        }
      std::stable_sort (refined.begin(), refined.end(), by_index);
      candidates = refined;
    }
}

static bool
by_abs_quality_desc (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  return a.abs_quality() > b.abs_quality();
}

void
SyncFinder::sync_select_local_maxima (std::vector<SearchScore>& scores)
{
  std::vector<SearchScore> selected;
  for (size_t i = 0; i < scores.size(); i++)
    {
      const double q = scores[i].abs_quality();
      const double q_prev = i > 0 ? scores[i - 1].abs_quality() : 0;
      const double q_next = i + 1 < scores.size() ? scores[i + 1].abs_quality() : 0;
      if (q >= q_prev && q >= q_next)
        {
          selected.push_back (scores[i]);
          i++;    // the next entry cannot be a maximum too (of two equal neighbours, keep the first)
        }
    }
  scores = selected;
}

void
SyncFinder::sync_mask_avg_false_positives (std::vector<SearchScore>& scores)
{
  auto sign = [] (const SearchScore& s) { return s.raw_quality - s.local_mean < 0 ? -1 : 1; };

  std::vector<SearchScore> selected;
  const int n = scores.size();
  for (int i = 0; i < n; i++)
    {
      bool masked = false;
      for (int j = std::max (i - mask_distance, 0); j <= std::min (i + mask_distance, n - 1); j++)
        {
          if (j == i)
            continue;
          // positions are far below 2^63: no overflow in the distance
          const int64_t distance = int64_t (scores[i].index) - int64_t (scores[j].index);
          if (std::abs (distance) / 256 <= mask_distance &&
              scores[j].abs_quality() > mask_factor * scores[i].abs_quality() &&
              sign (scores[i]) != sign (scores[j]))
            {
              masked = true;
              break;
            }
        }
      if (!masked)
        selected.push_back (scores[i]);
    }
  scores = selected;
}

void
SyncFinder::sync_select_by_threshold (std::vector<SearchScore>& scores)
{
  const double threshold = 0.75 * Params::sync_threshold2;

  std::vector<SearchScore> selected;
  for (size_t i = 0; i < scores.size(); i++)
    {
      const double q = scores[i].abs_quality();
      const double q_prev = i > 0 ? scores[i - 1].abs_quality() : 0;
      const double q_next = i + 1 < scores.size() ? scores[i + 1].abs_quality() : 0;
      if (q > threshold && q >= q_prev && q >= q_next)
        {
          selected.push_back (scores[i]);
          i++;
        }
    }
  scores = selected;
}

void
SyncFinder::sync_select_threshold_and_n_best (std::vector<SearchScore>& scores, double threshold)
{
  std::stable_sort (scores.begin(), scores.end(), by_abs_quality_desc);

  size_t n = 0;
  while (n < scores.size() && scores[n].abs_quality() > threshold)
    n++;

  const size_t n_best = std::max (Params::get_n_best, 0);
  if (n < n_best)
    n = std::min (n_best, scores.size());
  scores.resize (n);
}

void
SyncFinder::sync_select_truncate_n (std::vector<SearchScore>& scores, size_t n)
{
  std::stable_sort (scores.begin(), scores.end(), by_abs_quality_desc);
  if (scores.size() > n)
    scores.resize (n);
}

void
SyncFinder::scan_silence (const SampleView& audio)
{
  audio.nonzero_range (silence_start, silence_end);
}

std::vector<std::vector<int>>
SyncFinder::split_vector (std::vector<int>& in, size_t piece_size)
{
  std::vector<std::vector<int>> pieces;
  for (size_t start = 0; start < in.size(); start += piece_size)
    {
      const size_t end = std::min (start + piece_size, in.size());
      pieces.emplace_back (in.begin() + start, in.begin() + end);
    }
  return pieces;
}

std::vector<SyncFinder::KeyResult>
SyncFinder::fake_sync (const std::vector<Key>& keys, const SampleView& audio, Mode mode)
{
  std::vector<Score> sync_scores;

  if (mode == Mode::BLOCK)
    {
      const size_t block_size = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
      const size_t n = audio.n_frames() / Params::frame_size * Params::frame_size;
      const size_t start = Params::frames_pad_start * Params::frame_size;

      for (size_t k = 0; start + k * block_size + block_size < n; k++)
        {
          Score score;
          score.index = start + k * block_size;
          score.quality = 1.0;
          score.block_type = k % 2 ? ConvBlockType::b : ConvBlockType::a;
          sync_scores.push_back (score);
        }
    }

  std::vector<KeyResult> results;
  for (const auto& key : keys)
    {
      KeyResult key_result;
      key_result.key = key;
      key_result.sync_scores = sync_scores;
      results.push_back (key_result);
    }
  return results;
}

std::string
SyncFinder::find_closest_sync (size_t index)
{
  const int64_t block_size = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
  const int64_t start = Params::frames_pad_start * Params::frame_size;

  int     best_n = 0;
  int64_t best_distance = 2 * block_size;
  for (int n = 0; n < 100; n++)
    {
      const int64_t distance = std::abs (int64_t (index) - n * block_size - start);
      if (distance < best_distance)
        {
          best_n = n;
          best_distance = distance;
        }
    }
  return string_printf ("n:%d offset:%d", best_n, int (int64_t (index) - best_n * block_size - start));
}
