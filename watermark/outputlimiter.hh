// The limiter stage of add: the Limiter with blocks of 1000 ms and a ceiling
// of 0.99, or, when disabled (--test-no-limiter), the audio as it comes.
#pragma once

#include <cstddef>
#include <vector>

#include "limiter.hh"

class OutputLimiter
{
public:
  OutputLimiter (int n_channels, int sample_rate, bool enabled);

  // Leading silence: the frames of output it accounts for without
  // producing them (all of them when disabled, as nothing is held back).
  size_t              skip (size_t zeros);
  // the limited audio: samples themselves when disabled, else storage of
  // this stage that is reused call by call
  std::vector<float>& process (std::vector<float>& samples);
private:
  Limiter            m_limiter;
  bool               m_enabled = true;
  std::vector<float> m_limited;
};
