// Headerless PCM input: the layout comes from a RawFormat, not from the data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audioformat.hh"
#include "audiostream.hh"
#include "rawconverter.hh"
#include "stdiofile.hh"

class RawInputStream : public AudioInputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };

  RawInputStream() = default;
  ~RawInputStream() override;
  RawInputStream (const RawInputStream&) = delete;
  RawInputStream& operator= (const RawInputStream&) = delete;

  // filename "-" reads standard input
  Error open (const std::string& filename, const RawFormat& format);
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
  std::vector<unsigned char>    m_buffer;   // raw bytes of a read
  std::unique_ptr<RawConverter> m_converter;
};
