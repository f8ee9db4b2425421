#include "json_array_sizes.hh"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "json.hh"

namespace json {

namespace {

// Arrays shorter than this grow as usual; the hint is for the large ones.
constexpr size_t HINTED_ARRAY_SIZE = 1024;

// 0x80 in each byte of the word that equals c, 0 in the others.
uint64_t
bytes_equal (uint64_t word, unsigned char c)
{
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = word ^ (0x0101010101010101ull * c);  // zero where equal
  return ~(((x & low7) + low7) | x | low7);
}

}  // namespace

ArraySizes::ArraySizes (std::string_view text) :
  m_text (text)
{
}

void
ArraySizes::scan()
{
  // One pass over the whole text, counting the commas directly inside each
  // array. Text that is not well-formed only ends the pass early: the reader
  // reports it, the counts are hints.
  static constexpr auto STRUCTURAL = [] {
    std::array<bool, 256> table {};
    for (unsigned char c : std::string_view ("[]{},\""))
      table[c] = true;
    return table;
  }();
  struct Open
  {
    size_t offset;
    size_t outer_commas;  // of the container around it, so far
    bool   array;
  };
  std::vector<Open> open;
  size_t            commas = 0;  // directly inside the innermost open container
  const char       *text = m_text.data();
  const size_t      size = m_text.size();
  for (size_t i = 0; i < size; i++)
    {
      // eight bytes at a time while they hold nothing but commas and values
      // (the bulk of a large array); the commas are counted in one step
      while (i + 8 <= size)
        {
          uint64_t word;
          memcpy (&word, text + i, 8);
          const uint64_t brackets = bytes_equal (word, '[') | bytes_equal (word, ']') | bytes_equal (word, '{')
                                    | bytes_equal (word, '}') | bytes_equal (word, '"');
          if (brackets)
            break;
          commas += size_t (((bytes_equal (word, ',') >> 7) * 0x0101010101010101ull) >> 56);  // adds up the bytes
          i += 8;
        }
      if (i >= size)
        break;
      unsigned char c = text[i];
      if (!STRUCTURAL[c])
        continue;
      switch (c)
        {
        case ',':
          commas++;
          break;
        case '[':
        case '{':
          if (open.size() >= size_t (MAX_DEPTH))
            return;
          open.push_back ({ i, commas, c == '[' });
          commas = 0;
          break;
        case ']':
        case '}':
          {
            if (open.empty() || open.back().array != (c == ']'))
              return;
            const Open closed = open.back();
            open.pop_back();
            if (closed.array)
              {
                size_t last = i;  // the last byte before the bracket that is not white space
                while (last > closed.offset + 1
                       && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\n' || text[last - 1] == '\r'))
                  last--;
                size_t count = last == closed.offset + 1 ? 0 : commas + 1;
                if (count >= HINTED_ARRAY_SIZE)
                  m_sizes.emplace_back (closed.offset, count);
              }
            commas = closed.outer_commas;
            break;
          }
        case '"':
          // to the closing quote: the first one after an even number of backslashes
          for (;;)
            {
              const void *quote = memchr (text + i + 1, '"', size - i - 1);
              if (!quote)
                return;
              size_t q = static_cast<const char *> (quote) - text;
              size_t backslashes = 0;
              while (text[q - backslashes - 1] == '\\')
                backslashes++;
              i = q;
              if (backslashes % 2 == 0)
                break;
            }
          break;
        }
    }
}

size_t
ArraySizes::at (size_t offset)
{
  if (!m_scanned)
    {
      m_scanned = true;
      scan();
      std::sort (m_sizes.begin(), m_sizes.end());  // found in the order they close
    }
  // arrays are read in the order they open
  while (m_next < m_sizes.size() && m_sizes[m_next].first < offset)
    m_next++;
  if (m_next < m_sizes.size() && m_sizes[m_next].first == offset)
    return m_sizes[m_next].second;
  return 0;
}

}  // namespace json
