// The not-yet-placed runs of the reorder planning. RunSequence is an implicit
// treap: every operation the planning needs (the front run, the position of a
// run and the weight in front of it, removing a run, inserting one at a
// position) costs O(log n) instead of a linear search or shift.
// FenwickRunSequence (below) serves while no run has been inserted.
//
// Each node keeps the size and weight of its left subtree plus itself, so
// that finding a run's position reads only the run's ancestors; priorities
// are a bijective mix of the run's number, so nodes carry none.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "RQFoundation/Diff/detail/CommonSequenceRange.h"

namespace RQFoundation::detail {

template <class Index, Weightable Item>
class RunSequence {
 public:
  static constexpr Index kNil = -1;

  // The sequence starts as the items numbered in `sequence`, in that order.
  RunSequence(const std::vector<Item>& items, const std::vector<Index>& sequence)
      : items_(items), nodes_(items.size()) {
    struct SpineEntry {
      std::uint64_t priority;
      Index id;
      std::size_t position;
    };
    std::vector<SpineEntry> spine;  // the right spine built so far
    std::vector<std::size_t> leftmost(sequence.size());
    std::vector<Index> weightBefore(sequence.size() + 1, 0);
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      weightBefore[i + 1] = weightBefore[i] + weightOf(sequence[i]);
    }
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      const Index id = sequence[i];
      const std::uint64_t rank = priority(id);
      const SpineEntry* last = nullptr;
      SpineEntry popped{};
      while (!spine.empty() && spine.back().priority < rank) {
        popped = spine.back();
        last = &popped;
        spine.pop_back();
      }
      Node& node = nodes_[static_cast<std::size_t>(id)];
      node.left = last ? last->id : kNil;
      if (last) nodes_[static_cast<std::size_t>(last->id)].parent = id;
      if (!spine.empty()) {
        nodes_[static_cast<std::size_t>(spine.back().id)].right = id;
        node.parent = spine.back().id;
      }
      spine.push_back({rank, id, i});
      // A left subtree is complete once its root is popped: its runs are the
      // ones from its leftmost run up to this one.
      leftmost[i] = last ? leftmost[last->position] : i;
      node.throughSize = static_cast<Index>(i - leftmost[i] + 1);
      node.throughWeight = weightBefore[i + 1] - weightBefore[leftmost[i]];
    }
    root_ = spine.empty() ? kNil : spine.front().id;
    front_ = sequence.empty() ? kNil : sequence.front();
  }

  bool empty() const { return root_ == kNil; }

  Index front() const { return front_; }

  // Brings the node of `id` and its `levels` lowest ancestors into the cache,
  // reading (and so expecting cached) all but the last of them. Called for
  // runs that will be looked up soon, with more levels as the use draws near.
  void prefetch(Index id, int levels) const {
    for (; levels > 0 && id != kNil; --levels) id = nodes_[id].parent;
    if (id != kNil) __builtin_prefetch(&nodes_[id]);
  }

  // Position of `id` in the sequence and the sum of the weights before it.
  std::pair<Index, Index> positionAndWeightBefore(Index id) const {
    const Node& node = nodes_[id];
    Index position = node.throughSize - 1;
    Index weight = node.throughWeight - weightOf(id);
    for (Index child = id, parent = node.parent; parent != kNil;
         child = parent, parent = nodes_[parent].parent) {
      const Node& above = nodes_[parent];
      if (above.right == child) {
        position += above.throughSize;
        weight += above.throughWeight;
      }
    }
    return {position, weight};
  }

  // `weight` is the run's own, passed by callers that have it at hand.
  void erase(Index id, Index weight) {
    Node& node = nodes_[id];
    const Index replacement =
        merge(node.left, node.throughSize - 1, node.throughWeight - weight, node.right);
    const Index parent = node.parent;
    if (replacement != kNil) nodes_[replacement].parent = parent;
    if (parent == kNil) {
      root_ = replacement;
    } else {
      Node& above = nodes_[parent];
      if (above.left == id) {
        above.left = replacement;
        above.throughSize -= 1;
        above.throughWeight -= weight;
      } else {
        above.right = replacement;
      }
      for (Index child = parent, up = above.parent; up != kNil;
           child = up, up = nodes_[up].parent) {
        Node& higher = nodes_[up];
        if (higher.left == child) {
          higher.throughSize -= 1;
          higher.throughWeight -= weight;
        }
      }
    }
    node = Node{};
    if (id == front_) {
      front_ = root_;
      if (front_ != kNil) {
        while (nodes_[front_].left != kNil) front_ = nodes_[front_].left;
      }
    }
  }

  // Inserts the (erased) run `id` so that `position` runs precede it; answers
  // the sum of the weights before it.
  Index insert(Index id, Index position) {
    if (position == 0) front_ = id;
    const Index weight = weightOf(id);
    const std::uint64_t rank = priority(id);
    Index parent = kNil;
    bool asLeft = false;
    Index current = root_;
    Index weightBefore = 0;
    while (current != kNil && priority(current) > rank) {
      Node& here = nodes_[current];
      parent = current;
      if (position < here.throughSize) {
        here.throughSize += 1;
        here.throughWeight += weight;
        asLeft = true;
        current = here.left;
      } else {
        position -= here.throughSize;
        weightBefore += here.throughWeight;
        asLeft = false;
        current = here.right;
      }
    }
    const auto [left, right, leftWeight] = split(current, position);
    Node& node = nodes_[id];
    node.left = left;
    node.right = right;
    if (left != kNil) nodes_[left].parent = id;
    if (right != kNil) nodes_[right].parent = id;
    node.throughSize = position + 1;
    node.throughWeight = leftWeight + weight;
    node.parent = parent;
    if (parent == kNil) {
      root_ = id;
    } else if (asLeft) {
      nodes_[parent].left = id;
    } else {
      nodes_[parent].right = id;
    }
    return weightBefore + leftWeight;
  }

 private:
  struct Node {
    Index left = kNil;
    Index right = kNil;
    Index parent = kNil;
    Index throughSize = 1;    // runs in the left subtree, plus this one
    Index throughWeight = 0;  // their weights
  };

  Index weightOf(Index id) const {
    return static_cast<Index>(items_[static_cast<std::size_t>(id)].weight());
  }

  static std::uint64_t priority(Index id) {
    std::uint64_t x = static_cast<std::uint64_t>(id) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }

  // Joins two trees, every run of `left` (of the given size and weight)
  // preceding every run of `right`.
  Index merge(Index left, Index leftSize, Index leftWeight, Index right) {
    if (left == kNil) return right;
    if (right == kNil) return left;
    if (priority(left) > priority(right)) {
      Node& top = nodes_[left];
      const Index joined =
          merge(top.right, leftSize - top.throughSize, leftWeight - top.throughWeight, right);
      top.right = joined;
      nodes_[joined].parent = left;
      return left;
    }
    Node& top = nodes_[right];
    const Index joined = merge(left, leftSize, leftWeight, top.left);
    top.left = joined;
    top.throughSize += leftSize;
    top.throughWeight += leftWeight;
    nodes_[joined].parent = right;
    return right;
  }

  // Splits off the first `count` runs of the tree at `id`; answers both
  // parts and the weight of the first.
  std::tuple<Index, Index, Index> split(Index id, Index count) {
    if (id == kNil) return {kNil, kNil, 0};
    Node& node = nodes_[id];
    node.parent = kNil;
    if (count < node.throughSize) {
      const auto [left, right, leftWeight] = split(node.left, count);
      node.left = right;
      if (right != kNil) nodes_[right].parent = id;
      node.throughSize -= count;
      node.throughWeight -= leftWeight;
      return {left, id, leftWeight};
    }
    const auto [left, right, leftWeight] = split(node.right, count - node.throughSize);
    node.right = left;
    if (left != kNil) nodes_[left].parent = id;
    return {id, right, node.throughWeight + leftWeight};
  }

  const std::vector<Item>& items_;
  std::vector<Node> nodes_;
  Index root_ = kNil;
  Index front_ = kNil;
};

}  // namespace RQFoundation::detail

namespace RQFoundation::detail {

// The same interface for the common case in which no run is ever inserted:
// the runs then keep their initial order, and a Fenwick tree over the initial
// positions (eight bytes a run, so it stays in the cache) counts and weighs
// the ones still present in front of a run.
template <class Index, Weightable Item>
class FenwickRunSequence {
 public:
  explicit FenwickRunSequence(const std::vector<Item>& items)
      : items_(items), present_(items.size(), 1), tree_(items.size() + 1) {
    for (std::size_t i = 1; i <= items.size(); ++i) {
      tree_[i].count += 1;
      tree_[i].weight += static_cast<Index>(items[i - 1].weight());
      const std::size_t parent = i + (i & (~i + 1));
      if (parent <= items.size()) {
        tree_[parent].count += tree_[i].count;
        tree_[parent].weight += tree_[i].weight;
      }
    }
  }

  Index front() {
    while (!present_[front_]) ++front_;
    return static_cast<Index>(front_);
  }

  // The first entries that looking up and erasing `id` read.
  void prefetch(Index id) const {
    __builtin_prefetch(&tree_[static_cast<std::size_t>(id)]);
    __builtin_prefetch(&tree_[static_cast<std::size_t>(id) + 1]);
  }

  std::pair<Index, Index> positionAndWeightBefore(Index id) const {
    Index count = 0;
    Index weight = 0;
    for (auto i = static_cast<std::size_t>(id); i > 0; i &= i - 1) {
      count += tree_[i].count;
      weight += tree_[i].weight;
    }
    return {count, weight};
  }

  void erase(Index id, Index weight) {
    present_[static_cast<std::size_t>(id)] = 0;
    for (auto i = static_cast<std::size_t>(id) + 1; i < tree_.size(); i += i & (~i + 1)) {
      tree_[i].count -= 1;
      tree_[i].weight -= weight;
    }
  }

  // The runs still present, in order.
  std::vector<Index> presentRuns() const {
    std::vector<Index> runs;
    for (std::size_t id = front_; id < present_.size(); ++id) {
      if (present_[id]) runs.push_back(static_cast<Index>(id));
    }
    return runs;
  }

 private:
  struct Entry {
    Index count = 0;
    Index weight = 0;
  };

  const std::vector<Item>& items_;
  std::vector<std::uint8_t> present_;
  std::vector<Entry> tree_;
  std::size_t front_ = 0;
};

}  // namespace RQFoundation::detail
