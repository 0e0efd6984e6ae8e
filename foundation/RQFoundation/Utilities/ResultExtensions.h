// Accessors on results (std::expected): the failure or the success value as
// an optional.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>

namespace RQFoundation {

template <typename T, typename E>
std::optional<E> error(const std::expected<T, E>& result) {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

template <typename T, typename E>
  requires(!std::is_void_v<T>)
std::optional<T> success(const std::expected<T, E>& result) {
  if (!result.has_value()) return std::nullopt;
  return *result;
}

}  // namespace RQFoundation
