// Comparing two arrays of hashable values: editTransform(), diff() and
// applying(). The arrays are treated as sequences of distinct values (a value
// is looked up by its first occurrence); the move step moves light runs of
// adjacent elements rather than heavy ones and does not search for a minimal
// edit. All three are pure functions and may run on any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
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
template <class T, class Index>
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
  // The old array after the deletions and insertions: the element, its first
  // position in the new array and in the old one (kNotFound when inserted).
  std::vector<const T*> intermediate;
  std::vector<Index> intermediateDest;
  std::vector<Index> intermediateOldFirst;
  // For each old position: the first position of its value in the new array.
  std::vector<Index> newFirstOfOld;
};

// Plans the run moves that sort the runs by destination and hands each to
// `emit(run, oldOffset, newOffset)` in plan order, the offsets being element
// positions before and after the move. At step i the runs in front of i are
// the first i sorted runs, so only the rest is kept in a RunSequence.
template <class Index>
void planMoves(const std::vector<CommonSequenceRange<Index>>& runs, std::size_t newCount,
               auto&& emit) {
  const std::size_t runCount = runs.size();
  if (runCount == 0) return;

  // Stable sort by destination, by counting.
  std::vector<Index> bucketStart(newCount + 1, 0);
  for (const auto& run : runs) ++bucketStart[static_cast<std::size_t>(run.destIndex) + 1];
  for (std::size_t i = 1; i <= newCount; ++i) bucketStart[i] += bucketStart[i - 1];
  std::vector<Index> sortedOrder(runCount);
  std::vector<Index> sortedPosition(runCount);
  for (std::size_t run = 0; run < runCount; ++run) {
    const Index position = bucketStart[static_cast<std::size_t>(runs[run].destIndex)]++;
    sortedOrder[static_cast<std::size_t>(position)] = static_cast<Index>(run);
    sortedPosition[run] = position;
  }

  std::vector<Index> weights(runCount);
  for (std::size_t run = 0; run < runCount; ++run) weights[run] = runs[run].weight();
  RunSequence<Index> rest(weights);

  Index placedWeight = 0;  // the weight of the first i sorted runs
  for (std::size_t i = 0; i < runCount;) {
    const Index current = rest.front();
    const Index target = sortedOrder[i];
    if (current == target) {
      rest.erase(current);
      placedWeight += weights[static_cast<std::size_t>(current)];
      ++i;
      continue;
    }
    const auto [targetPosition, weightBeforeTarget] = rest.positionAndWeightBefore(target);
    (void)targetPosition;
    const Index currentWeight = weights[static_cast<std::size_t>(current)];
    const Index targetWeight = weights[static_cast<std::size_t>(target)];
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
Comparison<T, Index> compare(const std::vector<T>& old, const std::vector<T>& updated) {
  constexpr Index kNotFound = HashIndex<T, Hash, Equal, Index>::kNotFound;
  Comparison<T, Index> result;
  const Equal equal;

  std::vector<Index> newFirst;
  const HashIndex<T, Hash, Equal, Index> newIndex(updated, newFirst);
  std::vector<Index> oldFirst;
  const HashIndex<T, Hash, Equal, Index> oldIndex(old, oldFirst);

  // Deletions: old elements whose value the new array lacks.
  struct Kept {
    const T* element;
    Index dest;
    Index oldFirst;
  };
  std::vector<Kept> kept;
  kept.reserve(old.size());
  result.newFirstOfOld.resize(old.size());
  for (std::size_t position = 0; position < old.size(); ++position) {
    const Index dest = newIndex.find(old[position]);
    result.newFirstOfOld[position] = dest;
    if (dest == kNotFound) {
      result.deletions.push_back(static_cast<Index>(position));
    } else {
      kept.push_back({&old[position], dest, oldFirst[position]});
    }
  }

  // Insertions: new elements whose value the old array lacks. A value repeated
  // in the new array can leave fewer elements in front of an insertion than
  // its new position; the step then inserts at the end instead of past it.
  for (std::size_t position = 0; position < updated.size(); ++position) {
    if (oldIndex.find(updated[position]) == kNotFound) {
      const auto limit = static_cast<Index>(kept.size() + result.insertions.size());
      const auto newPosition = static_cast<Index>(position);
      result.insertions.push_back({newPosition, newPosition < limit ? newPosition : limit});
    }
  }

  // The intermediate array: the ascending insertion indexes are final
  // positions, and the kept elements fill the others in order.
  const std::size_t length = kept.size() + result.insertions.size();
  result.intermediate.reserve(length);
  result.intermediateDest.reserve(length);
  result.intermediateOldFirst.reserve(length);
  std::size_t nextKept = 0;
  std::size_t nextInsertion = 0;
  for (std::size_t position = 0; position < length; ++position) {
    if (nextInsertion < result.insertions.size() &&
        static_cast<std::size_t>(result.insertions[nextInsertion].index) == position) {
      const auto newPosition =
          static_cast<std::size_t>(result.insertions[nextInsertion++].newPosition);
      result.intermediate.push_back(&updated[newPosition]);
      result.intermediateDest.push_back(newFirst[newPosition]);
      result.intermediateOldFirst.push_back(kNotFound);
    } else {
      const Kept& element = kept[nextKept++];
      result.intermediate.push_back(element.element);
      result.intermediateDest.push_back(element.dest);
      result.intermediateOldFirst.push_back(element.oldFirst);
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
            equal(*result.intermediate[position + count], updated[destPosition + count]))) {
      ++count;
    }
    runs.push_back({static_cast<Index>(position), dest, static_cast<Index>(count)});
    position += count;
  }

  planMoves<Index>(runs, updated.size(),
                   [&](Index run, Index oldOffset, Index newOffset) {
                     const auto& range = runs[static_cast<std::size_t>(run)];
                     // Moving a block element by element: towards the front
                     // from its first element, towards the back from its last.
                     if (oldOffset >= newOffset) {
                       for (Index t = 0; t < range.count; ++t) {
                         result.moves.push_back(
                             {oldOffset + t, newOffset + t, range.sourceIndex + t});
                       }
                     } else {
                       for (Index t = range.count - 1; t >= 0; --t) {
                         result.moves.push_back(
                             {oldOffset + t, newOffset + t, range.sourceIndex + t});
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
      moved.push_back(
          {move.from, move.to, *comparison.intermediate[static_cast<std::size_t>(move.element)]});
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
    // Inserted elements drop out; an element moved several times counts once.
    std::vector<bool> moved(old.size(), false);
    for (const auto& move : comparison.moves) {
      const auto oldFirst = comparison.intermediateOldFirst[static_cast<std::size_t>(move.element)];
      if (oldFirst >= 0) moved[static_cast<std::size_t>(oldFirst)] = true;
    }
    std::vector<IndexMove> moves;
    for (std::size_t position = 0; position < old.size(); ++position) {
      if (moved[position]) {
        moves.emplace_back(static_cast<std::int64_t>(position),
                           static_cast<std::int64_t>(comparison.newFirstOfOld[position]));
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
