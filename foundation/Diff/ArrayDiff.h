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

// The three lists of a comparison, in terms of positions; shared by
// editTransform() and diff() so that diff() copies no elements.
template <class Index>
struct Comparison {
  struct Insertion {
    Index newPosition;  // where the element is in the new array
    Index index;        // where the step inserts it
  };
  struct Move {
    Index from;
    Index to;
    Index element;  // position in the intermediate array
  };

  std::vector<Index> deletions;  // old positions, ascending
  std::vector<Insertion> insertions;
  std::vector<Move> moves;
  // The old array after the deletions and insertions: where each element
  // comes from (an old position, or -1 - its new position when inserted) and
  // the first position of its value in the new array.
  std::vector<Index> intermediateSource;
  std::vector<Index> intermediateDest;
  // For the first new position of each value: the first old position of that
  // value, or -1 when the old array lacks it.
  std::vector<Index> firstOldOfNew;

  template <class T>
  static const T& element(Index source, const std::vector<T>& old, const std::vector<T>& updated) {
    return source >= 0 ? old[static_cast<std::size_t>(source)]
                       : updated[static_cast<std::size_t>(-1 - source)];
  }
};

// Plans the run moves that sort the runs by destination and hands each to
// `emit(run, oldOffset, newOffset)` in plan order, the offsets being element
// positions before and after the move. At step i the runs in front of i are
// the first i sorted runs, so only the rest is kept in a RunSequence.
inline constexpr int kPrefetchLevels = 6;

template <class Index>
void planMoves(const std::vector<CommonSequenceRange<Index>>& runs, std::size_t newCount,
               auto&& emit) {
  const std::size_t runCount = runs.size();
  if (runCount == 0) return;

  // Stable sort by destination: by counting when the runs are many.
  std::vector<Index> sortedOrder(runCount);
  if (runCount < newCount / 8) {
    std::iota(sortedOrder.begin(), sortedOrder.end(), Index{0});
    std::stable_sort(sortedOrder.begin(), sortedOrder.end(), [&](Index a, Index b) {
      return runs[static_cast<std::size_t>(a)].destIndex < runs[static_cast<std::size_t>(b)].destIndex;
    });
  } else {
    std::vector<Index> bucketStart(newCount + 1, 0);
    for (const auto& run : runs) ++bucketStart[static_cast<std::size_t>(run.destIndex) + 1];
    for (std::size_t i = 1; i <= newCount; ++i) bucketStart[i] += bucketStart[i - 1];
    for (std::size_t run = 0; run < runCount; ++run) {
      const Index position = bucketStart[static_cast<std::size_t>(runs[run].destIndex)]++;
      sortedOrder[static_cast<std::size_t>(position)] = static_cast<Index>(run);
    }
  }
  std::vector<Index> sortedPosition(runCount);
  for (std::size_t position = 0; position < runCount; ++position) {
    sortedPosition[static_cast<std::size_t>(sortedOrder[position])] = static_cast<Index>(position);
  }

  RunSequence<Index, CommonSequenceRange<Index>> rest(runs);
  auto weightOf = [&](Index run) { return runs[static_cast<std::size_t>(run)].weight(); };

  Index placedWeight = 0;  // the weight of the first i sorted runs
  for (std::size_t i = 0; i < runCount;) {
    const Index current = rest.front();
    const Index target = sortedOrder[i];
    // Targets come in random order when the runs are short; fetch the paths
    // to the next ones ahead, one level more every two steps.
    for (int stage = 1; stage <= kPrefetchLevels; ++stage) {
      const std::size_t ahead = i + std::size_t(2 * stage);
      if (ahead < runCount) rest.prefetch(sortedOrder[ahead], kPrefetchLevels - stage);
    }
    if (current == target) {
      rest.erase(current);
      placedWeight += weightOf(current);
      ++i;
      continue;
    }
    const auto [targetPosition, weightBeforeTarget] = rest.positionAndWeightBefore(target);
    (void)targetPosition;
    const Index currentWeight = weightOf(current);
    const Index targetWeight = weightOf(target);
    const Index weightBetween = weightBeforeTarget - currentWeight;
    if (currentWeight < targetWeight && targetWeight >= weightBetween) {
      // The lighter current run goes straight to its sorted place.
      const Index sortedPlace = sortedPosition[static_cast<std::size_t>(current)];
      rest.erase(current);
      const Index weightBefore = rest.insert(current, sortedPlace - static_cast<Index>(i));
      emit(current, placedWeight, placedWeight + weightBefore);
      continue;
    }
    // The target run comes forward to position i.
    rest.erase(target);
    emit(target, placedWeight + weightBeforeTarget, placedWeight);
    placedWeight += targetWeight;
    ++i;
  }
}

template <class T, class Hash, class Equal, class Index>
Comparison<Index> compare(const std::vector<T>& old, const std::vector<T>& updated) {
  using Result = Comparison<Index>;
  constexpr Index kNotFound = HashIndex<T, Hash, Equal, Index>::kNotFound;
  Result result;
  const Equal equal;

  std::vector<Index> newFirst;
  const HashIndex<T, Hash, Equal, Index> newIndex(updated, newFirst);

  // Deletions: old elements whose value the new array lacks. The same pass
  // finds which values the old array has, so no second table is needed.
  std::vector<Index> destOfOld(old.size());
  result.firstOldOfNew.assign(updated.size(), kNotFound);
  newIndex.findAll(old, [&](std::size_t position, Index dest) {
    destOfOld[position] = dest;
    if (dest == kNotFound) {
      result.deletions.push_back(static_cast<Index>(position));
    } else if (result.firstOldOfNew[static_cast<std::size_t>(dest)] == kNotFound) {
      result.firstOldOfNew[static_cast<std::size_t>(dest)] = static_cast<Index>(position);
    }
  });
  const std::size_t keptCount = old.size() - result.deletions.size();

  // Insertions: new elements whose value the old array lacks. A value repeated
  // in the new array can leave fewer elements in front of an insertion than
  // its new position; the step then inserts at the end instead of past it.
  for (std::size_t position = 0; position < updated.size(); ++position) {
    if (result.firstOldOfNew[static_cast<std::size_t>(newFirst[position])] == kNotFound) {
      const auto limit = static_cast<Index>(keptCount + result.insertions.size());
      const auto newPosition = static_cast<Index>(position);
      result.insertions.push_back({newPosition, newPosition < limit ? newPosition : limit});
    }
  }

  // The intermediate array: the ascending insertion indexes are final
  // positions, and the kept elements fill the others in order.
  const std::size_t length = keptCount + result.insertions.size();
  result.intermediateSource.resize(length);
  result.intermediateDest.resize(length);
  std::size_t nextOld = 0;
  std::size_t nextInsertion = 0;
  for (std::size_t position = 0; position < length; ++position) {
    if (nextInsertion < result.insertions.size() &&
        static_cast<std::size_t>(result.insertions[nextInsertion].index) == position) {
      const Index newPosition = result.insertions[nextInsertion++].newPosition;
      result.intermediateSource[position] = -1 - newPosition;
      result.intermediateDest[position] = newFirst[static_cast<std::size_t>(newPosition)];
    } else {
      while (destOfOld[nextOld] == kNotFound) ++nextOld;
      result.intermediateSource[position] = static_cast<Index>(nextOld);
      result.intermediateDest[position] = destOfOld[nextOld];
      ++nextOld;
    }
  }

  // Runs of the intermediate array that stand in the same order in the new
  // array. Every intermediate value occurs in the new array.
  std::vector<CommonSequenceRange<Index>> runs;
  for (std::size_t position = 0; position < length;) {
    const Index dest = result.intermediateDest[position];
    const auto destPosition = static_cast<std::size_t>(dest);
    std::size_t count = 1;
    while (position + count < length && destPosition + count < updated.size() &&
           (static_cast<std::size_t>(result.intermediateDest[position + count]) ==
                destPosition + count ||
            equal(Result::element(result.intermediateSource[position + count], old, updated),
                  updated[destPosition + count]))) {
      ++count;
    }
    runs.push_back({static_cast<Index>(position), dest, static_cast<Index>(count)});
    position += count;
  }

  result.moves.reserve(length);
  planMoves<Index>(runs, updated.size(), [&](Index run, Index oldOffset, Index newOffset) {
    const auto& range = runs[static_cast<std::size_t>(run)];
    // Moving a block element by element: towards the front from its first
    // element, towards the back from its last.
    if (oldOffset >= newOffset) {
      for (Index t = 0; t < range.count; ++t) {
        result.moves.push_back({oldOffset + t, newOffset + t, range.sourceIndex + t});
      }
    } else {
      for (Index t = range.count - 1; t >= 0; --t) {
        result.moves.push_back({oldOffset + t, newOffset + t, range.sourceIndex + t});
      }
    }
  });
  return result;
}

template <class T, class Hash, class Equal, class Visitor>
decltype(auto) withComparison(const std::vector<T>& old, const std::vector<T>& updated,
                              Visitor&& visitor) {
  // 32-bit positions halve the working set of large comparisons.
  constexpr auto kSmallLimit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2);
  if (old.size() < kSmallLimit && updated.size() < kSmallLimit) {
    return visitor(compare<T, Hash, Equal, std::int32_t>(old, updated));
  }
  return visitor(compare<T, Hash, Equal, std::int64_t>(old, updated));
}

}  // namespace detail

// The steps that turn `old` into `updated` when replayed in order.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
EditTransform<T> editTransform(const std::vector<T>& old, const std::vector<T>& updated) {
  return detail::withComparison<T, Hash, Equal>(old, updated, [&](const auto& comparison) {
    std::vector<DeleteAction<T>> deleted;
    deleted.reserve(comparison.deletions.size());
    using Result = std::decay_t<decltype(comparison)>;
    for (auto position : comparison.deletions) {
      deleted.push_back({position, old[static_cast<std::size_t>(position)]});
    }
    std::vector<InsertAction<T>> inserted;
    inserted.reserve(comparison.insertions.size());
    for (const auto& insertion : comparison.insertions) {
      inserted.push_back({insertion.index, updated[static_cast<std::size_t>(insertion.newPosition)]});
    }
    std::vector<MoveAction<T>> moved;
    moved.reserve(comparison.moves.size());
    for (const auto& move : comparison.moves) {
      const auto source = comparison.intermediateSource[static_cast<std::size_t>(move.element)];
      moved.push_back({move.from, move.to, Result::element(source, old, updated)});
    }
    return EditTransform<T>(std::move(deleted), std::move(inserted), std::move(moved));
  });
}

// The same comparison as index sets (old positions deleted, new positions
// inserted) and the absolute moves of the elements the move step relocated.
template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
Diff diff(const std::vector<T>& old, const std::vector<T>& updated) {
  return detail::withComparison<T, Hash, Equal>(old, updated, [&](const auto& comparison) {
    IndexSet deleted;
    for (auto position : comparison.deletions) deleted.insert(deleted.end(), position);
    IndexSet inserted;
    for (const auto& insertion : comparison.insertions) {
      inserted.insert(inserted.end(), insertion.newPosition);
    }
    // Inserted elements drop out; a value moved several times counts once,
    // from its first old position to its first new one.
    std::vector<std::int64_t> movedTo(old.size(), -1);
    for (const auto& move : comparison.moves) {
      const auto element = static_cast<std::size_t>(move.element);
      if (comparison.intermediateSource[element] < 0) continue;
      const auto dest = comparison.intermediateDest[element];
      movedTo[static_cast<std::size_t>(comparison.firstOldOfNew[static_cast<std::size_t>(dest)])] = dest;
    }
    std::vector<IndexMove> moves;
    for (std::size_t position = 0; position < old.size(); ++position) {
      if (movedTo[position] >= 0) moves.emplace_back(static_cast<std::int64_t>(position), movedTo[position]);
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
