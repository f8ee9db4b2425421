// Delivers the input of get and cmp in overlapping chunks at 44100 Hz, so
// that long inputs are decoded in bounded memory and a block that straddles
// a chunk boundary is still seen whole in one chunk. Samples that are exactly
// 16-bit values (16-bit input at 44100 Hz) are kept as such, in half the
// memory of floats.
#pragma once

#include "audiostream.hh"
#include "resample.hh"
#include "sampleview.hh"
#include "utils.hh"
#include "wavdata.hh"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WavChunkLoader
{
public:
  enum class State { NEW = 0, OPEN = 1, LAST_CHUNK = 2, DONE = 3, ERROR = 4 };

  explicit WavChunkLoader (const std::string& filename);

  // opens the input, which the first load_next_chunk() does where this was not called
  Error          open();
  // makes the next chunk current; not to be called again after an error
  Error          load_next_chunk();
  bool           done() const;
  // the current chunk
  SampleView     samples() const;
  // the current chunk as floats (a copy)
  WavData        wav_data() const;
  double         time_offset() const;
  // the input's duration in seconds; only once done()
  double         length() const;
private:
  std::string                       m_filename;
  double                            m_time_offset = 0;
  std::unique_ptr<AudioInputStream> m_in_stream;
  std::unique_ptr<ResamplerImpl>    m_resampler;
  bool                              m_resampler_flushed = false;
  WavData                           m_wav_data;          // the chunk's format, and its samples as floats
  std::vector<int16_t>              m_int16_samples;     // or as 16-bit values
  bool                              m_int16 = false;     // which of the two
  size_t                            m_n_chunk_samples = 0;
  size_t                            m_n_overlap_samples = 0;
  size_t                            m_n_total_samples = 0;
  State                             m_state = State::NEW;

  Error  refill (size_t max_size, bool *eof);
  Error  read_parallel (size_t max_size);
  size_t n_chunk_values() const;
  void   append (const std::vector<float>& block);
  void   use_floats();
  template<class T> void update_capacity (std::vector<T>& samples, size_t need_space, size_t max_size);
  Error  load_next_chunk_unchecked();
};
