// A fixed-size array for large tables that are read at random, such as hash
// maps with one entry per flow. Once it spans a huge page the kernel is asked
// to back it with huge pages, so that a lookup does not also miss the TLB:
// with 4 KiB pages a table of a few megabytes costs a page walk on nearly
// every access.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace flowsieve {

// Memory for a large array: bytes long, cache-line aligned, with huge pages
// advised once bytes reach a huge page. nullptr when it cannot be had. Free
// with free_large(p, bytes).
void* allocate_large(size_t bytes);
void free_large(void* p, size_t bytes);

template <typename T>
class LargeArray {
  static_assert(std::is_trivially_destructible_v<T>, "elements are freed without destructors");

 public:
  LargeArray() = default;

  // count default-constructed elements. Throws std::bad_alloc.
  explicit LargeArray(size_t count) : bytes_(count * sizeof(T)) {
    void* p = allocate_large(bytes_);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    for (size_t i = 0; i < count; ++i) new (&data_[i]) T();
  }
  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~LargeArray() {
    if (data_ != nullptr) free_large(data_, bytes_);
  }

  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  bool empty() const { return data_ == nullptr; }

 private:
  T* data_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace flowsieve
