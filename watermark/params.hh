// The process-wide settings: filled from the command line before a command
// runs, read-only afterwards; and the fixed constants of the mark.
#pragma once

#include "audioformat.hh"

#include <cstddef>
#include <string>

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
  // the command takes --input-format, so a WAV pipe may be streamed instead of copied (add)
  static bool        wav_pipe_input;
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
