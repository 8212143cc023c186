#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace zindle::binary::detail {

// Node and attribute lists kept for reuse by the thread that decodes.
//
// A decoded tree is built whole and freed whole, thousands of small lists at a time. Handing
// them to malloc and back costs more than decoding them: once the freed tree is large enough,
// malloc returns it to the kernel and the next tree faults every page in again. So a list whose
// node or attribute map dies goes, emptied but with its buffer, to its thread's shelf, and the
// next decode on that thread takes it from there. Only a thread that has decoded keeps a shelf
// (other threads free as before), and a shelf holds at most MaxBytes; past that, lists are freed.
//
// Lists are sorted by capacity into classes 1, 2, 3, 4, 6, 8, 12, 16, ... (powers of two and the
// halves between), so that a list taken for n items never holds much more than n.
inline constexpr std::size_t ListClassCount = 36;

constexpr std::array<std::size_t, ListClassCount> listClassSizes() {
  std::array<std::size_t, ListClassCount> sizes{1, 2, 3};
  for (std::size_t i = 3; i < ListClassCount; ++i) sizes[i] = sizes[i - 2] * 2;
  return sizes;
}
inline constexpr auto ListClassSizes = listClassSizes();

template <class T>
class ListPool {
 public:
  static constexpr std::size_t MaxBytes = std::size_t{2} << 20;

  // An empty list with room for at least n items, from the shelf when one of the right class is
  // there. Fresh lists get their class's full size, so that they fit the class when they return.
  static std::vector<T> Take(std::size_t n) {
    std::vector<T> list;
    if (n == 0) return list;
    const auto cls = std::lower_bound(ListClassSizes.begin(), ListClassSizes.end(), n);
    if (cls == ListClassSizes.end()) {
      list.reserve(n);
      return list;
    }
    if (Shelf* shelf = shelfForTaking()) {
      auto& bin = shelf->bins[static_cast<std::size_t>(cls - ListClassSizes.begin())];
      if (!bin.empty()) {
        list = std::move(bin.back());
        bin.pop_back();
        shelf->bytes -= list.capacity() * sizeof(T);
        return list;
      }
    }
    list.reserve(*cls);
    return list;
  }

  // Empties `list` (its items are destroyed here) and shelves its buffer when this thread keeps
  // a shelf with room; otherwise the caller's list still owns the buffer and frees it.
  static void Give(std::vector<T>& list) noexcept {
    if (list.capacity() == 0) return;
    list.clear();
    Shelf* shelf = current_;
    const std::size_t bytes = list.capacity() * sizeof(T);
    if (shelf == nullptr || bytes > MaxBytes - shelf->bytes) return;
    // The class the buffer fills: the largest one not above its capacity.
    const auto cls = std::upper_bound(ListClassSizes.begin(), ListClassSizes.end(), list.capacity()) - 1;
    auto& bin = shelf->bins[static_cast<std::size_t>(cls - ListClassSizes.begin())];
    try {
      bin.push_back(std::move(list));
      shelf->bytes += bytes;
    } catch (...) {  // NB: runs inside destructors; without room on the shelf the list just frees
    }
  }

  // Bytes this thread's shelf holds now.
  static std::size_t ShelvedBytes() { return current_ != nullptr ? current_->bytes : 0; }

 private:
  struct Shelf {
    Shelf() { current_ = this; }
    ~Shelf() {
      current_ = nullptr;
      gone_ = true;
    }
    Shelf(const Shelf&) = delete;
    Shelf& operator=(const Shelf&) = delete;

    std::array<std::vector<std::vector<T>>, ListClassCount> bins;
    std::size_t bytes = 0;
  };

  // The shelf is made by the thread's first decode. NB: lists die during thread exit too (in
  // other thread-local objects' destructors), after the shelf may be gone: Give reads only the
  // trivially destructible pointer, and no shelf is made again once the thread's one is gone.
  static Shelf* shelfForTaking() {
    if (gone_) return nullptr;
    thread_local Shelf shelf;
    return &shelf;
  }

  static inline thread_local Shelf* current_ = nullptr;
  static inline thread_local bool gone_ = false;
};

}  // namespace zindle::binary::detail
