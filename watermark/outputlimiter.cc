/*
 * Both methods branch on m_enabled alone. A caller must use up the audio that process returns
 * before calling it again, which may overwrite it.
 */
#include "outputlimiter.hh"

OutputLimiter::OutputLimiter (int n_channels, int sample_rate, bool enabled) :
  m_limiter (n_channels, sample_rate),
  m_enabled (enabled)
{
  m_limiter.set_block_size_ms (1000);
  m_limiter.set_ceiling (0.99f);
}

size_t
OutputLimiter::skip (size_t zeros)
{
  if (!m_enabled)
    return zeros;
  return m_limiter.skip (zeros);
}

std::vector<float>&
OutputLimiter::process (std::vector<float>& samples)
{
  if (!m_enabled)
    return samples;
  m_limiter.process (samples, m_limited);
  return m_limited;
}
