/*
 * Holds BLOB bytes in one malloc'd block whose capacity only grows through reserve, which resize
 * and append build on. trim shrinks a block far larger than its contents, and exchange trades the
 * block with a record item's pointer and length. A false return never loses stored bytes.
 */
#include "BlobBuffer.h"

#include <algorithm>
#include <cstring>

namespace velmora::net {

bool BlobBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_)
    return true;
  // Nothing to keep: a fresh block, no copy of stale bytes.
  if (size_ == 0) {
    std::free(data_);
    data_ = static_cast<char *>(std::malloc(capacity));
    capacity_ = data_ ? capacity : 0;
    return data_ != nullptr;
  }
  // On failure realloc leaves the old block, so the stored bytes and capacity_ stay valid.
  auto *grown = static_cast<char *>(std::realloc(data_, capacity));
  if (!grown)
    return false;
  data_ = grown;
  capacity_ = capacity;
  return true;
}

bool BlobBuffer::resize(std::size_t size) {
  if (!reserve(size))
    return false;
  size_ = size;
  return true;
}

bool BlobBuffer::append(const char *bytes, std::size_t size) {
  // Capacity doubles: appending 10 bytes to a full 100-byte buffer reserves 200.
  if (size_ + size > capacity_ && !reserve(std::max(size_ + size, capacity_ * 2)))
    return false;
  if (size)
    std::memcpy(data_ + size_, bytes, size);
  size_ += size;
  return true;
}

void BlobBuffer::trim() {
  // With 1 MiB stored, up to 3 MiB of capacity is kept.
  if (capacity_ <= size_ * 2 + (std::size_t(1) << 20))
    return;
  if (size_ == 0) {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  } else if (auto *smaller = static_cast<char *>(std::realloc(data_, size_))) {
    data_ = smaller;
    capacity_ = size_;
  }
}

void BlobBuffer::exchange(void *&value, long &size) {
  void *previous = value;
  const long previousSize = size;
  if (size_) {
    value = data_;
    size = long(size_);
  } else {
    std::free(data_);
    value = nullptr;
    size = 0;
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  // The item's old block becomes ours, with capacity equal to its size; a null or empty one is
  // freed.
  if (previous && previousSize > 0) {
    data_ = static_cast<char *>(previous);
    size_ = capacity_ = std::size_t(previousSize);
  } else {
    std::free(previous);
  }
}

} // namespace velmora::net
