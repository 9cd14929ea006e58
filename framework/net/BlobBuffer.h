#pragma once
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace velmora::net {

// BLOB bytes in a malloc'd block, the form records hold them in, so a record can adopt them
// without a copy. Capacity is kept across reuse: refilling mapped memory avoids fresh pages.
class BlobBuffer {
public:
  BlobBuffer() = default;
  BlobBuffer(BlobBuffer &&other) noexcept { swap(other); }
  BlobBuffer &operator=(BlobBuffer &&other) noexcept {
    BlobBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~BlobBuffer() { std::free(data_); }

  char *data() { return data_; }
  const char *data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; } // the memory stays for the next bytes
  // Gives back memory far beyond the size, before a record adopts the bytes for good.
  void trim();
  // Room for capacity bytes, contents kept; false when memory runs out.
  bool reserve(std::size_t capacity);
  // size bytes, the first ones kept; false when memory runs out.
  bool resize(std::size_t size);
  bool append(const char *bytes, std::size_t size);
  // Exchanges the bytes with a record item's (value, size): the item adopts ours, we take its.
  void exchange(void *&value, long &size);
  void swap(BlobBuffer &other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

private:
  char *data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

} // namespace velmora::net
