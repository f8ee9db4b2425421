// A whole piece of audio in memory: interleaved float samples with the
// rate, channel count and bit depth of their source.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "audiostream.hh"
#include "utils.hh"

class WavData
{
public:
  WavData();
  WavData (const std::vector<float>& samples, int n_channels, int sample_rate, int bit_depth);
  // takes the samples over instead of copying them
  WavData (std::vector<float>&& samples, int n_channels, int sample_rate, int bit_depth);

  Error load (const std::string& filename);
  Error load (AudioInputStream *stream);
  // to filename, or to file where it is that output opened before
  Error save (const std::string& filename, OutputFile *file = nullptr) const;

  const std::vector<float>& samples() const     { return m_samples; }
  std::vector<float>&       mutable_samples()   { return m_samples; }

  size_t n_values() const     { return m_samples.size(); }
  // 0 for data without channels
  size_t n_frames() const     { return m_n_channels > 0 ? m_samples.size() / m_n_channels : 0; }
  int    sample_rate() const  { return m_sample_rate; }
  int    n_channels() const   { return m_n_channels; }
  int    bit_depth() const    { return m_bit_depth; }
private:
  std::vector<float> m_samples;
  int                m_sample_rate = 0;
  int                m_n_channels  = 0;
  int                m_bit_depth   = 0;
};
