// Headerless PCM output: the layout comes from a RawFormat alone. A named
// file appears only when close() finishes it (see OutputFile); destroying a
// stream that was not closed abandons what it wrote.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audioformat.hh"
#include "audiostream.hh"
#include "outputfile.hh"
#include "rawconverter.hh"
#include "stdiofile.hh"

class RawOutputStream : public AudioOutputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };

  RawOutputStream() = default;
  ~RawOutputStream() override;
  RawOutputStream (const RawOutputStream&) = delete;
  RawOutputStream& operator= (const RawOutputStream&) = delete;

  // filename "-" writes standard output
  Error open (const std::string& filename, const RawFormat& format);
  Error write_frames (const std::vector<float>& samples) override;
  Error close() override;

  int bit_depth() const override;
  int sample_rate() const override;
  int n_channels() const override;
private:
  State                         m_state = State::NEW;
  RawFormat                     m_format;
  OutputFile                    m_output_file;   // a named output; m_file writes through a copy of its descriptor
  StdioFile                     m_file;     // still open after a failed flush, closed when the stream goes
  std::vector<unsigned char>    m_buffer;   // raw bytes of a write
  std::unique_ptr<RawConverter> m_converter;
};
