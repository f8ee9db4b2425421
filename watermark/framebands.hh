// Band powers of frames in dB (FFT bins 20 ... 100): of one bin, of many bins
// at once, and of whole frames straight from the samples.
#pragma once

#include "fft.hh"
#include "largepages.hh"
#include "sampleview.hh"
#include "wmcommon.hh"

#include <cmath>
#include <complex>
#include <vector>

/* Band powers of one frame in dB (bins 20 ... 100), computed exactly as
 * FFTAnalyzer::run_fft followed by db_from_complex, but without building the
 * whole spectra: the search and the decoders analyse a great many frames.
 * One pass over the interleaved frame windows all channels. */
class FrameBandAnalyzer
{
  static void *alloc_channels (size_t bytes);

  int                                   m_n_channels;
  std::vector<float>                    m_window;
  FFTProcessor                          m_fft_processor;
  ScratchBuffer<float, alloc_channels>  m_in;    // the windowed channels, frame_size floats each
  FFTProcessor::FFTWBuffer              m_out;   // the spectrum of one channel

  void channel_db (int channel, float *out);
public:
  static constexpr int n_bands = Params::max_band - Params::min_band + 1;

  explicit FrameBandAnalyzer (int n_channels);

  // the dB values summed over all channels into out[0 ... 80]
  void run_summed (const SampleView& audio, size_t start_index, float *out);
  // channel c's dB values into out[c * 81 ... c * 81 + 80]
  void run_channels (const SampleView& audio, size_t start_index, float *out);

  // one analyzer per thread and channel count, kept for the next job
  static FrameBandAnalyzer& for_thread (int n_channels);
};

// Power of one FFT bin in dB; min_dB for a bin without power.
inline float
db_from_complex (std::complex<float> value, float min_dB)
{
  float p = value.real() * value.real() + value.imag() * value.imag();
  if (p > 0)
    return log2f (p) * 3.0103f;   // 10 * log10 (p)
  return min_dB;
}

/* db_from_complex (bins[b], -96) for b = 0 ... n - 1, the same values, in
 * fewer steps: the logarithm follows the C library's log2f (table and
 * polynomial in double precision) for several values at once, with the
 * library function only for powers outside the normal range. */
void db_from_bins (const std::complex<float> *bins, int n, float *out);
// every form of db_from_bins that this processor runs (the one in use first), for the tests
std::vector<void (*) (const std::complex<float> *, int, float *)> db_from_bins_forms();

