#include "limiter.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

Limiter::Limiter (int n_channels, int sample_rate) :
  n_channels (n_channels),
  sample_rate (sample_rate)
{
}

void
Limiter::set_block_size_ms (int ms)
{
  block_size = unsigned (sample_rate) * unsigned (ms) / 1000;
}

void
Limiter::set_ceiling (float new_ceiling)
{
  ceiling = new_ceiling;
}

std::vector<float>
Limiter::process (const std::vector<float>& samples)
{
  std::vector<float> out;
  process (samples, out);
  return out;
}

void
Limiter::process (const std::vector<float>& samples, std::vector<float>& out)
{
  assert (block_size >= 1);
  assert (samples.size() % n_channels == 0);
  assert (&samples != &out);

  out.clear();
  buffer.insert (buffer.end(), samples.begin(), samples.end());

  const size_t block_values = size_t (block_size) * n_channels;
  const size_t blocks = buffer.size() / block_values;
  if (blocks < 2)
    return;

  // the last whole block is only looked at, it comes out with the next call
  for (size_t b = 0; b + 1 < blocks; b++)
    process_block (&buffer[b * block_values], out);

  buffer.erase (buffer.begin(), buffer.begin() + out.size());
}

size_t
Limiter::skip (size_t zeros)
{
  assert (block_size >= 1);

  const size_t block_values = size_t (block_size) * n_channels;
  const size_t size = buffer.size() + zeros * n_channels;
  const size_t blocks = size / block_values;
  if (blocks < 2)
    {
      buffer.resize (size);
      return 0;
    }
  // the dropped blocks hold only silence and would come out as silence
  buffer.resize (size - (blocks - 1) * block_values);
  return (blocks - 1) * block_size;
}

typedef float   Float4 __attribute__ ((vector_size (16)));
typedef int32_t Int4 __attribute__ ((vector_size (16)));

float
Limiter::block_max (const float *block)
{
  /* Four running maxima, then the largest of them: the same value as one
   * running maximum, since the largest value does not depend on the order
   * of the comparisons (and NaN never wins one). */
  const size_t n = size_t (block_size) * n_channels;
  const Int4   abs_mask = { 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff };

  Float4 m4 = { ceiling, ceiling, ceiling, ceiling };
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    {
      Int4 bits;
      memcpy (&bits, block + i, sizeof bits);
      bits &= abs_mask;   // fabs, four at a time
      Float4 x;
      memcpy (&x, &bits, sizeof x);
      m4 = m4 < x ? x : m4;
    }
  float m = m4[0];
  for (int l = 1; l < 4; l++)
    m = std::max (m, m4[l]);
  for (; i < n; i++)
    m = std::max (m, std::fabs (block[i]));
  return m;
}

void
Limiter::process_block (const float *in, std::vector<float>& out)
{
  if (ceiling > max_last)
    max_last = ceiling;          // the first block starts at full gain
  if (ceiling > max_cur)
    max_cur = block_max (in);    // first block only: later it is the old max_next
  if (ceiling > max_next)
    max_next = block_max (in + size_t (block_size) * n_channels);

  const float scale_start = ceiling / std::max (max_last, max_cur);
  const float scale_end = ceiling / std::max (max_cur, max_next);
  const float delta = (scale_end - scale_start) / block_size;

  const size_t n_values = size_t (block_size) * n_channels;
  if (scale_start == 1 && scale_end == 1)
    {
      // a gain of exactly 1 all through the block leaves every sample as it is
      out.insert (out.end(), in, in + n_values);
    }
  else
    {
      const size_t start = out.size();
      out.resize (start + n_values);

      float *block_out = out.data() + start;
      for (size_t i = 0; i < block_size; i++)
        {
          const float scale = scale_start + i * delta;
          for (int c = 0; c < n_channels; c++)
            block_out[i * n_channels + c] = in[i * n_channels + c] * scale;
        }
    }
  max_last = max_cur;
  max_cur = max_next;
  max_next = 0;
}

std::vector<float>
Limiter::flush()
{
  std::vector<float> result;
  size_t remaining = buffer.size();
  const std::vector<float> silence (size_t (n_channels) * 1024);
  while (remaining > 0)
    {
      std::vector<float> out = process (silence);
      const size_t n = std::min (out.size(), remaining);
      result.insert (result.end(), out.begin(), out.begin() + n);
      remaining -= n;
    }
  return result;
}

// Tracing aid for gain curves, for one limiter on one thread.
void
Limiter::debug_scale (float scale)
{
  static int debug_scale_samples = 0;

  const int every = std::max (sample_rate / 1000, 1);   // rates below 1000 Hz would divide by zero
  if (debug_scale_samples % every == 0)
    printf ("%f %f\n", double (debug_scale_samples) / sample_rate, scale);
  debug_scale_samples++;
}
