// RunSequence: the not-yet-placed runs of the reorder planning, as an
// implicit treap. Every operation the planning needs (the front run, the
// position of a run and the weight in front of it, removing a run, inserting
// one at a position) costs O(log n) instead of a linear search or shift.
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

  // The sequence starts as the items 0 .. items.size() - 1 in that order.
  explicit RunSequence(const std::vector<Item>& items) : items_(items), nodes_(items.size()) {
    // The spine holds (priority, id) of the right spine built so far.
    std::vector<std::pair<std::uint64_t, Index>> spine;
    std::vector<Index> leftmost(items.size());
    std::vector<Index> weightBefore(items.size() + 1, 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      weightBefore[i + 1] = weightBefore[i] + static_cast<Index>(items[i].weight());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto id = static_cast<Index>(i);
      const std::uint64_t rank = priority(id);
      Index last = kNil;
      while (!spine.empty() && spine.back().first < rank) {
        last = spine.back().second;
        spine.pop_back();
      }
      Node& node = nodes_[i];
      node.left = last;
      if (last != kNil) nodes_[last].parent = id;
      if (!spine.empty()) {
        nodes_[spine.back().second].right = id;
        node.parent = spine.back().second;
      }
      spine.push_back({rank, id});
      // A left subtree is complete once its root is popped: its runs are the
      // ones from its leftmost run up to this one.
      leftmost[i] = last == kNil ? id : leftmost[last];
      node.throughSize = id - leftmost[i] + 1;
      node.throughWeight = weightBefore[i + 1] - weightBefore[leftmost[i]];
    }
    root_ = spine.empty() ? kNil : spine.front().second;
    front_ = items.empty() ? kNil : 0;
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

  void erase(Index id) {
    Node& node = nodes_[id];
    const Index weight = weightOf(id);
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
