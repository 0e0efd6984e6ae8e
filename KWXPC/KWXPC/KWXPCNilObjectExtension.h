// Building JSON objects from optional fields: an absent value leaves no entry
// (never a JSON null).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace NilObjectExtension {

template <class T>
void setObjectIfNotNil(nlohmann::json& dictionary, const std::optional<T>& object,
                       std::string_view key) {
  if (object) dictionary[std::string(key)] = *object;
}

}  // namespace NilObjectExtension
