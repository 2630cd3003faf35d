// Byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace toolbox {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A fixed-size receive buffer whose bytes start unset. A datagram buffer must hold 64 KiB, but
// most datagrams are small: pages that no datagram reaches are never touched and cost no memory,
// where a zero-filled buffer would make all of them resident.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(size_t size)
      : data_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  operator std::span<uint8_t>() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

inline ByteView View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace toolbox
