// The mark generator of embedding: the keyed band changes of every frame of
// a block (the frame-modulation tables), their synthesis into the mark
// signal at the mark rate, and a resampler pair around it for other rates.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fft.hh"
#include "random.hh"
#include "resample.hh"
#include "wmcommon.hh"

// the change of one band in one frame
enum class FrameMod : uint8_t { NONE = 0, UP = 1, DOWN = 2 };

// one entry per FFT bin up to the highest marked band (100)
typedef std::vector<FrameMod>     FrameModRow;
// one row per frame position of a block (sync and data frames)
typedef std::vector<FrameModRow>  FrameModTable;

// Inverse transform of the per-frame changes and overlap-add with
// cross-fades into the neighbouring frames: the signal of frame k comes out
// of call k + 1.
class WatermarkSynth
{
  int                m_n_channels = 0;
  std::vector<float> m_window;        // three frames
  std::vector<float> m_accumulator;   // three frames per channel, channel after channel
  bool               m_first_frame = true;
  FFTProcessor       m_fft_processor;
  size_t             m_window_begin = 0;   // the window is zero outside [begin, end)
  size_t             m_window_end = 0;
public:
  explicit WatermarkSynth (int n_channels);

  void               generate_window();
  std::vector<float> run (const std::vector<std::vector<std::complex<float>>>& fft_delta);
  size_t             skip (size_t zeros);
};

// The watermark signal of 1024-frame blocks at the mark rate.
class WatermarkGen
{
  int              m_n_channels = 0;
  size_t           m_frames_per_block = 0;
  size_t           m_frame_number = 0;
  int              m_completed_blocks = 0;
  FFTAnalyzer      m_analyzer;
  WatermarkSynth   m_synth;
  std::vector<int> m_bits;
  FrameModTable    m_a_table;   // built on first use
  FrameModTable    m_b_table;   // built on first use
  std::vector<MixEntry> m_mix_entries;   // of the mixed layout, for both tables
  // the change of one frame's spectrum per channel, reused from frame to frame
  std::vector<std::vector<std::complex<float>>> m_fft_delta;
public:
  WatermarkGen (int n_channels, const std::vector<int>& bits);

  std::vector<float> run (const Key& key, const std::vector<float>& samples);
  const FrameModRow& get_frame_mod (const Key& key);
  size_t             skip (size_t zeros);
  int                data_blocks() const;
};

// Runs the generator at the mark rate for any input rate.
class WatermarkResampler
{
  std::unique_ptr<ResamplerImpl> m_in_resampler;    // input rate -> mark rate
  std::unique_ptr<ResamplerImpl> m_out_resampler;   // mark rate -> input rate
  WatermarkGen                   m_wm_gen;
  bool                           m_need_resampler = false;
public:
  WatermarkResampler (int n_channels, int input_rate, const std::vector<int>& bits);

  bool               init_ok() const;
  std::vector<float> run (const Key& key, const std::vector<float>& samples);
  size_t             skip (size_t zeros);
  int                data_blocks() const;
};

void apply_frame_mod (const FrameModRow& frame_mod, const std::vector<std::complex<float>>& fft_out,
                      std::vector<std::complex<float>>& fft_delta);

// mix_entries: gen_mix_entries (key) when the caller has them already (the
// A and B blocks share them); null makes them here
void init_frame_mod_vec (const Key& key, FrameModTable& table, int ab, const std::vector<int>& bits,
                         const std::vector<MixEntry> *mix_entries = nullptr);
void mark_sync (const Key& key, FrameModTable& table, int ab);
void mark_data (const Key& key, FrameModTable& table, const std::vector<int>& coded_bits,
                const std::vector<MixEntry> *mix_entries = nullptr);
void prepare_frame_mod (UpDownGen& gen, int f, FrameModRow& row, int bit);
