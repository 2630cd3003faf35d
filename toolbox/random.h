// Non-cryptographic random numbers, for pauses and jitter; never for secrets.
#pragma once

#include <cstdint>

namespace toolbox {

// A non-negative 63-bit number from a generator seeded with the current time in nanoseconds.
int64_t RandomNumber();
// A number in [min, max); the caller passes max > min.
int64_t Random(int64_t min, int64_t max);

}  // namespace toolbox
