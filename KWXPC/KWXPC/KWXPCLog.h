// The messaging framework's log: four severities and one process-wide
// threshold. Lines go to the system log as "[Label] ClassName: message".
//
// A format's placeholders ("%@", "%d", "%lu", "%s", "%f", ...) are replaced
// by the arguments in order, each text cut to 256 bytes; an argument is only ever text in the result,
// never read as a format itself, so "%" inside an argument is written as it
// stands. Any thread may log; the level is meant to be set once, early.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

enum KWXPCLogLevel : std::int64_t {
  KWXPCLogLevelNone = 0,
  KWXPCLogLevelError = 1,
  KWXPCLogLevelWarning = 2,
  KWXPCLogLevelInfo = 3,
  KWXPCLogLevelDebug = 4,
};

// Any value is accepted: 0 or less silences the log, 4 or more admits all.
void KWXPCLogSetLoggingLevel(std::int64_t level);
// The current threshold (initially KWXPCLogLevelError).
std::int64_t KWXPCLogLoggingLevel();

// The demangled name of a type without its namespaces ("agent::Foo" → "Foo").
std::string KWXPCClassName(const std::type_info& type);

// The object on whose behalf a line is written, reduced to its class name:
// the most derived class of a polymorphic object, or what the object's own
// className() answers when it has one.
class KWXPCLogSender {
 public:
  KWXPCLogSender(std::nullptr_t) {}
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>) KWXPCLogSender(const T* object)
      : className_(object ? nameOf(*object) : std::string()) {}
  template <class T>
  KWXPCLogSender(const std::shared_ptr<T>& object) : KWXPCLogSender(object.get()) {}

  // A sender that is not an object (a free function, a program's own code).
  static KWXPCLogSender named(std::string className) {
    KWXPCLogSender sender(nullptr);
    sender.className_ = std::move(className);
    return sender;
  }

  const std::string& className() const { return className_; }

 private:
  template <class T>
  static std::string nameOf(const T& object) {
    if constexpr (requires {
                    { object.className() } -> std::convertible_to<std::string_view>;
                  }) {
      return std::string(std::string_view(object.className()));
    } else {
      // typeid of a polymorphic object names its dynamic type.
      return KWXPCClassName(typeid(object));
    }
  }

  std::string className_;
};

// One argument of a log format, rendered when it is made. Numbers keep their
// value so that "%f" and friends can show them as such.
class KWXPCLogArgument {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double>;

  // Text is cut to platform::kQuotedTextLimit bytes: what a peer sent
  // (an operation's name, a payload, a description quoting either) is
  // quoted bounded, in log lines and in the error texts formatted here.
  template <class T>
  KWXPCLogArgument(const T& value) : value_(bounded(render(value))) {}

  const Value& value() const { return value_; }
  // The text that "%@" shows.
  std::string text() const;

 private:
  template <class T>
  static Value render(const T& value);
  static std::string describeJSON(const nlohmann::json& value);
  static Value bounded(Value value);

  Value value_;
};

// Replaces the placeholders of format by the arguments (platform::formatString
// with printf's conversions and "%@"). "%%" is a "%"; a placeholder without
// an argument is kept as it stands; unknown "%" sequences are copied unchanged.
std::string KWXPCFormat(std::string_view format, std::span<const KWXPCLogArgument> arguments);

// Writes one line when the current level is at least severity.
void KWXPCLog(const KWXPCLogSender& sender, std::int64_t severity, std::string_view format,
              std::span<const KWXPCLogArgument> arguments);

namespace kwxpc_log_detail {

template <class Sender, class... Args>
void logVariadic(std::int64_t severity, const Sender& sender, std::string_view format,
                 const Args&... args) {
  // Filtered lines cost one load: nothing is rendered before this test.
  if (KWXPCLogLoggingLevel() < severity) return;
  if constexpr (sizeof...(Args) == 0) {
    KWXPCLog(KWXPCLogSender(sender), severity, format, {});
  } else {
    const KWXPCLogArgument arguments[] = {KWXPCLogArgument(args)...};
    KWXPCLog(KWXPCLogSender(sender), severity, format, arguments);
  }
}

}  // namespace kwxpc_log_detail

template <class Sender, class... Args>
void KWXPCLogError(const Sender& sender, std::string_view format, const Args&... args) {
  kwxpc_log_detail::logVariadic(KWXPCLogLevelError, sender, format, args...);
}
template <class Sender, class... Args>
void KWXPCLogWarning(const Sender& sender, std::string_view format, const Args&... args) {
  kwxpc_log_detail::logVariadic(KWXPCLogLevelWarning, sender, format, args...);
}
template <class Sender, class... Args>
void KWXPCLogInfo(const Sender& sender, std::string_view format, const Args&... args) {
  kwxpc_log_detail::logVariadic(KWXPCLogLevelInfo, sender, format, args...);
}
template <class Sender, class... Args>
void KWXPCLogDebug(const Sender& sender, std::string_view format, const Args&... args) {
  kwxpc_log_detail::logVariadic(KWXPCLogLevelDebug, sender, format, args...);
}

// ---- argument rendering -------------------------------------------------

template <class T>
KWXPCLogArgument::Value KWXPCLogArgument::render(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return std::string("(null)");
  } else if constexpr (std::is_same_v<U, KWXPCLogArgument>) {
    return value.value_;
  } else if constexpr (std::is_same_v<U, bool>) {
    return std::int64_t(value ? 1 : 0);
  } else if constexpr (std::is_enum_v<U>) {
    return render(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return std::int64_t(value);
  } else if constexpr (std::is_integral_v<U>) {
    return std::uint64_t(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return double(value);
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    // A character buffer up to its terminator (or its end, without one).
    std::size_t length = 0;
    while (length < std::extent_v<U> && value[length] != '\0') ++length;
    return std::string(value, length);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view> &&
                       !std::is_pointer_v<std::decay_t<U>>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> ||
                       std::is_same_v<std::decay_t<U>, char*>) {
    return value ? std::string(value) : std::string("(null)");
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return describeJSON(value);
  } else if constexpr (std::is_same_v<U, platform::Error>) {
    return value.description();
  } else if constexpr (requires { value.description(); }) {
    return std::string(value.description());
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       } &&
                       !std::is_pointer_v<U>) {
    // std::optional
    return value.has_value() ? render(*value) : Value(std::string("(null)"));
  } else if constexpr (std::is_pointer_v<U> || requires {
                         value.get();
                         *value;
                         value == nullptr;
                       }) {
    // raw and smart pointers show what they point to
    if (value == nullptr) return std::string("(null)");
    return render(*value);
  } else if constexpr (std::ranges::range<U>) {
    std::string text = "(";
    bool first = true;
    for (const auto& element : value) {
      if (!first) text += ", ";
      first = false;
      text += KWXPCLogArgument(element).text();
    }
    text += ")";
    return text;
  } else if constexpr (requires { value.what(); }) {
    return std::string(value.what());
  } else {
    static_assert(sizeof(U) == 0, "this type cannot be written in a log line");
  }
}
