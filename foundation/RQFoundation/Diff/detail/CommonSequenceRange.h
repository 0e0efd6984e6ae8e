// CommonSequenceRange: a run of consecutive elements that the intermediate
// array and the new array share in the same order. The reorder planning
// only needs its weight, so it is written against Weightable.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>

namespace RQFoundation::detail {

template <class Item>
concept Weightable = requires(const Item& item) {
  { item.weight() } -> std::convertible_to<std::int64_t>;
};

template <class Index>
struct CommonSequenceRange {
  Index sourceIndex = 0;  // start in the intermediate array
  Index destIndex = 0;    // start in the new array
  Index count = 0;        // at least 1

  Index weight() const { return count; }
  bool operator==(const CommonSequenceRange&) const = default;
  std::string description() const {
    return "(" + std::to_string(sourceIndex) + "->" + std::to_string(destIndex) + ":" +
           std::to_string(count) + ")";
  }
};

}  // namespace RQFoundation::detail
