#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "RQFoundation/ABTesting/ABTest.h"
#include "RQFoundation/ABTesting/MyRandomSource.h"

namespace {

using namespace RQFoundation;

constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

// Hands out prepared values and counts the draws.
struct ScriptedGenerator {
  std::deque<std::uint64_t> values;
  int draws = 0;
  std::uint64_t next() {
    ++draws;
    if (values.empty()) {
      ADD_FAILURE() << "drew more values than prepared";
      return kTwo53;
    }
    const auto value = values.front();
    values.pop_front();
    return value;
  }
};

// An accepted value whose draw is x (a multiple of 2^-53 in [0, 1]).
std::uint64_t valueFor(double x) { return kTwo53 + 1 + static_cast<std::uint64_t>(x * 0x1p53); }

// Counts writes, so that a run can be shown to leave the store alone.
class CountingPreferences final : public ABTestPreferences {
 public:
  std::optional<std::string> storedVersionName(const std::string& key) override {
    return store.storedVersionName(key);
  }
  void storeVersionName(const std::string& name, const std::string& key) override {
    ++writes;
    store.storeVersionName(name, key);
  }
  InMemoryABTestPreferences store;
  int writes = 0;
};

TEST(MyRandomSource, MultipliesBy16807Wrapping) {
  MyRandomSource one(1);
  EXPECT_EQ(one.next(), 16807u);
  EXPECT_EQ(one.next(), 282475249u);
  EXPECT_EQ(one.next(), 4747561509943u);

  MyRandomSource zero(0);
  EXPECT_EQ(zero.next(), 0u);
  EXPECT_EQ(zero.next(), 0u);
  MyRandomSource top(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(top.next(), 0u - std::uint64_t{16807});
  MyRandomSource signBit(std::uint64_t{1} << 63);
  EXPECT_EQ(signBit.next(), std::uint64_t{1} << 63);
}

TEST(MyRandomSource, RandomStringReadsValuesAsSigned) {
  struct Case {
    std::uint64_t seed;
    std::int64_t length;
    const char* text;
  };
  const Case cases[] = {
      {1, 3, "ced"},
      {1, 0, ""},
      {std::numeric_limits<std::uint64_t>::max(), 1, "c"},  // -16807
      {std::uint64_t{1} << 63, 2, "dd"},                     // the signed minimum: 2^63 mod 5
  };
  for (const auto& c : cases) {
    MyRandomSource source(c.seed);
    EXPECT_EQ(randomString(c.length, source), c.text) << c.seed;
  }
  MyRandomSource source(1);
  randomString(0, source);
  EXPECT_EQ(source.next(), 16807u);  // nothing drawn
}

TEST(MyRandomSource, ShuffleSwapsFromTheBack) {
  MyRandomSource source(1);
  std::vector<int> values{0, 1, 2, 3};
  shuffle(values, source);
  EXPECT_EQ(values, (std::vector<int>{0, 2, 1, 3}));

  MyRandomSource minimum(std::uint64_t{1} << 63);
  std::vector<char> letters{'a', 'b', 'c'};
  shuffle(letters, minimum);
  EXPECT_EQ(letters, (std::vector<char>{'b', 'a', 'c'}));

  for (std::vector<int> small : {std::vector<int>{}, std::vector<int>{7}}) {
    MyRandomSource untouched(1);
    const auto before = small;
    shuffle(small, untouched);
    EXPECT_EQ(small, before);
    EXPECT_EQ(untouched.next(), 16807u);
  }
}

TEST(ABTestDraw, CoversTheClosedUnitInterval) {
  struct Case {
    std::vector<std::uint64_t> values;
    double x;
    int draws;
  };
  const Case cases[] = {
      {{kTwo53}, 1.0, 1},
      {{kTwo53 + 1}, 0.0, 1},
      {{kTwo53 + 3}, 2 * 0x1p-53, 1},
      {{kTwo53 - 2047}, 1.0 - 2047 * 0x1p-53, 1},  // the lowest accepted value
      {{5, kTwo53 - 2048, kTwo53 + 1}, 0.0, 3},     // smaller values are rejected
      {{std::numeric_limits<std::uint64_t>::max()}, 1.0 - 2048 * 0x1p-53, 1},
  };
  for (const auto& c : cases) {
    ScriptedGenerator generator{{c.values.begin(), c.values.end()}};
    EXPECT_EQ(detail::uniformClosedUnit(generator), c.x);
    EXPECT_EQ(generator.draws, c.draws);
  }
  // A generator that never leaves 0 still gives an answer.
  MyRandomSource stuck(0);
  EXPECT_EQ(detail::uniformClosedUnit(stuck), 0.0);
}

class ABTestRun : public ::testing::Test {
 protected:
  ABTest::Version version(const std::string& name) {
    return ABTest::Version(name, [this, name] { ran.push_back(name); });
  }
  std::shared_ptr<CountingPreferences> preferences = std::make_shared<CountingPreferences>();
  std::vector<std::string> ran;
};

TEST_F(ABTestRun, WithoutVariantsRunsAndStoresTheDefault) {
  ABTest test("onboarding", version("default"), preferences);
  EXPECT_EQ(test.preferencesKey(), "abtest.onboarding.version");
  MyRandomSource source(1);
  test.run(source);
  test.run(source);
  test.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"default", "default", "default"}));
  EXPECT_EQ(preferences->store.values(),
            (std::map<std::string, std::string>{{"abtest.onboarding.version", "default"}}));
  EXPECT_EQ(preferences->writes, 1);  // later runs found the stored choice

  ABTest forgetful("onboarding", version("default"));
  forgetful.run(source);
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(ABTestRun, StoredChoiceRunsWithoutDrawingOrWriting) {
  for (const char* stored : {"B", "default"}) {
    preferences->store.storeVersionName(stored, "abtest.t.version");
    ABTest test("t", version("default"), preferences);
    test.add(version("A"), 0.5);
    test.add(version("B"), 0.5);
    ScriptedGenerator generator;
    test.run(generator);
    EXPECT_EQ(generator.draws, 0);
    EXPECT_EQ(ran.back(), stored);
  }
  EXPECT_EQ(preferences->writes, 0);
}

TEST_F(ABTestRun, UnknownStoredNameIsReplacedByADrawnChoice) {
  preferences->store.storeVersionName("retired", "abtest.t.version");
  ABTest test("t", version("default"), preferences);
  test.add(version("A"), 1.0);
  ScriptedGenerator generator{{valueFor(0.25)}};
  test.run(generator);
  EXPECT_EQ(ran, std::vector<std::string>{"A"});
  EXPECT_EQ(preferences->store.storedVersionName("abtest.t.version"), "A");
}

TEST_F(ABTestRun, WeightsAreAbsoluteProbabilities) {
  struct Case {
    std::vector<double> weights;  // of versions "0", "1", ...
    double x;
    const char* chosen;
  };
  const Case cases[] = {
      {{1.0}, 1.0, "0"},
      {{1.0}, 0.0, "0"},
      {{0.0}, 0.0, "0"},
      {{0.0}, 0x1p-53, "default"},
      {{0.3, 0.3}, 0.25, "0"},
      {{0.25, 0.25}, 0.5, "1"},  // a running sum equal to x chooses
      {{0.25, 0.25}, 0.75, "default"},
      {{1.0, 0.5}, 1.0, "0"},  // versions behind a full weight are never drawn
  };
  for (const auto& c : cases) {
    ABTest test("t", version("default"));
    for (std::size_t i = 0; i < c.weights.size(); ++i) test.add(version(std::to_string(i)), c.weights[i]);
    ScriptedGenerator generator{{valueFor(c.x)}};
    test.run(generator);
    EXPECT_EQ(ran.back(), c.chosen) << "x=" << c.x;
  }
}

}  // namespace
