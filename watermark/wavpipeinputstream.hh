// RIFF or RF64 WAVE read front to back, from a pipe or a file: no seeking,
// and no size field of the container is trusted; the sample data runs to
// the end of the input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audioformat.hh"
#include "audiostream.hh"
#include "rawconverter.hh"
#include "stdiofile.hh"

class WavPipeInputStream : public AudioInputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };

  WavPipeInputStream() = default;
  ~WavPipeInputStream() override;
  WavPipeInputStream (const WavPipeInputStream&) = delete;
  WavPipeInputStream& operator= (const WavPipeInputStream&) = delete;

  // filename "-" reads standard input
  Error open (const std::string& filename);
  Error read_frames (std::vector<float>& samples, size_t count) override;
  void  close();

  int      bit_depth() const override;
  int      sample_rate() const override;
  int      n_channels() const override;
  size_t   n_frames() const override;
  Encoding encoding() const override;
private:
  State                         m_state = State::NEW;
  RawFormat                     m_format;
  StdioFile                     m_file;
  std::vector<unsigned char>    m_buffer;
  std::unique_ptr<RawConverter> m_converter;

  Error read_error (const std::string& message);
};
