#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the fuzzer with a message when an invariant does not hold.
inline void fuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}
