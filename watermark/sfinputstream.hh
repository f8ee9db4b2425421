// Sound files read through libsndfile (WAV, RF64, FLAC, Ogg, AIFF, ...), from
// a file, standard input or memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audiostream.hh"

// Owns one libsndfile handle and closes it when it goes away.
class SFHandle
{
public:
  SFHandle() = default;
  ~SFHandle();
  SFHandle (const SFHandle&) = delete;
  SFHandle& operator= (const SFHandle&) = delete;

  SNDFILE *get() const          { return m_sndfile; }
  explicit operator bool() const { return m_sndfile != nullptr; }

  void  reset (SNDFILE *sndfile);
  // Takes the result of an sf_open call. When the open failed: the
  // library's message, and whatever it returned is closed.
  Error take (SNDFILE *sndfile);
  // the sf_close result; 0 when nothing was open
  int   close();
private:
  SNDFILE *m_sndfile = nullptr;
};

// Lets libsndfile read from or write to a byte vector that the caller owns.
class SFVirtualData
{
public:
  SFVirtualData();
  SFVirtualData (const SFVirtualData&) = delete;
  SFVirtualData& operator= (const SFVirtualData&) = delete;

  void set_input (const std::vector<unsigned char> *data);
  void set_output (std::vector<unsigned char> *data);

  SF_VIRTUAL_IO *io() { return &m_io; }
private:
  const std::vector<unsigned char> *m_data = nullptr;
  std::vector<unsigned char>       *m_mutable_data = nullptr;   // null for input
  int64_t                           m_position = 0;
  SF_VIRTUAL_IO                     m_io;

  static sf_count_t virtual_get_len (void *user_data);
  static sf_count_t virtual_seek (sf_count_t offset, int whence, void *user_data);
  static sf_count_t virtual_read (void *ptr, sf_count_t count, void *user_data);
  static sf_count_t virtual_write (const void *ptr, sf_count_t count, void *user_data);
  static sf_count_t virtual_tell (void *user_data);
};

class SFInputStream : public AudioInputStream
{
public:
  enum class State { NEW = 0, OPEN = 1, CLOSED = 2 };

  SFInputStream() = default;
  ~SFInputStream() override;
  SFInputStream (const SFInputStream&) = delete;
  SFInputStream& operator= (const SFInputStream&) = delete;

  // filename "-" reads standard input
  Error open (const std::string& filename);
  // a complete sound file in memory; data must outlive the stream
  Error open (const std::vector<unsigned char> *data);
  Error read_frames (std::vector<float>& samples, size_t count) override;
  // Whether the samples are 16-bit values that read_int16_frames delivers as they are stored.
  bool  reads_int16() const;
  /* Up to count frames into out as 16-bit values (read_frames gives them
   * divided by 32768); *n_read is the number of frames read. */
  Error read_int16_frames (int16_t *out, size_t count, size_t *n_read);
  void  close();

  /* Whether open_at works: a named file holding uncompressed samples in a
   * container that can be sought frame by frame. */
  bool  can_open_at() const;
  // Another stream on the same file, positioned at frame; null when that fails.
  std::unique_ptr<SFInputStream> open_at (size_t frame) const;
  Error seek (size_t frame);

  int      bit_depth() const override     { return m_bit_depth; }
  int      sample_rate() const override   { return m_sample_rate; }
  int      n_channels() const override    { return m_n_channels; }
  size_t   n_frames() const override      { return m_n_frames; }
  Encoding encoding() const override      { return m_encoding; }
private:
  std::string        m_filename;   // only for a named file
  SFVirtualData      m_virtual_data;
  SFHandle           m_sndfile;
  int                m_n_channels = 0;
  size_t             m_n_frames = 0;
  int                m_bit_depth = 0;
  int                m_sample_rate = 0;
  int                m_format = 0;
  bool               m_seekable = false;
  Encoding           m_encoding = Encoding::SIGNED;
  bool               m_read_stdin = false;
  bool               m_lossy = false;   // decoded in floating point by libsndfile
  State              m_state = State::NEW;
  std::vector<int>   m_isamples;        // integer read buffers, kept from one read to the next
  std::vector<short> m_ssamples;

  Error open (std::function<SNDFILE* (SF_INFO *)> opener);
};
