// The audio format settings a stream is opened with: which kind of stream
// (`Format`), how samples are encoded, and the layout of raw PCM.
#pragma once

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
