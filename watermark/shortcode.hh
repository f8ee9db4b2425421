// Linear block codes (56,12), (61,16) and (65,20) for the short payloads,
// applied before the convolutional code.
#pragma once

#include "convcode.hh"

#include <cstddef>
#include <vector>

// Selects the code for 12, 16 or 20 message bits and returns its codeword
// size; 0 (and no change) for any other size. Call before any encoding or
// decoding starts: the selection is process-wide and read without a lock.
size_t short_code_init (size_t payload_size);

std::vector<int> short_encode_blk (const std::vector<int>& in_bits);
// The message whose codeword equals hard_bits exactly; empty when there is none.
std::vector<int> short_decode_blk (const std::vector<int>& hard_bits);

std::vector<int> short_encode (ConvBlockType t, const std::vector<int>& in_bits);
size_t           short_code_size (ConvBlockType t, size_t msg_size);
std::vector<int> short_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out);
