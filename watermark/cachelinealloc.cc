// Memory that the libraries ask for with posix_memalign comes in whole
// cache lines of its own. The resampler library makes its delay line and
// filter state this way, and writes them for every sample it puts out, on
// every worker at once. Where such a block shared a cache line with another
// worker's (all workers share one malloc arena under an address-space
// limit), each write took the line from the other core, and a speed search
// cost some 10-15 % more than without a limit.
//
// Defined in the program itself, it is the one the libraries find. The
// memory is malloc's (aligned_alloc), so free() takes it back as ever.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t cache_line = 64;

} // namespace

extern "C" int
posix_memalign (void **memptr, size_t alignment, size_t size) noexcept
{
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof (void *) != 0)
    return EINVAL;
  const size_t align = std::max (alignment, cache_line);
  if (size > SIZE_MAX - align)
    return ENOMEM;
  const size_t lines = (std::max<size_t> (size, 1) + align - 1) / align;

  // as posix_memalign, this tells its error by its value alone
  const int saved_errno = errno;
  void     *block = aligned_alloc (align, lines * align);
  errno = saved_errno;
  if (!block)
    return ENOMEM;
  *memptr = block;
  return 0;
}
