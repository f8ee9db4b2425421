// Look-ahead peak limiter: keeps the marked audio below a ceiling by
// ramping the gain block by block, holding back one block to see ahead.
#pragma once

#include <cstddef>
#include <vector>

class Limiter
{
  float              ceiling = 1;
  float              max_last = 0;
  float              max_cur = 0;
  float              max_next = 0;   // 0: not yet measured
  unsigned int       block_size = 0;
  int                n_channels = 0;
  int                sample_rate = 0;
  std::vector<float> buffer;         // input not yet output, interleaved
public:
  Limiter (int n_channels, int sample_rate);

  void set_block_size_ms (int ms);
  void set_ceiling (float ceiling);

  // Returns limited audio for whole blocks only; output lags input by one
  // block plus what does not fill a block yet.
  std::vector<float> process (const std::vector<float>& samples);
  // The same into out (not samples), whose storage is reused call by call.
  void               process (const std::vector<float>& samples, std::vector<float>& out);
  // Silence at the start of a stream: returns the frames of output it
  // accounts for without producing them.
  size_t             skip (size_t zeros);
  std::vector<float> flush();

  // peak of the block_size frames at block, never below the ceiling
  float block_max (const float *block);
  // limits one block and appends it to out; in must be followed by one
  // more whole block
  void  process_block (const float *in, std::vector<float>& out);
  // prints the gain curve; single-threaded tracing only
  void  debug_scale (float scale);
};
