// A non-owning view of bytes that are never copied: packet data inside the
// input mapping, record bytes inside an archive mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace flowsieve {

class Slice {
 public:
  constexpr Slice() = default;
  constexpr Slice(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Slice(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The bytes [pos, pos + len); the caller has checked the range.
  Slice sub(size_t pos, size_t len) const { return Slice(data_ + pos, len); }
  // The bytes from pos to the end; the caller has checked pos <= size().
  Slice from(size_t pos) const { return Slice(data_ + pos, size_ - pos); }

  // True when [pos, pos + len) lies inside the view, without wrapping.
  bool has(size_t pos, size_t len) const { return pos <= size_ && len <= size_ - pos; }

  std::string_view as_text() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  std::string to_string() const { return std::string(as_text()); }

  friend bool operator==(Slice a, Slice b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace flowsieve
