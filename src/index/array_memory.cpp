// Memory for the indexes' large arrays (rows, codes, neighbour lists).
//
// The system hands out huge pages only to regions marked for them (madvise
// mode is the usual setting), and only for whole, aligned huge pages, so an
// array past kHugeFrom bytes starts on a huge-page boundary and is marked.
// Marking is advice: when it is refused the array works the same on small
// pages. Small arrays keep 64-byte alignment and cost nothing extra.
#include <sys/mman.h>

#include <new>

#include "tulvo/index.hpp"

namespace tulvo::detail {

namespace {

constexpr std::align_val_t kLineAlign{64};
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::align_val_t kHugeAlign{kHugePage};
// Below this, the rounding up to whole huge pages would waste too much.
constexpr std::size_t kHugeFrom = std::size_t{8} << 20;

}  // namespace

void* allocate_array(std::size_t bytes) {
  if (bytes < kHugeFrom) return ::operator new(bytes, kLineAlign);
  void* p = ::operator new(bytes, kHugeAlign);
#ifdef MADV_HUGEPAGE
  // Only the whole huge pages inside the array; the advice may be refused.
  ::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return p;
}

void free_array(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugeFrom) {
    ::operator delete(p, kLineAlign);
  } else {
    ::operator delete(p, kHugeAlign);
  }
}

}  // namespace tulvo::detail
