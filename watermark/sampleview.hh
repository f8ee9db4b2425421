// Interleaved samples as detection reads them, without copying them: 16-bit
// values (kept as shorts by the chunk loader where that is exact: half the
// memory of floats) or floats, owned elsewhere, with any amount of digital
// silence around them. The clip decoder's padding is silence of this kind
// and is never stored.
#pragma once

#include "wavdata.hh"

#include <cstddef>
#include <cstdint>

class SampleView
{
public:
  SampleView() = default;
  explicit SampleView (const WavData& wav_data);
  SampleView (const float *samples, size_t n_frames, int n_channels, int sample_rate, int bit_depth);
  // each value is samples[i] / 32768
  SampleView (const int16_t *samples, size_t n_frames, int n_channels, int sample_rate, int bit_depth);

  /* Frames [first, first + n) of this view's samples, with silence_before
   * and silence_after frames of digital silence around them. */
  SampleView piece (size_t first, size_t n, size_t silence_before, size_t silence_after) const;

  int    n_channels() const   { return m_n_channels; }
  int    sample_rate() const  { return m_sample_rate; }
  int    bit_depth() const    { return m_bit_depth; }
  // all frames, the silence included
  size_t n_frames() const     { return m_silence_before + m_n_data_frames + m_silence_after; }
  size_t n_values() const     { return n_frames() * m_n_channels; }

  // the frames that hold samples: [data_start(), data_end())
  size_t data_start() const   { return m_silence_before; }
  size_t data_end() const     { return m_silence_before + m_n_data_frames; }
  /* Frame f of this view is frame f + origin() of the samples it was cut
   * from (negative in the silence before them): frames of two views of the
   * same samples (same_samples) that lie within the data of both views at
   * the same origin-shifted position hold the same values. */
  int64_t origin() const      { return int64_t (m_first) - int64_t (m_silence_before); }
  bool    same_samples (const SampleView& other) const;
  // the whole of the samples this view was cut from, without silence
  SampleView source() const;

  // value i of the interleaved samples; 0 in the silence
  float value (size_t i) const;
  // index of the first value that is not 0 (n_values() if there is none), and one past the last such value
  void nonzero_range (size_t& start, size_t& end) const;

  /* The Params::frame_size frames from frame start, one channel after the
   * other, each value multiplied by the window: out[c * frame_size + x] is
   * channel c of frame start + x times window[x], the same product as of a
   * float sample. The frames must lie within n_frames(). */
  void window_frames (size_t start, const float *window, float *out) const;
  // asks the processor to load the Params::frame_size frames from start, to be windowed soon
  void prefetch_frames (size_t start) const;
  // whether frames [start, start + n) hold no samples, only the silence around them
  bool only_silence (size_t start, size_t n) const;

  // a copy of all values (the silence included) as floats, for code that takes a WavData
  WavData to_wav_data() const;
private:
  const float   *m_float = nullptr;     // the samples it was cut from: one of these two
  const int16_t *m_int16 = nullptr;
  size_t         m_n_source_frames = 0;
  size_t         m_first = 0;           // first frame of the samples in this view
  size_t         m_n_data_frames = 0;
  size_t         m_silence_before = 0;
  size_t         m_silence_after = 0;
  int            m_n_channels = 0;
  int            m_sample_rate = 0;
  int            m_bit_depth = 0;

  template<class T> void window_data_frames (const T *samples, size_t start, const float *window, float *out) const;
};
