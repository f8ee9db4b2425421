// The rate 1/6 convolutional codes A and B (together the rate 1/12 code AB)
// with soft-decision Viterbi decoding.
#pragma once

#include <cstddef>
#include <vector>

enum class ConvBlockType { a = 0, b = 1, ab = 2 };

int                   parity (unsigned x);
size_t                conv_code_size (ConvBlockType t, size_t msg_size);
std::vector<unsigned> get_block_type_generators (ConvBlockType t);

std::vector<int> conv_encode (ConvBlockType t, const std::vector<int>& in_bits);
// error_out (may be null) receives the mean squared distance of the best path
std::vector<int> conv_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out);
std::vector<int> conv_decode_hard (ConvBlockType t, const std::vector<int>& coded_bits);
// every form of conv_decode_soft this processor runs (vector widths, the one in use first), for the tests
typedef std::vector<int> (*ConvDecodeSoft) (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out);
std::vector<ConvDecodeSoft> conv_decode_soft_forms();
void             conv_print_table (ConvBlockType t);
