#include "sampleview.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined (__x86_64__)
#include <immintrin.h>
#endif

SampleView::SampleView (const WavData& wav_data) :
  SampleView (wav_data.samples().data(), wav_data.n_frames(), wav_data.n_channels(), wav_data.sample_rate(),
              wav_data.bit_depth())
{
}

SampleView::SampleView (const float *samples, size_t n_frames, int n_channels, int sample_rate, int bit_depth) :
  m_float (samples),
  m_n_source_frames (n_frames),
  m_n_data_frames (n_frames),
  m_n_channels (n_channels),
  m_sample_rate (sample_rate),
  m_bit_depth (bit_depth)
{
}

SampleView::SampleView (const int16_t *samples, size_t n_frames, int n_channels, int sample_rate, int bit_depth) :
  m_int16 (samples),
  m_n_source_frames (n_frames),
  m_n_data_frames (n_frames),
  m_n_channels (n_channels),
  m_sample_rate (sample_rate),
  m_bit_depth (bit_depth)
{
}

SampleView
SampleView::piece (size_t first, size_t n, size_t silence_before, size_t silence_after) const
{
  assert (first + n <= m_n_data_frames);

  SampleView view = *this;
  view.m_first = m_first + first;
  view.m_n_data_frames = n;
  view.m_silence_before = silence_before;
  view.m_silence_after = silence_after;
  return view;
}

bool
SampleView::same_samples (const SampleView& other) const
{
  return m_float == other.m_float && m_int16 == other.m_int16 && m_n_source_frames == other.m_n_source_frames &&
         m_n_channels == other.m_n_channels;
}

SampleView
SampleView::source() const
{
  SampleView view = *this;
  view.m_first = 0;
  view.m_n_data_frames = m_n_source_frames;
  view.m_silence_before = 0;
  view.m_silence_after = 0;
  return view;
}

// the value of a stored sample, exactly as the stream delivered it
static inline float
sample_value (float v)
{
  return v;
}

static inline float
sample_value (int16_t v)
{
  return v * (1.0f / 32768.0f);
}

float
SampleView::value (size_t i) const
{
  const size_t frame = i / m_n_channels;
  if (frame < data_start() || frame >= data_end())
    return 0;

  const size_t index = (frame - m_silence_before + m_first) * m_n_channels + i % m_n_channels;
  return m_float ? m_float[index] : sample_value (m_int16[index]);
}

template<class T> static void
nonzero_values (const T *values, size_t n, size_t& start, size_t& end)
{
  start = 0;
  while (start < n && values[start] == 0)
    start++;
  end = n;
  while (end > start && values[end - 1] == 0)
    end--;
}

void
SampleView::nonzero_range (size_t& start, size_t& end) const
{
  const size_t first = m_first * m_n_channels, n = m_n_data_frames * m_n_channels;
  if (m_float)
    nonzero_values (m_float + first, n, start, end);
  else
    nonzero_values (m_int16 + first, n, start, end);

  if (start == n)   // digital silence only
    {
      start = end = n_values();
      return;
    }
  start += m_silence_before * m_n_channels;
  end += m_silence_before * m_n_channels;
}

/* The windowing runs for every channel of every frame analysed: stereo takes
 * both channels apart in one pass, with vector shuffles (loading only values
 * of the frame itself). The products are those of a plain loop. */
typedef float   v4sf __attribute__ ((vector_size (16)));
typedef int     v4si __attribute__ ((vector_size (16)));
typedef int16_t v8hi __attribute__ ((vector_size (16)));

static inline void
window_stereo (const float *__restrict frame, const float *__restrict window, float *__restrict left,
               float *__restrict right)
{
  for (size_t x = 0; x < Params::frame_size; x += 4)
    {
      v4sf a, b, w;
      memcpy (&a, frame + 2 * x, sizeof (a));
      memcpy (&b, frame + 2 * x + 4, sizeof (b));
      memcpy (&w, window + x, sizeof (w));
      const v4sf l = __builtin_shufflevector (a, b, 0, 2, 4, 6) * w;
      const v4sf r = __builtin_shufflevector (a, b, 1, 3, 5, 7) * w;
      memcpy (left + x, &l, sizeof (l));
      memcpy (right + x, &r, sizeof (r));
    }
}

static inline void
window_stereo (const int16_t *__restrict frame, const float *__restrict window, float *__restrict left,
               float *__restrict right)
{
  const v4sf scale = { 1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f };
  for (size_t x = 0; x < Params::frame_size; x += 4)
    {
      v8hi s;
      v4sf w;
      memcpy (&s, frame + 2 * x, sizeof (s));
      memcpy (&w, window + x, sizeof (w));
      // all eight values to floats first (exact), then apart into the channels
      const v4si ia = __builtin_convertvector (__builtin_shufflevector (s, s, 0, 1, 2, 3), v4si);
      const v4si ib = __builtin_convertvector (__builtin_shufflevector (s, s, 4, 5, 6, 7), v4si);
      const v4sf a = __builtin_convertvector (ia, v4sf) * scale;
      const v4sf b = __builtin_convertvector (ib, v4sf) * scale;
      const v4sf l = __builtin_shufflevector (a, b, 0, 2, 4, 6) * w;
      const v4sf r = __builtin_shufflevector (a, b, 1, 3, 5, 7) * w;
      memcpy (left + x, &l, sizeof (l));
      memcpy (right + x, &r, sizeof (r));
    }
}

#if defined (__x86_64__)
/* Eight frames at a time on processors with AVX2: the same products. Float
 * frames are read as eight-value vectors l0 r0 l1 r1 ... and taken apart
 * into the channels. */
__attribute__ ((target ("avx2"))) static inline void
window_stereo_avx2 (__m256 a, __m256 b, const float *window, float *left, float *right)
{
  const __m256 w = _mm256_loadu_ps (window);
  // shuffle: l0 l1 l4 l5 | l2 l3 l6 l7, permute: l0 ... l7
  const __m256 l = _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (_mm256_shuffle_ps (a, b, 0x88)), 0xd8));
  const __m256 r = _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (_mm256_shuffle_ps (a, b, 0xdd)), 0xd8));
  _mm256_storeu_ps (left, _mm256_mul_ps (l, w));
  _mm256_storeu_ps (right, _mm256_mul_ps (r, w));
}

__attribute__ ((target ("avx2"))) static void
window_stereo_avx2 (const float *frame, const float *window, float *left, float *right)
{
  for (size_t x = 0; x < Params::frame_size; x += 8)
    window_stereo_avx2 (_mm256_loadu_ps (frame + 2 * x), _mm256_loadu_ps (frame + 2 * x + 8), window + x, left + x,
                        right + x);
}

/* 16-bit frames need no shuffles: read as 32-bit words (left in the low
 * half, little-endian), the arithmetic shifts give each channel's values in
 * frame order, sign-extended as by a conversion. */
__attribute__ ((target ("avx2"))) static void
window_stereo_avx2 (const int16_t *frame, const float *window, float *left, float *right)
{
  const __m256 scale = _mm256_set1_ps (1.0f / 32768.0f);
  for (size_t x = 0; x < Params::frame_size; x += 8)
    {
      const __m256i s = _mm256_loadu_si256 (reinterpret_cast<const __m256i *> (frame + 2 * x));
      const __m256i l = _mm256_srai_epi32 (_mm256_slli_epi32 (s, 16), 16);
      const __m256i r = _mm256_srai_epi32 (s, 16);
      const __m256  w = _mm256_loadu_ps (window + x);
      _mm256_storeu_ps (left + x, _mm256_mul_ps (_mm256_mul_ps (_mm256_cvtepi32_ps (l), scale), w));
      _mm256_storeu_ps (right + x, _mm256_mul_ps (_mm256_mul_ps (_mm256_cvtepi32_ps (r), scale), w));
    }
}

static bool
cpu_has_avx2()
{
  __builtin_cpu_init();   // this runs while static objects are constructed
  return __builtin_cpu_supports ("avx2");
}

static const bool have_avx2 = cpu_has_avx2();
#endif

template<class T> void
SampleView::window_data_frames (const T *__restrict samples, size_t start, const float *__restrict window,
                                float *__restrict out) const
{
  constexpr size_t n = Params::frame_size;
  const size_t     n_channels = m_n_channels;
  const T         *frame = samples + (start - m_silence_before + m_first) * n_channels;

  if (n_channels == 1)
    {
      for (size_t x = 0; x < n; x++)
        out[x] = sample_value (frame[x]) * window[x];
    }
  else if (n_channels == 2)
    {
#if defined (__x86_64__)
      if (have_avx2)
        {
          window_stereo_avx2 (frame, window, out, out + n);
          return;
        }
#endif
      window_stereo (frame, window, out, out + n);
    }
  else
    {
      /* The channels lie frame_size floats apart in out: frame by frame, each
       * channel's store would go to a cache line of its own, one per channel
       * in the same cache set, and hardly any line would be finished before
       * it is evicted. A line's worth of frames at a time fills each line at
       * once. */
      constexpr size_t line = 16;
      static_assert (n % line == 0);
      for (size_t x0 = 0; x0 < n; x0 += line)
        for (size_t c = 0; c < n_channels; c++)
          {
            const T *in = frame + x0 * n_channels + c;
            float   *channel = out + c * n + x0;
            for (size_t x = 0; x < line; x++)
              channel[x] = sample_value (in[x * n_channels]) * window[x0 + x];
          }
    }
}

void
SampleView::window_frames (size_t start, const float *window, float *out) const
{
  constexpr size_t n = Params::frame_size;
  assert (start + n <= n_frames());

  if (start >= data_start() && start + n <= data_end())
    {
      if (m_float)
        window_data_frames (m_float, start, window, out);
      else
        window_data_frames (m_int16, start, window, out);
      return;
    }
  // at the edge of the silence: frames [lo, hi) of the frame hold samples (a value of the silence is 0, and so is its product)
  const size_t lo = std::clamp (data_start(), start, start + n) - start;
  const size_t hi = std::clamp (data_end(), start, start + n) - start;
  const size_t n_channels = m_n_channels;
  const size_t first = (start + lo - m_silence_before + m_first) * n_channels;
  for (size_t c = 0; c < n_channels; c++)
    {
      float *channel = out + c * n;
      for (size_t x = 0; x < n; x++)
        channel[x] = 0.0f * window[x];
      for (size_t x = lo; x < hi; x++)
        {
          const size_t index = first + (x - lo) * n_channels + c;
          channel[x] = (m_float ? m_float[index] : sample_value (m_int16[index])) * window[x];
        }
    }
}

void
SampleView::prefetch_frames (size_t start) const
{
  if (start < data_start() || start + Params::frame_size > data_end())
    return;

  const size_t index = (start - m_silence_before + m_first) * m_n_channels;
  const char  *begin = m_float ? reinterpret_cast<const char *> (m_float + index)
                               : reinterpret_cast<const char *> (m_int16 + index);
  const size_t bytes = Params::frame_size * m_n_channels * (m_float ? sizeof (float) : sizeof (int16_t));
  for (size_t offset = 0; offset < bytes; offset += 64)
    __builtin_prefetch (begin + offset);
}

bool
SampleView::only_silence (size_t start, size_t n) const
{
  return start + n <= data_start() || start >= data_end();
}

WavData
SampleView::to_wav_data() const
{
  std::vector<float> samples (n_values());
  const size_t       first = m_first * m_n_channels, n = m_n_data_frames * m_n_channels;
  float             *out = samples.data() + m_silence_before * m_n_channels;
  for (size_t i = 0; i < n; i++)
    out[i] = m_float ? m_float[first + i] : sample_value (m_int16[first + i]);
  return WavData (std::move (samples), m_n_channels, m_sample_rate, m_bit_depth);
}
