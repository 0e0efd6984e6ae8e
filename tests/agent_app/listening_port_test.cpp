/*
 * Runs a table of texts through the port lookup, where a missing, malformed or out-of-range value
 * gives the default 51879.
 */
#include <gtest/gtest.h>

#include "App/ListeningPort.h"

TEST(ListeningPortTest, AcceptsOnlyDecimalIntegersFrom1001To65534) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint16_t port;
  };
  // A leading zero does not mean octal: "02000" gives 2000, not 1024. One leading plus is accepted
  // too.
  const Case cases[] = {
      {std::nullopt, 51879}, {"1000", 51879},
      {"1001", 1001},        {"65534", 65534},
      {"65535", 51879},      {" 2000", 51879},
      {"2000 ", 51879},      {"+2000", 2000},
      {"-2000", 51879},      {"+", 51879},
      {"", 51879},           {"0x7d0", 51879},
      {"2e3", 51879},        {"02000", 2000},
      {"++2000", 51879},     {"99999999999999999999999", 51879},
      {"-0", 51879},         {"٢٠٠٠", 51879},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.value ? std::string("\"") + std::string(*testCase.value) + "\""
                                : "unset");
    EXPECT_EQ(agent::listeningPort(testCase.value), testCase.port);
  }
}
