// WAV, RF64 (and FLAC) files written through libsndfile, to a file or memory.
// A named file appears only when close() finishes it (see OutputFile);
// destroying a stream that was not closed abandons what it wrote.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audiostream.hh"
#include "outputfile.hh"
#include "sfinputstream.hh"

class SFOutputStream : public AudioOutputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };
  enum class OutFormat { WAV = 0, RF64 = 1, FLAC = 2 };

  SFOutputStream() = default;
  ~SFOutputStream() override;
  SFOutputStream (const SFOutputStream&) = delete;
  SFOutputStream& operator= (const SFOutputStream&) = delete;

  Error open (const std::string& filename, int n_channels, int sample_rate, int bit_depth, Encoding encoding,
              OutFormat out_format);
  // the same on a named output opened before, which the stream takes over
  Error open (OutputFile&& file, int n_channels, int sample_rate, int bit_depth, Encoding encoding,
              OutFormat out_format);
  // the file grows in data, which must outlive the stream
  Error open (std::vector<unsigned char> *data, int n_channels, int sample_rate, int bit_depth, Encoding encoding,
              OutFormat out_format);
  Error write_frames (const std::vector<float>& samples) override;
  // a failed OutputFile::open of a file, worded as libsndfile words a failed open
  static Error open_error (const OutputFile& file, int err);
  Error close() override;

  // 0 for float output
  int bit_depth() const override    { return m_bit_depth; }
  int sample_rate() const override  { return m_sample_rate; }
  int n_channels() const override   { return m_n_channels; }
private:
  SFVirtualData      m_virtual_data;
  OutputFile         m_output_file;
  SFHandle           m_sndfile;
  int                m_bit_depth = 0;
  int                m_sample_rate = 0;
  int                m_n_channels = 0;
  bool               m_is_float = false;
  State              m_state = State::NEW;
  // conversion buffers, kept from one write to the next
  std::vector<float> m_clipped;
  std::vector<int>   m_isamples;

  Error open (std::function<SNDFILE* (SF_INFO *)> opener, int n_channels, int sample_rate, int bit_depth,
              Encoding encoding, OutFormat out_format);
};
