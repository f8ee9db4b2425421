// Process-wide settings, audio format types and the shared layout of the mark.
#pragma once

#include <cstddef>
#include <string>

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
