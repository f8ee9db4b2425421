// The code of the payload: the short block code in front of the
// convolutional code when Params::payload_short is set, the convolutional
// code alone otherwise.
#pragma once

#include "convcode.hh"

#include <cstddef>
#include <vector>

std::vector<int> code_encode (ConvBlockType t, const std::vector<int>& in_bits);
size_t           code_size (ConvBlockType t, size_t msg_size);
// no bits when a short-payload codeword matches no message
std::vector<int> code_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out);
