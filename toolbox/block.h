// Large I/O blocks lent to a connection only while its data flows, so that thousands of idle
// connections hold no buffers. Each thread keeps a few returned blocks for the next borrower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace toolbox {

// A 64 KiB block, uninitialised, owned until destroyed or released; then it goes back to the
// pool of the thread that drops it.
class Block {
 public:
  static constexpr size_t kSize = 64 * 1024;

  Block() = default;
  Block(Block&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Block& operator=(Block&& o) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Release(); }

  // Borrows a block from this thread's pool, or allocates one.
  static Block Borrow();

  explicit operator bool() const { return p_ != nullptr; }
  uint8_t* data() const { return p_; }
  static constexpr size_t size() { return kSize; }
  std::span<uint8_t> span() const { return {p_, kSize}; }
  // Gives the block back now; a later Borrow may hand it out again.
  void Release();

 private:
  explicit Block(uint8_t* p) : p_(p) {}
  uint8_t* p_ = nullptr;
};

}  // namespace toolbox
