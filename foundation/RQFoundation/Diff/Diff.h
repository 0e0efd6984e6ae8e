// Diff: the comparison of two arrays as index sets and absolute moves, the
// index-based counterpart of EditTransform (see diff() in ArrayDiff.h).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace RQFoundation {

// An ordered set of non-negative positions.
using IndexSet = std::set<std::int64_t>;

struct IndexMove {
  std::int64_t from = 0;
  std::int64_t to = 0;

  IndexMove() = default;
  IndexMove(std::int64_t from, std::int64_t to) : from(from), to(to) {}

  bool operator==(const IndexMove&) const = default;
  std::string description() const {
    return "(" + std::to_string(from) + "->" + std::to_string(to) + ")";
  }
};

class Diff {
 public:
  Diff() = default;
  Diff(IndexSet deleted, IndexSet inserted, std::vector<IndexMove> moved)
      : deleted_(std::move(deleted)), inserted_(std::move(inserted)), moved_(std::move(moved)) {}

  // Positions in the old array.
  const IndexSet& deleted() const { return deleted_; }
  // Positions in the new array, where a caller finds the inserted elements.
  // They are not the insertion steps' indexes (EditTransform::inserted),
  // which count in the array as it is before the moves are replayed and
  // differ from these wherever a move shifts an inserted element.
  const IndexSet& inserted() const { return inserted_; }
  // Old position to new position of every element the move step relocated,
  // ascending by old position.
  const std::vector<IndexMove>& moved() const { return moved_; }

  bool operator==(const Diff&) const = default;

 private:
  IndexSet deleted_;
  IndexSet inserted_;
  std::vector<IndexMove> moved_;
};

}  // namespace RQFoundation
