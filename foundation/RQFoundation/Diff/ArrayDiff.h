// Comparing two arrays of hashable values: editTransform(), diff() and
// applying(). The arrays are treated as sequences of distinct values (a value
// is looked up by its first occurrence); the move step moves light runs of
// adjacent elements rather than heavy ones and does not search for a minimal
// edit. All three are pure functions and may run on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "RQFoundation/Diff/Diff.h"
#include "RQFoundation/Diff/EditTransform.h"
#include "RQFoundation/Diff/detail/CommonSequenceRange.h"
#include "RQFoundation/Diff/detail/HashIndex.h"
#include "RQFoundation/Diff/detail/RunSequence.h"

namespace RQFoundation {

namespace detail {

[[noreturn]] inline void diffPreconditionFailure(const char* what) {
  std::fprintf(stderr, "RQFoundation: precondition failed: %s\n", what);
  std::abort();
}

// A comparison in terms of positions, shared by editTransform() and diff()
// so that diff() copies no elements.
template <class Index>
struct Comparison {
  struct Insertion {
    Index newPosition;  // where the element is in the new array
    Index index;        // where the step inserts it
  };
  // An element of the intermediate array: where it comes from (an old
  // position, or -1 - its new position when inserted) and the first position
  // of its value in the new array.
  struct Element {
    Index source;
    Index dest;
  };
  struct Move {
    Index from;
    Index to;
    Element element;
  };

  std::vector<Index> deletions;  // old positions, ascending
  std::vector<Insertion> insertions;
  std::vector<Move> moves;
  // For each old position: the first new position of its value, or -1 when
  // deleted. Kept only when asked for.
  std::vector<Index> destOfOld;

  template <class T>
  static const T& element(Index source, const std::vector<T>& old, const std::vector<T>& updated) {
    return source >= 0 ? old[static_cast<std::size_t>(source)]
                       : updated[static_cast<std::size_t>(-1 - source)];
  }
};

// Plans the run moves that sort the runs by destination and expands each
// into element moves, appended to `moves` in order. At step i the runs in
// front of i are the first i sorted runs, so only the rest is kept in a
// RunSequence.
inline constexpr int kPrefetchLevels = 6;

template <class Index>
void planMoves(const std::vector<CommonSequenceRange<Index>>& runs,
               const std::vector<typename Comparison<Index>::Element>& intermediate,
               std::size_t newCount, std::vector<typename Comparison<Index>::Move>& moves) {
  const std::size_t runCount = runs.size();
  if (runCount == 0) return;

  const auto destOf = [&](Index run) { return runs[static_cast<std::size_t>(run)].destIndex; };

  // Stable sort by destination. Few runs are sorted by comparison; many are
  // scattered by destination, which are distinct unless values repeat, and
  // otherwise counted.
  std::vector<Index> sortedOrder;
  sortedOrder.reserve(runCount);
  if (runCount < newCount / 8) {
    sortedOrder.resize(runCount);
    std::iota(sortedOrder.begin(), sortedOrder.end(), Index{0});
    std::stable_sort(sortedOrder.begin(), sortedOrder.end(),
                     [&](Index a, Index b) { return destOf(a) < destOf(b); });
  } else {
    std::vector<Index> runAt(newCount, -1);
    bool distinct = true;
    for (std::size_t run = 0; run < runCount && distinct; ++run) {
      auto& slot = runAt[static_cast<std::size_t>(runs[run].destIndex)];
      distinct = slot == -1;
      slot = static_cast<Index>(run);
    }
    if (distinct) {
      for (const Index run : runAt) {
        if (run != -1) sortedOrder.push_back(run);
      }
    } else {
      std::vector<Index>& bucketStart = runAt;
      bucketStart.assign(newCount + 1, 0);
      for (const auto& run : runs) ++bucketStart[static_cast<std::size_t>(run.destIndex) + 1];
      for (std::size_t i = 1; i <= newCount; ++i) bucketStart[i] += bucketStart[i - 1];
      sortedOrder.resize(runCount);
      for (std::size_t run = 0; run < runCount; ++run) {
        const Index position = bucketStart[static_cast<std::size_t>(runs[run].destIndex)]++;
        sortedOrder[static_cast<std::size_t>(position)] = static_cast<Index>(run);
      }
    }
  }
  // Only needed when a run jumps to its sorted place, so made at the first
  // jump: the inverse of sortedOrder. (Searching sortedOrder by destination
  // instead would scan past every run of the same destination, which with
  // repeated values makes the planning quadratic.)
  std::vector<Index> sortedPosition;
  const auto sortedPositionOf = [&](Index run) {
    if (sortedPosition.empty()) {
      sortedPosition.resize(runCount);
      for (std::size_t place = 0; place < runCount; ++place) {
        sortedPosition[static_cast<std::size_t>(sortedOrder[place])] = static_cast<Index>(place);
      }
    }
    return sortedPosition[static_cast<std::size_t>(run)];
  };

  // What the planning reads about each target, gathered in target order:
  // with short runs the targets lie all over the run list, and independent
  // loads here overlap where the dependent steps below would wait on each.
  struct Target {
    Index run;
    Index count;
    typename Comparison<Index>::Element first;
  };
  std::vector<Target> targets;
  targets.reserve(runCount);
  for (std::size_t i = 0; i < runCount; ++i) {
    if (i + 16 < runCount) __builtin_prefetch(&runs[static_cast<std::size_t>(sortedOrder[i + 16])]);
    const auto& run = runs[static_cast<std::size_t>(sortedOrder[i])];
    targets.push_back(
        {sortedOrder[i], run.count, intermediate[static_cast<std::size_t>(run.sourceIndex)]});
  }

  const auto emit = [&](Index run, Index oldOffset, Index newOffset) {
    const auto& range = runs[static_cast<std::size_t>(run)];
    const auto elements = intermediate.begin() + range.sourceIndex;
    // Moving a block element by element: towards the front from its first
    // element, towards the back from its last.
    if (oldOffset >= newOffset) {
      for (Index t = 0; t < range.count; ++t) moves.push_back({oldOffset + t, newOffset + t, elements[t]});
    } else {
      for (Index t = range.count - 1; t >= 0; --t) {
        moves.push_back({oldOffset + t, newOffset + t, elements[t]});
      }
    }
  };

  // The runs not yet placed, in their current order. They keep their initial
  // order until a run has to be inserted among them; only then is the
  // general structure built.
  FenwickRunSequence<Index, CommonSequenceRange<Index>> initialOrder(runs);
  std::optional<RunSequence<Index, CommonSequenceRange<Index>>> rest;
  auto weightOf = [&](Index run) { return runs[static_cast<std::size_t>(run)].weight(); };
  auto erase = [&](Index run, Index weight) {
    if (rest) {
      rest->erase(run, weight);
    } else {
      initialOrder.erase(run, weight);
    }
  };

  Index placedWeight = 0;  // the weight of the first i sorted runs
  for (std::size_t i = 0; i < runCount;) {
    const Index current = rest ? rest->front() : initialOrder.front();
    const Target& targetInfo = targets[i];
    const Index target = targetInfo.run;
    // Targets come in random order when the runs are short; fetch what the
    // next ones will read ahead (for the tree, one level more every two
    // steps).
    if (rest) {
      for (int stage = 1; stage <= kPrefetchLevels; ++stage) {
        const std::size_t ahead = i + std::size_t(2 * stage);
        if (ahead < runCount) rest->prefetch(sortedOrder[ahead], kPrefetchLevels - stage);
      }
    } else if (i + 6 < runCount) {
      initialOrder.prefetch(sortedOrder[i + 6]);
    }
    if (current == target) {
      erase(current, targetInfo.count);
      placedWeight += targetInfo.count;
      ++i;
      continue;
    }
    const auto [targetPosition, weightBeforeTarget] =
        rest ? rest->positionAndWeightBefore(target) : initialOrder.positionAndWeightBefore(target);
    (void)targetPosition;
    const Index currentWeight = weightOf(current);
    const Index targetWeight = targetInfo.count;
    const Index weightBetween = weightBeforeTarget - currentWeight;
    if (currentWeight < targetWeight && targetWeight >= weightBetween) {
      // The lighter current run goes straight to its sorted place.
      if (!rest) rest.emplace(runs, initialOrder.presentRuns());
      const Index sortedPlace = sortedPositionOf(current);
      rest->erase(current, currentWeight);
      const Index weightBefore = rest->insert(current, sortedPlace - static_cast<Index>(i));
      emit(current, placedWeight, placedWeight + weightBefore);
      continue;
    }
    // The target run comes forward to position i.
    erase(target, targetWeight);
    if (targetInfo.count == 1) {
      moves.push_back({placedWeight + weightBeforeTarget, placedWeight, targetInfo.first});
    } else {
      emit(target, placedWeight + weightBeforeTarget, placedWeight);
    }
    placedWeight += targetWeight;
    ++i;
  }
}

// Finds each old value in a new array without repeated values. Arrays that
// differ in a few places mostly agree element by element after the last
// match, so each old element is first compared with the next few new ones;
// the table is asked only about the others, a block at a time so that its
// lookups still overlap.
template <class T, class Equal, class Index, class Table>
void findAligned(const std::vector<T>& old, const std::vector<T>& updated, const Table& table,
                 std::vector<Index>& destOfOld) {
  constexpr std::size_t kWindow = 4;
  constexpr std::size_t kBlock = 256;
  const Equal equal;
  std::vector<std::size_t> misses;
  misses.reserve(kBlock);
  std::size_t next = 0;  // the new position after the last match
  for (std::size_t start = 0; start < old.size(); start += kBlock) {
    const std::size_t end = std::min(old.size(), start + kBlock);
    misses.clear();
    for (std::size_t position = start; position < end; ++position) {
      bool matched = false;
      for (std::size_t k = 0; k < kWindow && next + k < updated.size(); ++k) {
        if (equal(old[position], updated[next + k])) {
          destOfOld[position] = static_cast<Index>(next + k);
          next += k + 1;
          matched = true;
          break;
        }
      }
      if (!matched) misses.push_back(position);
    }
    table.findAll(
        misses.size(), [&](std::size_t i) -> const T& { return old[misses[i]]; },
        [&](std::size_t i, Index dest) { destOfOld[misses[i]] = dest; });
    // Resume after the block's last element if the table placed it.
    if (!misses.empty() && misses.back() == end - 1 && destOfOld[end - 1] >= 0) {
      next = static_cast<std::size_t>(destOfOld[end - 1]) + 1;
    }
  }
}

template <class T, class Hash, class Equal, class Index, bool kKeepDestOfOld>
Comparison<Index> compare(const std::vector<T>& old, const std::vector<T>& updated) {
  using Result = Comparison<Index>;
  using Element = typename Result::Element;
  constexpr Index kNotFound = HashIndex<T, Hash, Equal, Index>::kNotFound;
  Result result;
  const Equal equal;

  // Deletions: old elements whose value the new array lacks. The same pass
  // finds which values the old array has, so no second table is needed.
  std::vector<Index> newFirst;
  std::vector<Index> destOfOld(old.size(), kNotFound);
  {
    const HashIndex<T, Hash, Equal, Index> newIndex(updated, newFirst);
    if (newIndex.hasRepeatedValues()) {
      newIndex.findAll(
          old.size(), [&](std::size_t i) -> const T& { return old[i]; },
          [&](std::size_t position, Index dest) { destOfOld[position] = dest; });
    } else {
      findAligned<T, Equal, Index>(old, updated, newIndex, destOfOld);
    }
  }
  // By first new position: one byte a value keeps this in the cache.
  std::vector<std::uint8_t> inOld(updated.size(), 0);
  for (std::size_t position = 0; position < old.size(); ++position) {
    const Index dest = destOfOld[position];
    if (dest == kNotFound) {
      result.deletions.push_back(static_cast<Index>(position));
    } else {
      inOld[static_cast<std::size_t>(dest)] = 1;
    }
  }
  const std::size_t keptCount = old.size() - result.deletions.size();

  // Insertions: new elements whose value the old array lacks. A value repeated
  // in the new array can leave fewer elements in front of an insertion than
  // its new position; the step then inserts at the end instead of past it.
  for (std::size_t position = 0; position < updated.size(); ++position) {
    if (!inOld[static_cast<std::size_t>(newFirst[position])]) {
      const auto limit = static_cast<Index>(keptCount + result.insertions.size());
      const auto newPosition = static_cast<Index>(position);
      result.insertions.push_back({newPosition, newPosition < limit ? newPosition : limit});
    }
  }

  // The intermediate array: the ascending insertion indexes are final
  // positions, and the kept elements fill the others in order.
  const std::size_t length = keptCount + result.insertions.size();
  std::vector<Element> intermediate;
  intermediate.reserve(length);
  std::size_t nextOld = 0;
  std::size_t nextInsertion = 0;
  for (std::size_t position = 0; position < length; ++position) {
    if (nextInsertion < result.insertions.size() &&
        static_cast<std::size_t>(result.insertions[nextInsertion].index) == position) {
      const Index newPosition = result.insertions[nextInsertion++].newPosition;
      intermediate.push_back({-1 - newPosition, newFirst[static_cast<std::size_t>(newPosition)]});
    } else {
      while (destOfOld[nextOld] == kNotFound) ++nextOld;
      intermediate.push_back({static_cast<Index>(nextOld), destOfOld[nextOld]});
      ++nextOld;
    }
  }

  // Released early, so that the planning reuses their memory.
  std::vector<Index>().swap(newFirst);
  std::vector<std::uint8_t>().swap(inOld);
  if constexpr (kKeepDestOfOld) {
    result.destOfOld = std::move(destOfOld);
  } else {
    std::vector<Index>().swap(destOfOld);
  }

  // Runs of the intermediate array that stand in the same order in the new
  // array. Every intermediate value occurs in the new array.
  std::vector<CommonSequenceRange<Index>> runs;
  for (std::size_t position = 0; position < length;) {
    const Index dest = intermediate[position].dest;
    const auto destPosition = static_cast<std::size_t>(dest);
    std::size_t count = 1;
    while (position + count < length && destPosition + count < updated.size() &&
           (static_cast<std::size_t>(intermediate[position + count].dest) ==
                destPosition + count ||
            equal(Result::element(intermediate[position + count].source, old, updated),
                  updated[destPosition + count]))) {
      ++count;
    }
    runs.push_back({static_cast<Index>(position), dest, static_cast<Index>(count)});
    position += count;
  }

  // Usually about one move an element; the untouched rest costs nothing.
  result.moves.reserve(length);
  planMoves<Index>(runs, intermediate, updated.size(), result.moves);
  return result;
}

// Runs `body` with the position type: 32 bits halve the working set of the
// comparisons that fit.
template <class Body>
decltype(auto) withPositionType(std::size_t oldSize, std::size_t newSize, Body&& body) {
  constexpr auto kSmallLimit =
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);
  if (oldSize < kSmallLimit && newSize < kSmallLimit) {
    return body(std::int32_t{});
  }
  return body(std::int64_t{});
}

}  // namespace detail

// The steps that turn `old` into `updated` when replayed in order.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
EditTransform<T> editTransform(const std::vector<T>& old, const std::vector<T>& updated) {
  return detail::withPositionType(old.size(), updated.size(), [&]<class Index>(Index) {
    using Comparison = detail::Comparison<Index>;
    const auto comparison = detail::compare<T, Hash, Equal, Index, false>(old, updated);
    std::vector<MoveAction<T>> moved;
    moved.reserve(comparison.moves.size());
    const auto& moves = comparison.moves;
    for (std::size_t k = 0; k < moves.size(); ++k) {
      // Moved elements lie all over the arrays when the runs are short.
      if (k + 16 < moves.size()) {
        __builtin_prefetch(&Comparison::element(moves[k + 16].element.source, old, updated));
      }
      const auto& move = moves[k];
      moved.push_back({move.from, move.to, Comparison::element(move.element.source, old, updated)});
    }
    std::vector<DeleteAction<T>> deleted;
    deleted.reserve(comparison.deletions.size());
    for (auto position : comparison.deletions) {
      deleted.push_back({position, old[static_cast<std::size_t>(position)]});
    }
    std::vector<InsertAction<T>> inserted;
    inserted.reserve(comparison.insertions.size());
    for (const auto& insertion : comparison.insertions) {
      inserted.push_back({insertion.index, updated[static_cast<std::size_t>(insertion.newPosition)]});
    }
    return EditTransform<T>(std::move(deleted), std::move(inserted), std::move(moved));
  });
}

// The same comparison as index sets (old positions deleted, new positions
// inserted) and the absolute moves of the elements the move step relocated.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
Diff diff(const std::vector<T>& old, const std::vector<T>& updated) {
  return detail::withPositionType(old.size(), updated.size(), [&]<class Index>(Index) {
    // Inserted elements drop out; a value moved several times counts once.
    // Marked by its first new position until its first old one is known.
    const auto comparison = detail::compare<T, Hash, Equal, Index, true>(old, updated);
    std::vector<std::uint8_t> movedValue(updated.size(), 0);
    for (const auto& move : comparison.moves) {
      if (move.element.source >= 0) movedValue[static_cast<std::size_t>(move.element.dest)] = 1;
    }
    IndexSet deleted;
    for (auto position : comparison.deletions) deleted.insert(deleted.end(), position);
    IndexSet inserted;
    for (const auto& insertion : comparison.insertions) {
      inserted.insert(inserted.end(), insertion.newPosition);
    }
    // From the value's first old position to its first new one.
    std::vector<IndexMove> moves;
    for (std::size_t position = 0; position < old.size(); ++position) {
      const auto dest = comparison.destOfOld[position];
      if (dest >= 0 && movedValue[static_cast<std::size_t>(dest)]) {
        movedValue[static_cast<std::size_t>(dest)] = 0;
        moves.emplace_back(static_cast<std::int64_t>(position), dest);
      }
    }
    return Diff(std::move(deleted), std::move(inserted), std::move(moves));
  });
}

// A copy of `array` with every step of `transform` replayed. A step that
// addresses a position outside the array (a transform computed from another
// array, or a hand-built one) stops the process rather than corrupt memory.
template <class T>
std::vector<T> applying(const std::vector<T>& array, const EditTransform<T>& transform) {
  std::vector<T> result = array;
  transform.apply([&result](const EditTransformAction<T>& action) {
    auto position = [&](std::int64_t index, std::size_t limit) {
      if (index < 0 || static_cast<std::uint64_t>(index) > limit) {
        detail::diffPreconditionFailure("edit transform step outside the array");
      }
      return result.begin() + static_cast<std::ptrdiff_t>(index);
    };
    if (const auto* deletion = std::get_if<DeleteAction<T>>(&action)) {
      if (result.empty()) detail::diffPreconditionFailure("edit transform step outside the array");
      result.erase(position(deletion->index, result.size() - 1));
    } else if (const auto* insertion = std::get_if<InsertAction<T>>(&action)) {
      result.insert(position(insertion->index, result.size()), insertion->object);
    } else {
      const auto& move = std::get<MoveAction<T>>(action);
      if (result.empty()) detail::diffPreconditionFailure("edit transform step outside the array");
      result.erase(position(move.from, result.size() - 1));
      result.insert(position(move.to, result.size()), move.object);
    }
  });
  return result;
}

}  // namespace RQFoundation
