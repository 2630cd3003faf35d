// Time-seeded random numbers.
#include "toolbox/random.h"

#include <chrono>
#include <random>

namespace toolbox {

namespace {

// Every call builds a new generator from the wall clock, so calls in the same nanosecond return
// equal values.
std::mt19937_64 Fresh() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::mt19937_64(static_cast<uint64_t>(ns));
}

}  // namespace

int64_t RandomNumber() { return static_cast<int64_t>(Fresh()() >> 1); }

// d draws from 0 to max-min-1 inclusive: with min=10 and max=13 the result is 10, 11 or 12.
int64_t Random(int64_t min, int64_t max) {
  auto g = Fresh();
  std::uniform_int_distribution<int64_t> d(0, max - min - 1);
  return min + d(g);
}

}  // namespace toolbox
