#include "platform/Json.h"

#include <algorithm>

#include "platform/Log.h"

namespace platform {
namespace {

constexpr std::int64_t kPropertyListReadCorruptError = 3840;
constexpr const char* kCorruptText =
    "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

struct TooDeep {
  std::size_t depth;
};

Error corrupt(std::string detail) {
  // The parser's message quotes what it last read, which can be all of a
  // peer's text: it is cut.
  detail = boundedText(detail);
  return Error(NSCocoaErrorDomain, kPropertyListReadCorruptError,
               {{NSLocalizedDescriptionKey, std::string(kCorruptText) + " " + detail},
                {"NSDebugDescription", detail}});
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string withoutExceptionTag(const char* what) {
  std::string text = what;
  if (!text.empty() && text.front() == '[') {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// What a scan of text finds, brackets and commas inside strings aside.
struct Shape {
  // The deepest nesting of arrays and objects. For any prefix the parser
  // accepts, this is at least the depth the parser reaches there; text that
  // is not JSON may count higher.
  std::size_t deepest = 0;
  // At least the number of values the parser would make: every value but
  // the first follows a comma or opens its container's contents.
  std::size_t values = 1;
};

Shape shapeOf(std::string_view text) {
  Shape shape;
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      shape.deepest = std::max(shape.deepest, ++depth);
      ++shape.values;
    } else if (c == ',') {
      ++shape.values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return shape;
}

}  // namespace

std::expected<nlohmann::json, Error> parseJSON(std::string_view text, std::size_t maximumDepth,
                                               std::size_t maximumValues) {
  const Shape shape = shapeOf(text);
  if (shape.values > maximumValues) {
    return std::unexpected(corrupt("Too many values (more than " + std::to_string(maximumValues) +
                                   ")."));
  }
  if (shape.deepest <= maximumDepth) {
    // Nothing can reach the limit: the plain parser, which is much faster
    // than one that reports every value to a callback.
    try {
      return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(corrupt(withoutExceptionTag(error.what())));
    }
  }
  // The callback sees each container as it opens, before its contents are
  // read, so a too-deep document is refused without building it.
  std::size_t depth = 0;
  auto limit = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (++depth > maximumDepth) throw TooDeep{depth};
    } else if (event == Event::object_end || event == Event::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return std::unexpected(corrupt("Too many nested arrays or dictionaries (more than " +
                                   std::to_string(maximumDepth) + " levels)."));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(corrupt(withoutExceptionTag(error.what())));
  }
}

std::string writeJSON(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform
