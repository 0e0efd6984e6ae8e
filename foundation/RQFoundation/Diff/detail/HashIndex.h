// HashIndex: maps each value of an array to the position of its first
// occurrence. Open addressing keeps the table compact, and the slots of the
// next few values are prefetched while the current one is probed, which
// matters once the table no longer fits in the caches.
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
  HashIndex(const std::vector<T>& values, std::vector<Index>& firstPositions)
      : values_(values) {
    const std::size_t wanted = values.size() < 8 ? 16 : values.size() * 2;
    shift_ = 64 - std::countr_zero(std::bit_ceil(wanted));
    mask_ = (std::size_t{1} << (64 - shift_)) - 1;
    slots_.assign(mask_ + 1, kNotFound);
    firstPositions.clear();
    firstPositions.reserve(values.size());
    forEachSlot(values.size(), [&](std::size_t i) -> const T& { return values[i]; },
                [&](std::size_t position, std::size_t slot) {
      while (true) {
        const Index occupant = slots_[slot];
        if (occupant == kNotFound) {
          slots_[slot] = static_cast<Index>(position);
          firstPositions.push_back(static_cast<Index>(position));
          return;
        }
        if (equal_(values[static_cast<std::size_t>(occupant)], values[position])) {
          firstPositions.push_back(occupant);
          repeated_ = true;
          return;
        }
        slot = (slot + 1) & mask_;
      }
    });
  }

  bool hasRepeatedValues() const { return repeated_; }

  // Calls found(i, first position or kNotFound) for keyAt(i), i = 0 .. count - 1,
  // in order.
  template <class KeyAt, class Found>
  void findAll(std::size_t count, KeyAt&& keyAt, Found&& found) const {
    forEachSlot(count, keyAt, [&](std::size_t position, std::size_t slot) {
      const T& key = keyAt(position);
      while (true) {
        const Index occupant = slots_[slot];
        if (occupant == kNotFound || equal_(values_[static_cast<std::size_t>(occupant)], key)) {
          found(position, occupant);
          return;
        }
        slot = (slot + 1) & mask_;
      }
    });
  }

 private:
  static constexpr std::size_t kAhead = 16;

  std::size_t slotFor(const T& value) const {
    // Fibonacci hashing spreads weak hashes (the identity for integers)
    // over the whole table.
    const auto mixed = static_cast<std::uint64_t>(hash_(value)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> shift_) & mask_;
  }

  // Hashes each value once and prefetches its slot kAhead values before the
  // probe, and the value in that slot (the usual match) halfway there.
  template <class KeyAt, class Probe>
  void forEachSlot(std::size_t count, KeyAt&& keyAt, Probe&& probe) const {
    std::size_t ring[kAhead];
    for (std::size_t i = 0; i < kAhead && i < count; ++i) {
      ring[i] = slotFor(keyAt(i));
      __builtin_prefetch(&slots_[ring[i]]);
    }
    for (std::size_t position = 0; position < count; ++position) {
      const std::size_t slot = ring[position % kAhead];
      if (position + kAhead / 2 < count) {
        const Index occupant = slots_[ring[(position + kAhead / 2) % kAhead]];
        if (occupant != kNotFound) __builtin_prefetch(&values_[static_cast<std::size_t>(occupant)]);
      }
      if (position + kAhead < count) {
        const std::size_t ahead = slotFor(keyAt(position + kAhead));
        ring[position % kAhead] = ahead;
        __builtin_prefetch(&slots_[ahead]);
      }
      probe(position, slot);
    }
  }

  const std::vector<T>& values_;
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Equal equal_;
  int shift_ = 0;
  std::size_t mask_ = 0;
  std::vector<Index> slots_;
  bool repeated_ = false;
};

}  // namespace RQFoundation::detail
