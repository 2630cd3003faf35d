// The per-thread block pool.
#include "toolbox/block.h"

#include <memory>
#include <vector>

#include "toolbox/stats.h"

namespace toolbox {

namespace {

// Enough for the directions one thread serves at once under load; beyond that, blocks are freed
// so a burst does not stay resident.
constexpr size_t kKeptPerThread = 16;

struct Pool {
  Pool() { free.reserve(kKeptPerThread); }  // so giving back never allocates
  std::vector<uint8_t*> free;
  ~Pool() {
    for (uint8_t* p : free) delete[] p;
  }
};

// Blocks lent out now, for the debug page and for tests that an idle connection holds none.
Gauge& Lent() {
  static Gauge& g = GetGauge("io.blocks");
  return g;
}

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    Release();
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}

Block Block::Borrow() {
  Lent().Add(1);
  Pool& pool = ThreadPool();
  if (!pool.free.empty()) {
    uint8_t* p = pool.free.back();
    pool.free.pop_back();
    return Block(p);
  }
  return Block(new uint8_t[kSize]);
}

void Block::Release() {
  if (!p_) return;
  Lent().Add(-1);
  Pool& pool = ThreadPool();
  if (pool.free.size() < kKeptPerThread) {
    pool.free.push_back(p_);
  } else {
    delete[] p_;
  }
  p_ = nullptr;
}

}  // namespace toolbox
