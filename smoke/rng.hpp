// The fuzzer's one seeded generator: a Mersenne Twister with the few draws the
// harness makes, written here (not the standard library's distributions,
// whose results differ between library versions) so that one seed gives one
// sequence of choices everywhere.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "common/errors.hpp"

namespace pelorix::smoke {

class Rng {
 public:
  explicit Rng(int64_t seed) : gen_(seeded(seed)) {}

  // A real number in [0, 1) with 53 random bits.
  double random() {
    ++draws_;
    const uint64_t a = gen_() >> 5;
    const uint64_t b = gen_() >> 6;
    return (double(a) * 67108864.0 + double(b)) * (1.0 / 9007199254740992.0);
  }
  // A whole number from `start` to `stop` - 1 with equal chances.
  int64_t randrange(int64_t start, int64_t stop) {
    if (stop <= start) throw ValueError("empty range for randrange()");
    ++draws_;
    return start + int64_t(below(uint64_t(stop) - uint64_t(start)));
  }
  // A whole number from `a` to `b`, both included.
  int64_t randint(int64_t a, int64_t b) { return randrange(a, b + 1); }
  // One element with equal chances; IndexError for an empty sequence.
  template <class T>
  const T& choice(const std::vector<T>& seq) {
    if (seq.empty()) throw IndexError("Cannot choose from an empty sequence");
    ++draws_;
    return seq[size_t(below(seq.size()))];
  }

  // How many draws were made: every call above counts one.
  uint64_t draws() const { return draws_; }

 private:
  static std::mt19937 seeded(int64_t seed) {
    // Seeds of 32 bits seed the generator directly; wider ones (and negative
    // ones) through both halves, so that no two seeds share a sequence.
    if (seed >= 0 && seed <= int64_t(UINT32_MAX)) return std::mt19937(uint32_t(seed));
    std::seed_seq seq{uint32_t(uint64_t(seed)), uint32_t(uint64_t(seed) >> 32), uint32_t(seed < 0)};
    return std::mt19937(seq);
  }
  // Uniform in [0, n) by rejection over the fewest bits that hold n - 1.
  uint64_t below(uint64_t n) {
    int bits = 0;
    for (uint64_t v = n - 1; v; v >>= 1) ++bits;
    for (;;) {
      uint64_t r = gen_();
      if (bits > 32) r = r << 32 | gen_();
      if (bits < 64) r &= (uint64_t(1) << bits) - 1;
      if (r < n) return r;
    }
  }

  std::mt19937 gen_;
  uint64_t draws_ = 0;
};

}  // namespace pelorix::smoke
