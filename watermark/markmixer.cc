/*
 * Adds the generated mark to the input it was made from. Each block enters the delay buffer and
 * the generator in the same call, and as many frames are read back as the generator returned, so
 * the two stay aligned without the delay being known here.
 */
#include "markmixer.hh"

#include <cassert>
#include <cmath>
#include <cstring>

typedef float Float4 __attribute__ ((vector_size (16)));

// acc[i] += values[i], four values at a time
static void
add_values (float *acc, const float *values, size_t n)
{
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    {
      Float4 a, v;
      memcpy (&a, acc + i, sizeof (a));
      memcpy (&v, values + i, sizeof (v));
      a += v;
      memcpy (acc + i, &a, sizeof (a));
    }
  for (; i < n; i++)
    acc[i] += values[i];
}

MarkMixer::MarkMixer (const Key& key, int n_channels, int sample_rate, const std::vector<int>& bits,
                      bool measure_snr) :
  m_key (key),
  m_n_channels (n_channels),
  m_measure_snr (measure_snr),
  m_delay (n_channels),
  m_generator (n_channels, sample_rate, bits)
{
}

size_t
MarkMixer::skip (size_t zeros)
{
  const size_t wm_zeros = m_generator.skip (zeros);
  // Only frames the generator has not accounted for are queued: of 1000 zeros with 800 skipped,
  // 200 silent frames.
  m_delay.write_frames (std::vector<float> ((zeros - wm_zeros) * m_n_channels));
  return wm_zeros;
}

std::vector<float>
MarkMixer::process (const std::vector<float>& block)
{
  m_delay.write_frames (block);

  std::vector<float>       out_samples = m_generator.run (m_key, block);
  const std::vector<float> orig_samples = m_delay.read_frames (out_samples.size() / m_n_channels);
  assert (out_samples.size() == orig_samples.size());

  if (m_measure_snr)
    {
      // Has to run before the addition below, while out_samples still holds the mark alone.
      for (size_t i = 0; i < orig_samples.size(); i++)
        {
          m_energy_in += double (orig_samples[i]) * orig_samples[i];
          m_energy_wm += double (out_samples[i]) * out_samples[i];
        }
    }
  // the mark is added where it was made
  add_values (out_samples.data(), orig_samples.data(), out_samples.size());
  return out_samples;
}

double
MarkMixer::snr_db() const
{
  return 10 * log10 (m_energy_in / m_energy_wm);
}
