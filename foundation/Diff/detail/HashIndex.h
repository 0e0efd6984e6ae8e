// HashIndex: maps each value of an array to the position of its first
// occurrence. Open addressing keeps the table compact, which matters once the
// arrays no longer fit in the caches.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace RQFoundation::detail {

template <class T, class Hash, class Equal, class Index>
class HashIndex {
 public:
  static constexpr Index kNotFound = -1;

  // Fills firstPositions[i] with the first position of values[i].
  HashIndex(const std::vector<T>& values, std::vector<Index>& firstPositions,
            const Hash& hash = Hash(), const Equal& equal = Equal())
      : values_(values), hash_(hash), equal_(equal) {
    const std::size_t wanted = values.size() < 8 ? 16 : values.size() * 2;
    shift_ = 64 - std::countr_zero(std::bit_ceil(wanted));
    mask_ = (std::size_t{1} << (64 - shift_)) - 1;
    slots_.assign(mask_ + 1, kNotFound);
    firstPositions.resize(values.size());
    for (std::size_t position = 0; position < values.size(); ++position) {
      std::size_t slot = slotFor(values[position]);
      while (true) {
        const Index occupant = slots_[slot];
        if (occupant == kNotFound) {
          slots_[slot] = static_cast<Index>(position);
          firstPositions[position] = static_cast<Index>(position);
          break;
        }
        if (equal_(values[static_cast<std::size_t>(occupant)], values[position])) {
          firstPositions[position] = occupant;
          break;
        }
        slot = (slot + 1) & mask_;
      }
    }
  }

  Index find(const T& value) const {
    std::size_t slot = slotFor(value);
    while (true) {
      const Index occupant = slots_[slot];
      if (occupant == kNotFound) return kNotFound;
      if (equal_(values_[static_cast<std::size_t>(occupant)], value)) return occupant;
      slot = (slot + 1) & mask_;
    }
  }

 private:
  std::size_t slotFor(const T& value) const {
    // Fibonacci hashing spreads weak hashes (the identity for integers)
    // over the whole table.
    const auto mixed = static_cast<std::uint64_t>(hash_(value)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> shift_) & mask_;
  }

  const std::vector<T>& values_;
  Hash hash_;
  Equal equal_;
  int shift_ = 0;
  std::size_t mask_ = 0;
  std::vector<Index> slots_;
};

}  // namespace RQFoundation::detail
