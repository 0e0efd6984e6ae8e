// Format strings: placeholders in order and by position, the conversions a
// caller accepts, and what is left as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/StringFormat.h"

namespace {

// Shows each placeholder as [argument:flags:conversion].
std::string described(const std::string& format, std::size_t count,
                      const std::string& conversions = "@d") {
  return platform::formatString(
      format, count, conversions, [](const platform::FormatPlaceholder& placeholder) {
        return "[" + std::to_string(placeholder.argument) + ":" + std::string(placeholder.flags) +
               ":" + placeholder.conversion + "]";
      });
}

TEST(FormatString, PlaceholdersInOrderAndByPosition) {
  struct Case {
    const char* format;
    std::size_t count;
    const char* expected;
  };
  const Case cases[] = {
      {"%@ and %@", 2, "[0::@] and [1::@]"},
      {"%2$@ before %1$@", 2, "[1::@] before [0::@]"},
      {"%-04ld|%.2d", 2, "[0:-04:d]|[1:.2:d]"},
      {"100%% and %@", 1, "100% and [0::@]"},
      // Without an argument, a placeholder stays; so does a position past the end.
      {"%@ %@ %3$@", 1, "[0::@] %@ %3$@"},
      // Conversions the caller did not accept, and a lone "%", are copied.
      {"%f %k %", 1, "%f %k %"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(described(c.format, c.count), c.expected);
  }
}

TEST(FormatString, WhatIsInsertedIsNotReadAgain) {
  const std::vector<std::string> arguments = {"50% %@", "%%"};
  auto text = platform::formatString("%@ / %@", arguments.size(), "@",
                                     [&](const platform::FormatPlaceholder& placeholder) {
                                       return arguments[placeholder.argument];
                                     });
  EXPECT_EQ(text, "50% %@ / %%");
}

}  // namespace
