// WAV written to standard output without seeking: a 44-byte header with the
// sizes known up front (or the 0xFFFFFFFF markers of wav-pipe mode), then
// the sample data. Another of the program's own descriptors named as the
// output (/dev/fd/3) is written the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audioformat.hh"
#include "audiostream.hh"
#include "rawconverter.hh"
#include "stdiofile.hh"

class StdoutWavOutputStream : public AudioOutputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };

  // fd: standard output, or another descriptor of the program's own, which stays open
  explicit StdoutWavOutputStream (int fd = 1);
  ~StdoutWavOutputStream() override;
  StdoutWavOutputStream (const StdoutWavOutputStream&) = delete;
  StdoutWavOutputStream& operator= (const StdoutWavOutputStream&) = delete;

  // n_frames is size_t (-1) when unknown, which only wav-pipe mode accepts
  Error open (int n_channels, int sample_rate, int bit_depth, Encoding encoding, size_t n_frames, bool wav_pipe);
  Error write_frames (const std::vector<float>& samples) override;
  Error close() override;

  int bit_depth() const override;
  int sample_rate() const override;
  int n_channels() const override;
private:
  int                           m_fd;
  StdioFile                     m_file;     // on m_fd: standard output's own stream for 1
  int                           m_bit_depth = 0;
  int                           m_sample_rate = 0;
  int                           m_n_channels = 0;
  size_t                        m_close_padding = 0;
  State                         m_state = State::NEW;
  std::vector<unsigned char>    m_buffer;
  std::unique_ptr<RawConverter> m_converter;

  // the data size the header declares, when it declares one: the rest is
  // filled with silence at close so the file matches its header
  bool                          m_declared_size = false;
  uint64_t                      m_data_size = 0;
  uint64_t                      m_data_written = 0;

  Error write_bytes (const unsigned char *bytes, size_t n_bytes);
};
