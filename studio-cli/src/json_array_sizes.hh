// The element counts of the large arrays of a JSON text, found in one quick
// pass before the text is read, so that the reader stores the elements of a
// large array once instead of moving them at every growth (which also needs
// half as much memory again at the end).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class ArraySizes
{
public:
  explicit ArraySizes (std::string_view text);

  // The element count of the large array whose '[' stands at offset, else 0.
  // Arrays are asked for in the order they open; the first call scans the text.
  size_t at (size_t offset);

private:
  void scan();

  std::string_view                       m_text;
  bool                                   m_scanned = false;
  std::vector<std::pair<size_t, size_t>> m_sizes;  // (offset, count), by offset
  size_t                                 m_next = 0;
};

}  // namespace json
