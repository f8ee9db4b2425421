// Process-wide settings, audio format types and the shared layout of the mark.
#pragma once

#include "fft.hh"
#include "random.hh"

#include <array>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

class WavData;

enum class Format { AUTO = 1, RAW = 2, RF64 = 3, WAV_PIPE = 4 };

enum class Encoding { SIGNED = 0, UNSIGNED = 1, FLOAT = 2 };

class RawFormat
{
public:
  enum class Endian { LITTLE = 0, BIG = 1 };

  RawFormat() = default;

  int      n_channels() const   { return m_n_channels; }
  int      sample_rate() const  { return m_sample_rate; }
  int      bit_depth() const    { return m_bit_depth; }
  Endian   endian() const       { return m_endian; }
  Encoding encoding() const     { return m_encoding; }

  void set_channels (int channels)        { m_n_channels = channels; }
  void set_sample_rate (int rate)         { m_sample_rate = rate; }
  void set_bit_depth (int bits)           { m_bit_depth = bits; }
  void set_endian (Endian endian)         { m_endian = endian; }
  void set_encoding (Encoding encoding)   { m_encoding = encoding; }
private:
  int      m_n_channels  = 2;
  int      m_sample_rate = 0;   // 0: not set
  int      m_bit_depth   = 16;
  Endian   m_endian      = Endian::LITTLE;
  Encoding m_encoding    = Encoding::SIGNED;
};

class Params
{
public:
  static constexpr size_t frame_size       = 1024;
  static constexpr int    mark_sample_rate = 44100;
  static constexpr int    bands_per_frame  = 30;
  static constexpr int    frames_pad_start = 250;
  // the FFT bins a mark may change
  static constexpr int    min_band         = 20;
  static constexpr int    max_band         = 100;
  // Longest block of the mark, in frames: 2^31 samples per channel, about
  // 13.5 hours at the mark rate. The tables that embedding keeps for a block
  // of this length take about a gigabyte already.
  static constexpr size_t max_block_frames = size_t (1) << 21;

  static int         frames_per_bit;
  static double      water_delta;
  static bool        mix;
  static double      try_speed;
  static double      test_speed;
  static double      sync_threshold2;
  static int         get_n_best;
  static size_t      payload_size;
  static int         expect_matches;
  static double      get_chunk_size;
  static Format      input_format;
  static Format      output_format;
  static bool        hard;
  static bool        snr;
  static bool        strict;
  static bool        detect_speed;
  static bool        detect_speed_patient;
  static bool        payload_short;
  static int         test_cut;
  static bool        test_no_sync;
  static bool        test_no_limiter;
  static int         test_truncate;
  static RawFormat   raw_input_format;
  static RawFormat   raw_output_format;
  static int         hls_bit_rate;
  static std::string json_output;
  static std::string input_label;
  static std::string output_label;
};

/* ---- layout of a watermark block ----
 * Embedder and detector must agree on all of this bit for bit: a block is
 * mark_sync_frame_count() sync frames and mark_data_frame_count() data
 * frames of Params::frame_size samples, scattered over the block in a keyed
 * order; each frame raises and lowers keyed bands among the FFT bins 20..100.
 */
size_t mark_sync_frame_count();
size_t mark_data_frame_count();
// the largest frames per bit whose block stays within Params::max_block_frames,
// for the payload size and code in force
int    max_frames_per_bit();
// whole frames of audio in wav_data
size_t frame_count (const WavData& wav_data);

struct MixEntry
{
  int frame;   // position of the frame within the block
  int up;      // band raised when the bit is 1
  int down;    // band lowered when the bit is 1
};

// Keyed block positions of the sync and the data frames.
class BitPosGen
{
  std::vector<int> m_frame_pos;   // a permutation of the block's frame positions
public:
  explicit BitPosGen (const Key& key);

  int sync_frame (int f) const;
  int data_frame (int f) const;
};

// Keyed up and down bands per frame index; sync frames use
// Random::Stream::sync_up_down, data frames Random::Stream::data_up_down.
class UpDownGen
{
  Random::Stream   m_stream;
  Random           m_random;
  std::vector<int> bands_reorder;
public:
  UpDownGen (const Key& key, Random::Stream stream);

  void get (int f, std::array<int, Params::bands_per_frame>& up, std::array<int, Params::bands_per_frame>& down);
};

// The bands of all data frames, shuffled: coded bit k uses entries
// k * frames_per_bit * 30 up to (k + 1) * frames_per_bit * 30 - 1.
std::vector<MixEntry> gen_mix_entries (const Key& key);

// Message text (hex) to payload bits, repeated up to the payload size unless
// short or strict mode asks for an exact size. Empty, after an error
// message, when the text is not usable.
std::vector<int> parse_payload (const std::string& bits);

// One channel of the Params::frame_size frames of interleaved audio at
// frame, multiplied by the window: out[x] = frame[x * n_channels + channel] * window[x].
void window_frame (const float *frame, size_t n_channels, int channel, const float *window, float *out);

// Windowed spectra of Params::frame_size frames of interleaved audio.
class FFTAnalyzer
{
  int                m_n_channels;
  std::vector<float> m_window;
  FFTProcessor       m_fft_processor;
public:
  explicit FFTAnalyzer (int n_channels);

  // one spectrum of 513 bins per channel for the frame at start_index
  std::vector<std::vector<std::complex<float>>> run_fft (const std::vector<float>& samples, size_t start_index);
  // frame_count frames from start_index, element k * channels + c for frame k,
  // channel c; empty when the samples do not reach the end of the last frame
  std::vector<std::vector<std::complex<float>>> fft_range (const std::vector<float>& samples, size_t start_index,
                                                           size_t frame_count);

  // raised cosine that sums to 2: this, and the unscaled inverse FFT, set
  // the strength of the mark
  static std::vector<float> gen_normalized_window (size_t n);
};

double window_cos (double x);
