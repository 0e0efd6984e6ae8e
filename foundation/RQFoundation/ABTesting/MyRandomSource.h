// MyRandomSource: a deterministic 64-bit multiplicative generator (state times
// 16807, wrapping), so that A/B choices, shuffles and random texts can be
// reproduced from a seed. Not thread-safe: users of a shared source serialise.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace RQFoundation {

class MyRandomSource {
 public:
  using result_type = std::uint64_t;

  explicit MyRandomSource(std::uint64_t seed) : seed_(seed) {}

  // A state of 0 stays 0.
  std::uint64_t next();

  // The standard generator interface, so that the source also drives the
  // standard library's random algorithms.
  static constexpr std::uint64_t min() { return 0; }
  static constexpr std::uint64_t max() { return std::numeric_limits<std::uint64_t>::max(); }
  std::uint64_t operator()() { return next(); }

 private:
  std::uint64_t seed_;
};

namespace detail {

// |value| of the bits read as a signed 64-bit number; the signed minimum
// gives 2^63 instead of overflowing.
constexpr std::uint64_t signedMagnitude(std::uint64_t bits) {
  return static_cast<std::int64_t>(bits) < 0 ? std::uint64_t{0} - bits : bits;
}

}  // namespace detail

// Fisher-Yates from the last position down; arrays of fewer than two elements
// draw nothing.
template <class T>
void shuffle(std::vector<T>& array, MyRandomSource& source) {
  for (std::size_t i = array.size(); i-- > 1;) {
    const auto j = static_cast<std::size_t>(detail::signedMagnitude(source.next()) % (i + 1));
    if (j != i) std::swap(array[i], array[j]);
  }
}

// `length` letters from "abcde"; a negative length stops the process.
std::string randomString(std::int64_t length, MyRandomSource& randomSource);

}  // namespace RQFoundation
