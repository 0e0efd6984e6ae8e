/*
 * Turns a format and its typed arguments into one text line and passes it to the platform log if
 * the process-wide threshold admits its severity. KWXPCLog tests the threshold, then builds the
 * label, class name and message. KWXPCFormat leaves the scanning of the format to
 * platform::formatString, which calls back for each placeholder to have its argument rendered.
 * Arguments arrive already reduced to a string, an integer or a double, so rendering depends on
 * the stored kind as well as on the conversion letter. The threshold is the only mutable state
 * shared between calls.
 */
#include "KWXPC/KWXPCLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/Log.h"
#include "platform/StringFormat.h"
#include "platform/TypeName.h"

namespace {

// Read on every thread without a lock; atomic so that a late change is
// still a well-defined read.
std::atomic<std::int64_t> gLoggingLevel{KWXPCLogLevelError};

std::string_view labelForSeverity(std::int64_t severity) {
  switch (severity) {
    case KWXPCLogLevelError:
      return "**Error**";
    case KWXPCLogLevelWarning:
      return "*Warning*";
    case KWXPCLogLevelInfo:
      return "Info";
    case KWXPCLogLevelDebug:
      return "Debug";
    default:
      return "";
  }
}

// The conversions a format may use; the others are copied as they stand.
constexpr std::string_view kConversions = "@diusfgexXcpoSDU";

// flags is what stood between "%" and the length modifiers ("08", ".2", "-4").
std::string renderForConversion(const KWXPCLogArgument& argument, std::string_view flags,
                                char conversion) {
  // The stored kind decides whether the conversion applies. On a mismatch, such as "%d" with a
  // string, the switch is left and the argument's plain text is returned without the flags, so
  // printf never gets a value of the wrong type.
  const auto& value = argument.value();
  char buffer[128];
  // Sees conversion by reference, so a letter changed below takes effect here: flags "08", length
  // "ll" and 'x' make "%08llx", which shows 255 as "000000ff". Results over 127 characters are
  // cut.
  auto formatted = [&](const char* length, auto number) {
    std::string conversionText = "%" + std::string(flags) + length + conversion;
    std::snprintf(buffer, sizeof buffer, conversionText.c_str(), number);
    return std::string(buffer);
  };
  auto asDouble = [&]() -> std::optional<double> {
    if (auto d = std::get_if<double>(&value)) return *d;
    if (auto i = std::get_if<std::int64_t>(&value)) return double(*i);
    if (auto u = std::get_if<std::uint64_t>(&value)) return double(*u);
    return std::nullopt;
  };
  switch (conversion) {
    case 'f':
    case 'g':
    case 'e':
      if (auto d = asDouble()) return formatted("", *d);
      break;
    case 'd':
    case 'i':
    case 'D':
      conversion = 'd';
      if (auto i = std::get_if<std::int64_t>(&value))
        return formatted("ll", static_cast<long long>(*i));
      if (auto u = std::get_if<std::uint64_t>(&value)) {
        // A value above the signed range stays positive: 2^64-1 shows as 18446744073709551615, not
        // -1.
        conversion = 'u';
        return formatted("ll", static_cast<unsigned long long>(*u));
      }
      break;
    case 'u':
    case 'U':
    case 'x':
    case 'X':
    case 'o':
      if (conversion == 'U') conversion = 'u';
      if (auto i = std::get_if<std::int64_t>(&value)) {
        // Negative numbers were widened to 64 bits, so -1 under "%x" shows sixteen f's, even if it
        // began as an int.
        return formatted("ll", static_cast<unsigned long long>(*i));
      }
      if (auto u = std::get_if<std::uint64_t>(&value))
        return formatted("ll", static_cast<unsigned long long>(*u));
      break;
    case 'c':
      // Only codes 1 to 127 become a character; 200 is shown as the digits "200".
      if (auto i = std::get_if<std::int64_t>(&value); i && *i > 0 && *i < 128)
        return std::string(1, static_cast<char>(*i));
      break;
    default:
      break;
  }
  return argument.text();
}

}  // namespace

// Relaxed order is enough because the level guards no other data.
void KWXPCLogSetLoggingLevel(std::int64_t level) {
  gLoggingLevel.store(level, std::memory_order_relaxed);
}

std::int64_t KWXPCLogLoggingLevel() { return gLoggingLevel.load(std::memory_order_relaxed); }

std::string KWXPCClassName(const std::type_info& type) {
  return platform::unqualifiedTypeName(type);
}

std::string KWXPCLogArgument::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, double>) {
          // The shortest text that reads back as the same number.
          return nlohmann::json(v).dump();
        } else {
          return std::to_string(v);
        }
      },
      value_);
}

std::string KWXPCLogArgument::describeJSON(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<null>";
  // Invalid UTF-8 is replaced, since the default handler would throw from within a log call.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

KWXPCLogArgument::Value KWXPCLogArgument::bounded(Value value) {
  if (auto* text = std::get_if<std::string>(&value); text && text->size() > platform::kQuotedTextLimit) {
    *text = platform::boundedText(*text);
  }
  return value;
}

std::string KWXPCFormat(std::string_view format, std::span<const KWXPCLogArgument> arguments) {
  return platform::formatString(format, arguments.size(), kConversions,
                                [&](const platform::FormatPlaceholder& placeholder) {
                                  return renderForConversion(arguments[placeholder.argument],
                                                             placeholder.flags,
                                                             placeholder.conversion);
                                });
}

void KWXPCLog(const KWXPCLogSender& sender, std::int64_t severity, std::string_view format,
              std::span<const KWXPCLogArgument> arguments) {
  // Repeated here for direct callers. Threshold 2 admits severities 1 and 2 and drops 3.
  if (KWXPCLogLoggingLevel() < severity) return;
  std::string line = "[";
  line += labelForSeverity(severity);
  line += "] ";
  line += sender.className();
  line += ": ";
  line += KWXPCFormat(format, arguments);
  platform::log(line);
}
