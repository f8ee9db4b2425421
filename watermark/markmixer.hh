// The mark path of add: the generator makes the mark of each block (later,
// by its delay), the delay buffer holds the input back by as much, and the
// sum of the two is the marked audio. On request it also sums the energy of
// both, for the SNR report.
#pragma once

#include <cstddef>
#include <vector>

#include "audiobuffer.hh"
#include "random.hh"
#include "watermarkgen.hh"

class MarkMixer
{
public:
  MarkMixer (const Key& key, int n_channels, int sample_rate, const std::vector<int>& bits, bool measure_snr);

  // false when the resamplers could not be set up (already reported)
  bool               init_ok() const   { return m_generator.init_ok(); }
  // Whole frames of leading silence: the frames of output it accounts for
  // without producing them.
  size_t             skip (size_t zeros);
  // the marked audio that is ready once block has come in (any number of frames)
  std::vector<float> process (const std::vector<float>& block);

  int                data_blocks() const   { return m_generator.data_blocks(); }
  // input energy over mark energy, in dB
  double             snr_db() const;
private:
  Key                m_key;
  int                m_n_channels = 0;
  bool               m_measure_snr = false;
  AudioBuffer        m_delay;
  WatermarkResampler m_generator;
  double             m_energy_in = 0;
  double             m_energy_wm = 0;
};
