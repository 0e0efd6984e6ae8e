/*
 * Runs a remembered version or draws a new one: run() feeds system randomness to the header's
 * template, which tries storedVersion(), otherwise stores the name versionFor() picks, and ends in
 * invoke().
 */
#include "RQFoundation/ABTesting/ABTest.h"

namespace RQFoundation {

namespace {

// The system's random source, 64 bits at a time.
class SystemRandomSource {
 public:
  std::uint64_t next() {
    const std::uint64_t high = device_();
    return (high << 32) ^ device_();
  }

 private:
  std::random_device device_;
};

}  // namespace

ABTest::ABTest(std::string name, Version defaultVersion,
               std::shared_ptr<ABTestPreferences> preferences)
    : name_(std::move(name)),
      defaultVersion_(std::move(defaultVersion)),
      preferences_(std::move(preferences)) {}

std::string ABTest::preferencesKey() const { return "abtest." + name_ + ".version"; }

void ABTest::add(Version version, double weight) {
  weightedVersions_.push_back({std::move(version), weight});
}

void ABTest::run() const {
  SystemRandomSource source;
  run(source);
}

// A stored name that matches no current version gives null, so run() draws again and overwrites
// it.
const ABTest::Version* ABTest::storedVersion() const {
  if (!preferences_) return nullptr;
  const auto stored = preferences_->storedVersionName(preferencesKey());
  if (!stored) return nullptr;
  for (const auto& weighted : weightedVersions_) {
    if (weighted.version.name == *stored) return &weighted.version;
  }
  if (defaultVersion_.name == *stored) return &defaultVersion_;
  return nullptr;
}

// With weights 0.2 and 0.3 the running sums are 0.2 and 0.5, so x = 0.4 takes the second version
// and 0.6 the default; x = 0 takes the first even at weight 0.
const ABTest::Version& ABTest::versionFor(double x) const {
  double sum = 0;
  for (const auto& weighted : weightedVersions_) {
    sum += weighted.weight;
    if (sum >= x) return weighted.version;
  }
  return defaultVersion_;
}

void ABTest::invoke(const Version& version) {
  // A copy: the closure may change the test that holds it.
  if (const std::function<void()> closure = version.closure) closure();
}

}  // namespace RQFoundation
