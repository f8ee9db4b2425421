// MPEG audio files decoded through mpg123: the input factory's fallback when
// libsndfile cannot open a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <mpg123.h>

#include "audiostream.hh"

// Owns an mpg123 handle, and the open file on it.
class ScopedMHandle
{
public:
  ScopedMHandle() = default;
  ~ScopedMHandle();
  ScopedMHandle (const ScopedMHandle&) = delete;
  ScopedMHandle& operator= (const ScopedMHandle&) = delete;

  mpg123_handle *get() const           { return m_handle; }
  explicit operator bool() const       { return m_handle != nullptr; }

  void reset (mpg123_handle *handle);
  // Opens filename, or through a descriptor of its copy when it is a pipe
  // (see open_seekable_input); false with error set when that fails.
  bool open (const std::string& filename, Error& error);
  void release();
private:
  mpg123_handle *m_handle = nullptr;
  bool           m_opened = false;
  int            m_fd = -1;   // a descriptor mpg123 reads, closed after it
};

class MP3InputStream : public AudioInputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };

  MP3InputStream() = default;
  ~MP3InputStream() override;
  MP3InputStream (const MP3InputStream&) = delete;
  MP3InputStream& operator= (const MP3InputStream&) = delete;

  Error open (const std::string& filename);
  Error read_frames (std::vector<float>& samples, size_t count) override;
  void  close();

  // true when the file decodes as MPEG audio
  static bool detect (const std::string& filename);

  int      bit_depth() const override     { return 24; }
  int      sample_rate() const override   { return m_sample_rate; }
  int      n_channels() const override    { return m_n_channels; }
  size_t   n_frames() const override;
  Encoding encoding() const override      { return Encoding::SIGNED; }
private:
  int64_t            m_total_values = 0;    // -1 when the decoder cannot tell the length
  int                m_n_channels = 0;
  int                m_sample_rate = 0;
  size_t             m_frames_left = 0;     // size_t (-1): until the decoder ends
  bool               m_eof = false;
  State              m_state = State::NEW;
  ScopedMHandle      m_handle;
  std::vector<float> m_buffer;
};
