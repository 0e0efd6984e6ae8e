/*
 * Fixes the behaviour of SemanticVersion as a value: lenient parsing, a weighted order, field-wise
 * equality, compatibility by major number and coding as a JSON string. Parsing and ordering are
 * driven by tables that reach the limits of signed 64-bit fields. Order and equality follow
 * different rules, so two versions can be neither less, greater nor equal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "RQFoundation/Versions/SemanticVersion.h"

namespace {

using RQFoundation::SemanticVersion;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Empty pieces between dots are skipped, major and minor are required, and a patch that is absent
// or unreadable becomes 0. "..1..2.." thus gives 1.2.0, and so does "1.2.3 ", whose last piece is
// "3 " with the space. "1.x.3" gives nothing, because x stands where the minor must be. Pieces
// after the third are ignored.
TEST(SemanticVersionTest, ParsesLeniently) {
  // A number that does not fit 64 bits counts as unreadable: 9223372036854775808 voids the version
  // as major but becomes 0 as patch.
  struct Case {
    const char* text;
    std::optional<SemanticVersion> expected;
  } cases[] = {
      {"1.2.3", SemanticVersion(1, 2, 3)},
      {"1.2", SemanticVersion(1, 2, 0)},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"1.x.3", std::nullopt},
      {"x.1.3", std::nullopt},
      {"1.2.x", SemanticVersion(1, 2, 0)},
      {"1.2.3.4", SemanticVersion(1, 2, 3)},
      {"1.2.3.junk", SemanticVersion(1, 2, 3)},
      {"1..2", SemanticVersion(1, 2, 0)},
      {"..1..2..", SemanticVersion(1, 2, 0)},
      {" 1.2.3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3 ", SemanticVersion(1, 2, 0)},
      {"+1.2.3", SemanticVersion(1, 2, 3)},
      {"-1.2.3", SemanticVersion(-1, 2, 3)},
      {"1.-2.+3", SemanticVersion(1, -2, 3)},
      {"+.1.2", std::nullopt},
      {"-.1.2", std::nullopt},
      {"+-1.2", std::nullopt},
      {"1.2.-", SemanticVersion(1, 2, 0)},
      {"0x1.2", std::nullopt},
      {"007.08.09", SemanticVersion(7, 8, 9)},
      {"9223372036854775807.-9223372036854775808.9223372036854775807",
       SemanticVersion(kMax, kMin, kMax)},
      {"9223372036854775808.1", std::nullopt},
      {"1.-9223372036854775809", std::nullopt},
      {"1.2.9223372036854775808", SemanticVersion(1, 2, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SemanticVersion::fromString(c.text), c.expected) << '"' << c.text << '"';
  }
}

// The rows fit a weight of 1000 * major + 100 * minor + patch. So 1.0.150 weighs 1150 and comes
// after 1.1.0 with 1100, and -1.2.3 weighs -797, below 0.0.0.
TEST(SemanticVersionTest, OrdersByWeightAndComparesFieldWise) {
  struct Case {
    SemanticVersion a, b;
    bool less, greater, equal;
  } cases[] = {
      {{1, 9, 9}, {1, 10, 0}, true, false, false},    // 1909 < 2000
      {{1, 10, 0}, {2, 0, 0}, false, false, false},   // both 2000, not equal
      {{1, 0, 100}, {1, 1, 0}, false, false, false},  // both 1100
      {{1, 0, 150}, {1, 1, 0}, false, true, false},
      {{1, 4, 0}, {1, 4, 0}, false, false, true},
      {{-1, 2, 3}, {0, 0, 0}, true, false, false},
      // Weights beyond 64 bits still order exactly.
      {{kMax, 0, 0}, {0, 0, 0}, false, true, false},
      {{kMax, kMax, kMax}, {kMax, kMax, kMax - 1}, false, true, false},
      {{kMin, 0, 0}, {kMin, 0, 1}, true, false, false},
      {{kMin, kMin, kMin}, {kMax, kMax, kMax}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.stringValue() + " vs " + c.b.stringValue());
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.a > c.b, c.greater);
    EXPECT_EQ(c.b < c.a, c.greater);
    // For 1.10.0 and 2.0.0, which weigh the same, <= and >= both hold while == does not. Building
    // <= from "less or equal" by way of == would break those rows.
    EXPECT_EQ(c.a <= c.b, !c.greater);
    EXPECT_EQ(c.a >= c.b, !c.less);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(SemanticVersionTest, CompatibilityIsSameMajor) {
  // The relation holds in both directions: 2.0.0 and 2.7.1 accept each other, whichever is newer.
  EXPECT_TRUE(SemanticVersion(2, 0, 0).isBackwardsCompatible({2, 7, 1}));
  EXPECT_TRUE(SemanticVersion(2, 7, 1).isBackwardsCompatible({2, 0, 0}));
  EXPECT_FALSE(SemanticVersion(2, 0, 0).isBackwardsCompatible({1, 9, 0}));
}

// Within a template, the requires expression turns an ill-formed get<T>() into false instead of a
// compile error. The std::string assertion shows that it can be true, which gives the false result
// for SemanticVersion below its meaning.
template <typename T>
constexpr bool kReadableFromJSON = requires(const nlohmann::json& json) { json.get<T>(); };
static_assert(kReadableFromJSON<std::string>);

TEST(SemanticVersionTest, TextFormAndJSONCoding) {
  EXPECT_EQ(SemanticVersion(1, 4, 0).stringValue(), "1.4.0");
  EXPECT_EQ(SemanticVersion(-1, 0, -2).description(), "-1.0.-2");
  EXPECT_EQ(SemanticVersion(1, 4, 0).encode(), nlohmann::json("1.4.0"));
  EXPECT_EQ(nlohmann::json(SemanticVersion(3, 2, 1)).dump(), "\"3.2.1\"");

  // decode() has two outcomes for bad input: a string that is no version becomes 0.0.0, while JSON
  // that is not a string is an error.
  EXPECT_EQ(SemanticVersion::decode("2.5"), SemanticVersion(2, 5, 0));
  EXPECT_EQ(SemanticVersion::decode("abc"), SemanticVersion(0, 0, 0));
  for (const auto& notString : {nlohmann::json(140), nlohmann::json(nullptr),
                                nlohmann::json::array({"1.2.3"})}) {
    auto decoded = SemanticVersion::decode(notString);
    ASSERT_FALSE(decoded) << notString.dump();
    EXPECT_EQ(decoded.error().domain(), platform::NSCocoaErrorDomain);
    EXPECT_EQ(decoded.error().code(), 4864);
  }
  EXPECT_EQ(nlohmann::json(SemanticVersion(7, 1, 2)), nlohmann::json("7.1.2"));
  // Reading goes through decode(), which answers a failure as a value; no
  // conversion exists that could throw instead.
  static_assert(!kReadableFromJSON<SemanticVersion>);
}

}  // namespace
