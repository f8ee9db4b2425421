#include "framebands.hh"
#include "scratchbuffer.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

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
// the two columns of the table apart, for lookups in vector registers
template<double Log2Table::*column> constexpr std::array<double, 16>
log2_table_column()
{
  std::array<double, 16> values {};
  for (int i = 0; i < 16; i++)
    values[i] = log2_table[i].*column;
  return values;
}
constexpr std::array<double, 16> log2_invc = log2_table_column<&Log2Table::invc>();
constexpr std::array<double, 16> log2_logc = log2_table_column<&Log2Table::logc>();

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
  const __m512d invc_lo = _mm512_loadu_pd (log2_invc.data()), invc_hi = _mm512_loadu_pd (log2_invc.data() + 8);
  const __m512d logc_lo = _mm512_loadu_pd (log2_logc.data()), logc_hi = _mm512_loadu_pd (log2_logc.data() + 8);
  int b = 0;
  for (; b + 8 <= n; b += 8)
    {
      const __m256  power = powers8_avx2 (bins + b);
      const __m256i ix = _mm256_castps_si256 (power);
      const __m256i tmp = _mm256_sub_epi32 (ix, _mm256_set1_epi32 (log2_off));
      const __m256i i2 = _mm256_slli_epi32 (_mm256_and_si256 (_mm256_srli_epi32 (tmp, 19), _mm256_set1_epi32 (15)), 1);
      const __m256i iz = _mm256_sub_epi32 (ix, _mm256_and_si256 (tmp, _mm256_set1_epi32 (int (0xff800000u))));
      const __m256i k = _mm256_srai_epi32 (tmp, 23);

      // the table lookups as two-register permutes (of the table's 16 entries) rather than gathers
      const __m512i index = _mm512_maskz_cvtepi32_epi64 (0xff, _mm256_srli_epi32 (i2, 1));
      const __m512d invc = _mm512_permutex2var_pd (invc_lo, index, invc_hi);
      const __m512d logc = _mm512_permutex2var_pd (logc_lo, index, logc_hi);
      // (the zero-masked forms only keep the compiler from warning about the unmasked ones)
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
  float power[FrameBandAnalyzer::n_bands];
  for (int done = 0; done < n; done += FrameBandAnalyzer::n_bands)
    {
      const int m = std::min (n - done, FrameBandAnalyzer::n_bands);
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

/* Beyond two channels, windowing a frame writes to as many pages as there
 * are channels, for every frame analysed. In large pages of their own these
 * stores ran in two thirds of the time they took on heap pages that other
 * workers' data shares (all workers in one malloc arena, as under an address
 * space limit); one or two channels showed no difference. */
void *
FrameBandAnalyzer::alloc_channels (size_t bytes)
{
  if (bytes > 2 * Params::frame_size * sizeof (float))
    return alloc_large_pages (bytes);
  return alloc_vector_aligned (bytes);
}

FrameBandAnalyzer::FrameBandAnalyzer (int n_channels) :
  m_n_channels (n_channels),
  m_window (FFTAnalyzer::gen_normalized_window (Params::frame_size)),
  m_fft_processor (Params::frame_size),
  m_out (FFTProcessor::alloc_buffer (Params::frame_size + 2))
{
  m_in.reserve (std::max (n_channels, 1) * Params::frame_size);
}

FrameBandAnalyzer&
FrameBandAnalyzer::for_thread (int n_channels)
{
  auto& analyzer = thread_scratch<std::unique_ptr<FrameBandAnalyzer>>();
  if (!analyzer || analyzer->m_n_channels != n_channels)
    analyzer = std::make_unique<FrameBandAnalyzer> (n_channels);
  return *analyzer;
}

// transforms the windowed channel and stores the dB values of its bands
void
FrameBandAnalyzer::channel_db (int channel, float *out)
{
  auto *spectrum = reinterpret_cast<std::complex<float> *> (m_out.get());
  m_fft_processor.fft (m_in.data() + channel * Params::frame_size, spectrum);

  db_from_bins (spectrum + Params::min_band, FrameBandAnalyzer::n_bands, out);
}

void
FrameBandAnalyzer::run_summed (const SampleView& audio, size_t start_index, float *out)
{
  assert (audio.n_channels() == m_n_channels);

  /* A frame of the silence around the samples transforms to zeros: each
   * channel gives -96 dB in every band, added up as below. */
  if (audio.only_silence (start_index, Params::frame_size))
    {
      for (int b = 0; b < FrameBandAnalyzer::n_bands; b++)
        {
          out[b] = -96;
          for (int c = 1; c < m_n_channels; c++)
            out[b] += -96.0f;
        }
      return;
    }
  audio.window_frames (start_index, m_window.data(), m_in.data());

  // the first channel is stored, not added to 0: the same values (a dB value is never -0), no clearing needed
  float db[FrameBandAnalyzer::n_bands];
  for (int c = 0; c < m_n_channels; c++)
    {
      channel_db (c, c == 0 ? out : db);
      if (c > 0)
        for (int b = 0; b < FrameBandAnalyzer::n_bands; b++)
          out[b] += db[b];
    }
}

void
FrameBandAnalyzer::run_channels (const SampleView& audio, size_t start_index, float *out)
{
  assert (audio.n_channels() == m_n_channels);

  if (audio.only_silence (start_index, Params::frame_size))
    {
      std::fill (out, out + m_n_channels * FrameBandAnalyzer::n_bands, -96.0f);
      return;
    }
  audio.window_frames (start_index, m_window.data(), m_in.data());
  for (int c = 0; c < m_n_channels; c++)
    channel_db (c, out + c * FrameBandAnalyzer::n_bands);
}

