// The layout of the mark that embedder and detector share: block sizes,
// keyed frame positions and bands, the payload, and windowed analysis.
#pragma once

#include "fft.hh"
#include "params.hh"
#include "random.hh"

#include <array>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

class WavData;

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

// Keyed permutation of coded bits; the detector undoes it with encode false.
template<class T> std::vector<T>
randomize_bit_order (const Key& key, const std::vector<T>& bits, bool encode)
{
  std::vector<unsigned> order (bits.size());
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;

  Random random (key, 0, Random::Stream::bit_order);
  random.shuffle (order);

  std::vector<T> out (bits.size());
  for (size_t i = 0; i < order.size(); i++)
    {
      if (encode)
        out[i] = bits[order[i]];
      else
        out[order[i]] = bits[i];
    }
  return out;
}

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
