// Searching and removing in arrays.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <type_traits>
#include <vector>

namespace RQFoundation {

template <typename T>
struct IsExpectedBool : std::false_type {};
template <typename E>
struct IsExpectedBool<std::expected<bool, E>> : std::true_type {};

// The first element, from the front, for which predicate is true. A
// predicate answering std::expected<bool, E> may fail: the search ends there
// and the failure is the answer.
template <typename T, typename Predicate>
auto find(const std::vector<T>& array, Predicate&& predicate) {
  using Answer = std::invoke_result_t<Predicate&, const T&>;
  if constexpr (IsExpectedBool<Answer>::value) {
    using Result = std::expected<std::optional<T>, typename Answer::error_type>;
    for (const auto& element : array) {
      auto matches = predicate(element);
      if (!matches) return Result(std::unexpected(matches.error()));
      if (*matches) return Result(element);
    }
    return Result(std::nullopt);
  } else {
    for (const auto& element : array) {
      if (predicate(element)) return std::optional<T>(element);
    }
    return std::optional<T>();
  }
}

// For each given element in turn, removes the first equal element of array.
// An element given twice removes two occurrences; absent ones are ignored;
// the rest keep their order.
template <typename T>
void removeElements(std::vector<T>& array, const std::vector<T>& elements) {
  for (const auto& element : elements) {
    auto it = std::find(array.begin(), array.end(), element);
    if (it != array.end()) array.erase(it);
  }
}

}  // namespace RQFoundation
