// A slow, literal implementation of the array comparison (linear searches,
// one array copy per element move) that the tests use as an oracle for the
// fast engine in RQFoundation/Diff/ArrayDiff.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "RQFoundation/Diff/ArrayDiff.h"

namespace oracle {

using RQFoundation::DeleteAction;
using RQFoundation::EditTransform;
using RQFoundation::IndexMove;
using RQFoundation::InsertAction;
using RQFoundation::MoveAction;

// A block that reads the same in the intermediate and the new array: its start in each, and its
// length. sourceIndex differs between the runs of one plan, so comparing whole structs tells runs
// apart even when repeated values give two of them the same destIndex.
struct Run {
  std::int64_t sourceIndex, destIndex, count;
  bool operator==(const Run&) const = default;
};

template <class T>
std::optional<std::int64_t> firstIndex(const std::vector<T>& array, const T& value) {
  auto it = std::find(array.begin(), array.end(), value);
  if (it == array.end()) return std::nullopt;
  return it - array.begin();
}

// Returns list.size() when the item is absent, so callers must pass a run that is in the list. The
// lists searched below hold the same runs in different orders.
template <class T>
std::int64_t position(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) - list.begin();
}

// `to` is a position in the list after the removal. Moving 0 to 2 in A B C first erases A and then
// inserts it at the end, which gives B C A.
template <class T>
void applyMove(std::vector<T>& list, std::int64_t from, std::int64_t to) {
  T item = list[from];
  list.erase(list.begin() + from);
  list.insert(list.begin() + to, item);
}

template <class T>
EditTransform<T> transform(const std::vector<T>& old, const std::vector<T>& updated) {
  const std::unordered_set<T> newSet(updated.begin(), updated.end());
  const std::unordered_set<T> oldSet(old.begin(), old.end());
  std::vector<DeleteAction<T>> deleted;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!newSet.contains(old[i])) deleted.push_back({std::int64_t(i), old[i]});
  }
  std::vector<InsertAction<T>> inserted;
  const auto keptCount = std::int64_t(old.size() - deleted.size());
  for (std::size_t i = 0; i < updated.size(); ++i) {
    if (!oldSet.contains(updated[i])) {
      // Never insert past the end (only reachable with repeated values).
      const auto limit = keptCount + std::int64_t(inserted.size());
      // For old A and new A A X, one element is kept and nothing is inserted yet when X is
      // reached, so its position 2 is capped at 1.
      inserted.push_back({std::min(std::int64_t(i), limit), updated[i]});
    }
  }
  std::vector<T> intermediate = old;
  // All deletion indexes refer to the old array, so erasing from the back keeps the smaller ones
  // valid.
  for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
    intermediate.erase(intermediate.begin() + it->index);
  }
  for (const auto& insertion : inserted) {
    intermediate.insert(intermediate.begin() + insertion.index, insertion.object);
  }

  std::vector<Run> runs;
  // Cuts the intermediate array into the longest blocks that continue in step with the new array.
  // A match makes k at least 1, so p advances. A X B D against B X A D gives four runs of length 1
  // with destinations 2, 1, 0 and 3.
  for (std::int64_t p = 0; p < std::int64_t(intermediate.size());) {
    auto d = firstIndex(updated, intermediate[p]);
    if (!d) {
      ++p;
      continue;
    }
    std::int64_t k = 0;
    while (p + k < std::int64_t(intermediate.size()) && *d + k < std::int64_t(updated.size()) &&
           intermediate[p + k] == updated[*d + k]) {
      ++k;
    }
    runs.push_back({p, *d, k});
    p += k;
  }
  std::vector<Run> sorted = runs;
  // Repeated values can give runs equal destinations. A stable sort leaves those in source order,
  // so A A against A plans no move.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Run& a, const Run& b) { return a.destIndex < b.destIndex; });

  std::vector<IndexMove> plan;
  std::vector<Run> current = runs;
  // The runs before i already stand in sorted order, so the run wanted at i is found behind it.
  for (std::int64_t i = 0; i < std::int64_t(current.size());) {
    if (current[i] == sorted[i]) {
      ++i;
      continue;
    }
    const Run here = current[i];
    const Run target = sorted[i];
    const std::int64_t j = position(current, target);
    IndexMove move;
    bool advance;
    // Counts act as weights. With A, BCD, EF to become EF, BCD, A, the target EF (2) is lighter
    // than BCD (3) between them, so EF comes forward. Next A faces BCD with nothing between, so A
    // itself goes to its final place.
    if (here.count < target.count) {
      std::int64_t between = 0;
      for (std::int64_t b = i + 1; b < j; ++b) between += current[b].count;
      if (target.count >= between) {
        move = IndexMove(i, position(sorted, here));
        // i stays, because another run now stands there and has to be compared as well.
        advance = false;
      } else {
        move = IndexMove(j, i);
        advance = true;
      }
    } else {
      move = IndexMove(j, i);
      advance = true;
    }
    applyMove(current, move.from, move.to);
    plan.push_back(move);
    if (advance) ++i;
  }

  std::vector<MoveAction<T>> moved;
  current = runs;
  for (const auto& move : plan) {
    const Run run = current[move.from];
    std::vector<Run> after = current;
    applyMove(after, move.from, move.to);
    std::int64_t oldOffset = 0, newOffset = 0;
    for (std::int64_t b = 0; b < move.from; ++b) oldOffset += current[b].count;
    for (std::int64_t b = 0; after[b] != run; ++b) newOffset += after[b].count;
    auto step = [&](std::int64_t t) {
      MoveAction<T> action{oldOffset + t, newOffset + t, intermediate[oldOffset + t]};
      intermediate = RQFoundation::applying(intermediate, EditTransform<T>({}, {}, {action}));
      moved.push_back(action);
    };
    // Each step shifts the elements that later steps address. Moving forward, AB before CDE must
    // go as 1 -> 4, then 0 -> 3; taking A first would leave C at index 1. Moving backward, the
    // first element goes first.
    if (oldOffset >= newOffset) {
      for (std::int64_t t = 0; t < run.count; ++t) step(t);
    } else {
      for (std::int64_t t = run.count - 1; t >= 0; --t) step(t);
    }
    current = after;
  }
  return EditTransform<T>(deleted, inserted, moved);
}

template <class T>
RQFoundation::Diff diff(const std::vector<T>& old, const std::vector<T>& updated) {
  const auto edit = transform(old, updated);
  RQFoundation::IndexSet deleted, inserted;
  std::unordered_set<T> dropped;
  for (const auto& d : edit.deleted()) {
    deleted.insert(d.index);
    dropped.insert(d.object);
  }
  // Positions in the new array (an insertion's index can differ from its
  // position only when a value repeats).
  const std::unordered_set<T> oldSet(old.begin(), old.end());
  for (std::size_t i = 0; i < updated.size(); ++i) {
    if (!oldSet.contains(updated[i])) inserted.insert(std::int64_t(i));
  }
  for (const auto& i : edit.inserted()) dropped.insert(i.object);
  std::vector<T> objects;
  for (const auto& m : edit.moved()) {
    // An inserted object can also be moved, but it has no old position, so it is left out. What
    // remains occurs in both arrays, which lets the lookups below dereference their results.
    if (!dropped.contains(m.object) &&
        std::find(objects.begin(), objects.end(), m.object) == objects.end()) {
      objects.push_back(m.object);
    }
  }
  std::vector<IndexMove> moves;
  for (const auto& object : objects) {
    moves.emplace_back(*firstIndex(old, object), *firstIndex(updated, object));
  }
  std::stable_sort(moves.begin(), moves.end(),
                   [](const IndexMove& a, const IndexMove& b) { return a.from < b.from; });
  return RQFoundation::Diff(deleted, inserted, moves);
}

}  // namespace oracle
