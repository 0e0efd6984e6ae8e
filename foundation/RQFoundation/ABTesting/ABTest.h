// ABTest: picks one of several named variants of a behaviour at random, by
// weight, runs it and remembers the choice in the caller's preferences, so
// that later runs pick the same variant. Weights are absolute probabilities
// on [0, 1], not shares: what they leave over goes to the default version.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "RQFoundation/ABTesting/ABTestPreferences.h"

namespace RQFoundation {

// A source of unsigned 64-bit values: anything with next() (MyRandomSource),
// or a standard generator covering the full 64-bit range (std::mt19937_64).
template <class G>
concept RandomNumberGenerator =
    requires(G& generator) {
      { generator.next() } -> std::convertible_to<std::uint64_t>;
    } || (std::uniform_random_bit_generator<G> && G::min() == 0 &&
          G::max() == std::numeric_limits<std::uint64_t>::max());

namespace detail {

template <RandomNumberGenerator G>
std::uint64_t nextValue(G& generator) {
  if constexpr (requires { generator.next(); }) {
    return static_cast<std::uint64_t>(generator.next());
  } else {
    return static_cast<std::uint64_t>(generator());
  }
}

// Uniform on the closed interval [0, 1] in steps of 2^-53: values below
// 2^53 - 2047 are rejected so that the remainder modulo 2^53 + 1 is unbiased.
// A generator stuck below the bound (MyRandomSource seeded with 0) would
// never be accepted; after 64 rejections, which a working generator shows
// with probability 2^-704, its last value is used as it is.
template <RandomNumberGenerator G>
double uniformClosedUnit(G& generator) {
  constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
  constexpr std::uint64_t kLowest = kTwo53 - 2047;
  std::uint64_t value = nextValue(generator);
  for (int rejected = 0; value < kLowest && rejected < 64; ++rejected) {
    value = nextValue(generator);
  }
  const std::uint64_t remainder = value % (kTwo53 + 1);
  if (remainder == kTwo53) return 1.0;
  return static_cast<double>(remainder) * 0x1p-53;
}

}  // namespace detail

class ABTest {
 public:
  struct Version {
    Version(std::string name, std::function<void()> closure)
        : name(std::move(name)), closure(std::move(closure)) {}
    // Versions are the same when their names are; closures are not compared.
    bool operator==(const Version& other) const { return name == other.name; }

    std::string name;
    std::function<void()> closure;
  };

  struct WeightedVersion {
    bool operator==(const WeightedVersion& other) const {
      return version.name == other.version.name && weight == other.weight;
    }

    Version version;
    double weight;
  };

  ABTest(std::string name, Version defaultVersion,
         std::shared_ptr<ABTestPreferences> preferences = nullptr);

  const std::string& name() const { return name_; }
  const Version& defaultVersion() const { return defaultVersion_; }
  const std::shared_ptr<ABTestPreferences>& preferences() const { return preferences_; }
  const std::vector<WeightedVersion>& weightedVersions() const { return weightedVersions_; }

  // "abtest.<name>.version"
  std::string preferencesKey() const;

  // Neither the weight nor the uniqueness of the name is checked.
  void add(Version version, double weight);

  // Runs the remembered version, or draws one and remembers it. run() draws
  // from the system's random source.
  void run() const;
  template <RandomNumberGenerator G>
  void run(G& generator) const {
    if (const Version* stored = storedVersion()) {
      invoke(*stored);
      return;
    }
    const Version& chosen = versionFor(detail::uniformClosedUnit(generator));
    if (preferences_) preferences_->storeVersionName(chosen.name, preferencesKey());
    invoke(chosen);
  }

 private:
  const Version* storedVersion() const;
  const Version& versionFor(double x) const;
  static void invoke(const Version& version);

  std::string name_;
  Version defaultVersion_;
  std::shared_ptr<ABTestPreferences> preferences_;
  std::vector<WeightedVersion> weightedVersions_;
};

}  // namespace RQFoundation
