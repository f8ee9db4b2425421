/*
 * Encodes short messages with a linear block code and recovers a message only from an exact
 * codeword. short_code_init copies one of three generator matrices into the file's shared state
 * and derives reduced_rows from it; the other calls read that state, so it has to run first.
 * Encoding XORs generator rows, and decoding undoes this with the reduced rows. short_encode and
 * short_decode_soft put the convolutional code around the block code.
 */
#include "shortcode.hh"

#include <array>
#include <cassert>
#include <cstdint>
#include <string>

namespace {

// Turns each character into one int, 1 for '1' and 0 for anything else. Row r of a matrix is the
// codeword of the message in which only bit r is set.
std::vector<std::vector<int>>
matrix_from_rows (const std::vector<std::string>& rows)
{
  std::vector<std::vector<int>> matrix;
  for (const auto& row : rows)
    {
      std::vector<int> bits;
      for (char c : row)
        bits.push_back (c == '1');
      matrix.push_back (bits);
    }
  return matrix;
}

// The last number of each name is the code's minimum distance.
const std::vector<std::vector<int>> block_65_20_20 = matrix_from_rows ({
  "10000000000000000010001101111111010000001111111101011111001110111",
  "01000000000000000010000101010001101000001111011001000001110111111",
  "00100000000000000010000001000110110100001111001011001110101011011",
  "00010000000000000010000011001101011010001111000010001001000101001",
  "00001000000000000010000010001000101101001111000110101010110010000",
  "00000100000000000000011110001000110110100001110001011001110101011",
  "00000010000000000000011110011001101011010001010000010001001000101",
  "00000001000000000000011110010001000101101001000000110101010110010",
  "00000000100000000010000010110111110010111011111101000101100101110",
  "00000000010000000000011110010111011001011011101100101110011110100",
  "00000000001000000010000010110100111100100010101011001000000001101",
  "00000000000100000010001010110100011110011001010010001010010000010",
  "00000000000010000000011010010110101111001010111011001001100100010",
  "00000000000001000010001000110100000111101010100000111011111100110",
  "00000000000000100000010011010110100011110011100010010001010010000",
  "00000000000000010010000100010100000001110110101100010111100111111",
  "00000000000000001010001001100100000000110011010001100101100011011",
  "00000000000000000110000111011100000000010001001111011100100001001",
  "00000000000000000001010111001100100000000110110010001100101100011",
  "00000000000000000000110010111011100000000010010001111011100100001",
});

const std::vector<std::vector<int>> block_61_16_21 = matrix_from_rows ({
  "1000000000000000111100101110101111110010000101000001100100100",
  "0100000000000000011110010111010111111001000010100000110010010",
  "0010000000000000001111001011101011111100100001010000011001001",
  "0001000000000000100001101101001010001011111010011111100111001",
  "0000100000000000110110111110011010110000010111111000011000001",
  "0000010000000000111101010111110010101101100001001011100111101",
  "0000001000000000111000100011000110100011011010010010011000011",
  "0000000100000000111010011001011100100100000111111110100111100",
  "0000000010000000011101001100101110010010000011111111010011110",
  "0000000001000000001110100110010111001001000001111111101001111",
  "0000000000100000100001011011110100010001001010001000011111010",
  "0000000000010000010000101101111010001000100101000100001111101",
  "0000000000001000101110011110000010110001111000010101101100011",
  "0000000000000100110001000111111110101101010110111101011101100",
  "0000000000000010011000100011111111010110101011011110101110110",
  "0000000000000001001100010001111111101011010101101111010111011",
});

const std::vector<std::vector<int>> block_56_12_22 = matrix_from_rows ({
  "10000000000010001101001101100010011011010001110101111111",
  "01000000000011011000111111101111010110110000101110100000",
  "00100000000100010111001011100100100000110111010100010110",
  "00010000000101000011000110010110010010010110001111001110",
  "00001000000100010010000001101101001011111000101001011011",
  "00000100000010001111000011000100010111101000011011101010",
  "00000010000000010000110001010010101001011011011110011101",
  "00000001000011000110100000001011001111111011100111111100",
  "00000000100101001011010011110111000101110001110100101011",
  "00000000010001001000011000101001111010011100110011010110",
  "00000000001110001001100100101001111010100011001101010001",
  "00000000000000111111111111111000001111111110111111111001",
});

// The selected code, empty until short_code_init succeeds: gen_in_count rows, one per message bit,
// and gen_out_count columns, one per codeword bit. reduced_rows must be rebuilt whenever these
// change.
std::vector<std::vector<int>> gen_matrix;
size_t                        gen_in_count = 0;
size_t                        gen_out_count = 0;

/* Exact decoding by elimination instead of trying all 2^k messages: the
 * codes are linear and of full rank, so a word is a codeword of exactly one
 * message or of none, and the search would find the same answer. */
typedef std::array<uint64_t, 2> Word;   // codeword bits, bit j in word j / 64

// word is the XOR of exactly those generator rows whose bits are set in messages, so an operation
// on one must be repeated on the other.
struct ReducedRow
{
  Word     word;        // a combination of generator rows, reduced
  uint32_t messages;    // which generator rows were combined
  size_t   pivot;       // the only row with this column set
};
std::vector<ReducedRow> reduced_rows;

bool
word_bit (const Word& w, size_t j)
{
  // Bit 64, the last one of the 65-bit code, is bit 0 of w[1]; the shorter codes fit in w[0].
  return (w[j / 64] >> (j % 64)) & 1;
}

void
word_xor (Word& w, const Word& other)
{
  w[0] ^= other[0];
  w[1] ^= other[1];
}

// Gauss-Jordan elimination over bits, where adding two rows is an XOR. It is done once per
// selected code, so that decoding needs just one pass over the rows.
void
reduce_gen_matrix()
{
  reduced_rows.clear();

  std::vector<ReducedRow> rows;
  for (size_t r = 0; r < gen_matrix.size(); r++)
    {
      // Each row starts as itself alone: row 2 has messages = 4. The 32 bits are enough for the 20
      // rows of the largest code.
      ReducedRow row { { 0, 0 }, uint32_t (1) << r, 0 };
      for (size_t j = 0; j < gen_out_count; j++)
        if (gen_matrix[r][j])
          row.word[j / 64] |= uint64_t (1) << (j % 64);
      rows.push_back (row);
    }
  size_t done = 0;
  for (size_t col = 0; col < gen_out_count && done < rows.size(); col++)
    {
      // Rows before done already own a pivot, so the search starts after them.
      size_t p = done;
      while (p < rows.size() && !word_bit (rows[p].word, col))
        p++;
      // A column that no remaining row has set gets no pivot, so the pivots need not be the first
      // columns. In the 20-row matrix, columns 0 to 17 give pivots, column 18 is skipped and
      // column 19 gives the next one.
      if (p == rows.size())
        continue;
      std::swap (rows[done], rows[p]);
      rows[done].pivot = col;
      // Rows above are cleared as well as those below. Each pivot column is then set in a single
      // row, which short_decode_blk depends on.
      for (size_t r = 0; r < rows.size(); r++)
        if (r != done && word_bit (rows[r].word, col))
          {
            word_xor (rows[r].word, rows[done].word);
            rows[r].messages ^= rows[done].messages;
          }
      done++;
    }
  assert (done == rows.size());   // full rank: distinct messages, distinct codewords
  reduced_rows = rows;
}

} // namespace

size_t
short_code_init (size_t payload_size)
{
  const std::vector<std::vector<int>> *matrix = nullptr;
  if (payload_size == 12)
    matrix = &block_56_12_22;
  else if (payload_size == 16)
    matrix = &block_61_16_21;
  else if (payload_size == 20)
    matrix = &block_65_20_20;
  else
    return 0;

  gen_matrix = *matrix;
  gen_in_count = gen_matrix.size();
  gen_out_count = gen_matrix[0].size();
  // Comes last, because it reads gen_matrix and gen_out_count.
  reduce_gen_matrix();
  return gen_out_count;
}

std::vector<int>
short_encode_blk (const std::vector<int>& in_bits)
{
  // The message must have exactly the size chosen in short_code_init; a different length stops
  // here in builds with assertions.
  assert (gen_matrix.size() == in_bits.size());
  assert (gen_matrix.size() == gen_in_count);
  assert (gen_matrix[0].size() == gen_out_count);

  std::vector<int> out_bits (gen_out_count);
  // The codeword is the XOR of the rows whose message bits are set: with bits 0 and 1 set it is
  // row 0 XOR row 1.
  for (size_t r = 0; r < gen_in_count; r++)
    if (in_bits[r])
      for (size_t j = 0; j < gen_out_count; j++)
        out_bits[j] ^= gen_matrix[r][j];
  return out_bits;
}

std::vector<int>
short_decode_blk (const std::vector<int>& hard_bits)
{
  assert (!gen_matrix.empty());
  // Too few bits cannot be a codeword. Bits beyond gen_out_count are ignored.
  if (hard_bits.size() < gen_out_count)
    return {};

  Word rest { 0, 0 };
  for (size_t j = 0; j < gen_out_count; j++)
    if (hard_bits[j])
      rest[j / 64] |= uint64_t (1) << (j % 64);

  uint32_t message = 0;
  // No other row touches this row's pivot column, so the bit tested is still the received one,
  // whatever was XORed before. The pivot bits thus fix the one combination that could match, and a
  // codeword leaves rest at zero.
  for (const auto& row : reduced_rows)
    if (word_bit (rest, row.pivot))
      {
        word_xor (rest, row.word);
        // Generator rows that occur twice cancel out, and the bits left are the message bits.
        message ^= row.messages;
      }
  if (rest[0] || rest[1])
    return {};   // not a codeword

  std::vector<int> bits (gen_in_count);
  // Bit r goes to entry r: message 5 gives 1, 0, 1 and then zeros.
  for (size_t r = 0; r < gen_in_count; r++)
    bits[r] = (message >> r) & 1;
  return bits;
}

std::vector<int>
short_encode (ConvBlockType t, const std::vector<int>& in_bits)
{
  return conv_encode (t, short_encode_blk (in_bits));
}

size_t
short_code_size (ConvBlockType t, size_t msg_size)
{
  // The block code must already be selected for this size. For 12 message bits the convolutional
  // code is sized for 56 input bits.
  assert (msg_size == gen_matrix.size());
  return conv_code_size (t, gen_out_count);
}

std::vector<int>
short_decode_soft (ConvBlockType t, const std::vector<float>& coded_bits, float *error_out)
{
  // The block code only checks here and corrects nothing: one wrong bit left by the convolutional
  // decoder gives an empty result.
  return short_decode_blk (conv_decode_soft (t, coded_bits, error_out));
}
