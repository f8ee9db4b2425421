/*
 * Each call reads Params::payload_short afresh and passes its arguments on unchanged, so the flag
 * must stay the same from sizing and encoding to decoding, or lengths and bits no longer agree.
 */
#include "payloadcode.hh"
#include "params.hh"
#include "shortcode.hh"

std::vector<int>
code_encode (ConvBlockType t, const std::vector<int>& in_bits)
{
  if (Params::payload_short)
    return short_encode (t, in_bits);
  return conv_encode (t, in_bits);
}

size_t
code_size (ConvBlockType t, size_t msg_size)
{
  if (Params::payload_short)
    return short_code_size (t, msg_size);
  return conv_code_size (t, msg_size);
}

std::vector<int>
code_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out)
{
  if (Params::payload_short)
    return short_decode_soft (t, coded_bits, error_out);
  return conv_decode_soft (t, coded_bits, error_out);
}
