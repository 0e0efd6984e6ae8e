#include "RQFoundation/ABTesting/MyRandomSource.h"

#include <cstdio>
#include <cstdlib>

namespace RQFoundation {

std::uint64_t MyRandomSource::next() {
  seed_ *= 16807;  // unsigned: wraps modulo 2^64
  return seed_;
}

std::string randomString(std::int64_t length, MyRandomSource& randomSource) {
  if (length < 0) {
    std::fputs("randomString: precondition failed: negative length\n", stderr);
    std::abort();
  }
  static constexpr char kAlphabet[] = "abcde";
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    text += kAlphabet[detail::signedMagnitude(randomSource.next()) % 5];
  }
  return text;
}

}  // namespace RQFoundation
