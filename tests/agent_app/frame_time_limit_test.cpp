#include <gtest/gtest.h>

#include "App/FrameTimeLimit.h"

// The numbers themselves are read as "Port" values are; what differs is the
// range.
TEST(FrameTimeLimitTest, AcceptsWholeSecondsFrom1To86400) {
  struct Case {
    std::string_view value;
    std::optional<std::chrono::seconds> limit;
  };
  const Case cases[] = {
      {"0", std::nullopt},
      {"1", std::chrono::seconds(1)},
      {"+30", std::chrono::seconds(30)},
      {"86400", std::chrono::seconds(86400)},
      {"86401", std::nullopt},
      {"-5", std::nullopt},
      {"2.5", std::nullopt},
      {"5s", std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string("\"") + std::string(testCase.value) + "\"");
    EXPECT_EQ(agent::acceptedFrameTimeLimit(testCase.value), testCase.limit);
  }
}
