// Conversion between float samples and the bytes of headerless PCM (and of
// WAV sample data): 8/16/24/32-bit integers and 32/64-bit floats, either
// byte order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "audioformat.hh"
#include "utils.hh"

class RawConverter
{
public:
  // A converter for the bit depth, byte order and encoding of the format, or
  // null with error set when that layout is not supported.
  static std::unique_ptr<RawConverter> create (const RawFormat& format, Error& error);

  virtual ~RawConverter() = default;

  // Both directions expect the byte pointer aligned to the sample width
  // (every caller passes the start of an allocated buffer).
  virtual void to_raw (const float *samples, unsigned char *output_bytes, size_t n_values) = 0;
  virtual void from_raw (const unsigned char *input_bytes, float *samples, size_t n_values) = 0;
};

// The checks a raw stream makes of its layout when it opens; the messages
// start with prefix, which names the stream and direction.
Error check_raw_format (const RawFormat& format, const std::string& prefix);
