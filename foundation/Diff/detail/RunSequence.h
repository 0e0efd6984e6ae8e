// RunSequence: the not-yet-placed runs of the reorder planning, as an
// implicit treap. Every operation the planning needs (the front run, the
// position of a run and the weight in front of it, removing a run, inserting
// one at a position) costs O(log n) instead of a linear search or shift.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace RQFoundation::detail {

template <class Index>
class RunSequence {
 public:
  static constexpr Index kNil = -1;

  // The sequence starts as the runs 0 .. weights.size() - 1 in that order.
  explicit RunSequence(const std::vector<Index>& weights) : nodes_(weights.size()) {
    std::uint64_t state = 0x853c49e6748fea9bULL;
    std::vector<Index> spine;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      // xorshift: any well spread priorities keep the tree shallow.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      Node& node = nodes_[i];
      node.priority = static_cast<std::uint32_t>(state >> 32);
      node.weight = weights[i];
      const auto id = static_cast<Index>(i);
      Index last = kNil;
      while (!spine.empty() && nodes_[spine.back()].priority < node.priority) {
        last = spine.back();
        spine.pop_back();
      }
      node.left = last;
      if (last != kNil) nodes_[last].parent = id;
      if (!spine.empty()) {
        nodes_[spine.back()].right = id;
        node.parent = spine.back();
      }
      spine.push_back(id);
    }
    root_ = spine.empty() ? kNil : spine.front();
    computeAggregates();
  }

  bool empty() const { return root_ == kNil; }

  Index front() const {
    Index node = root_;
    while (nodes_[node].left != kNil) node = nodes_[node].left;
    return node;
  }

  // Position of `id` in the sequence and the sum of the weights before it.
  std::pair<Index, Index> positionAndWeightBefore(Index id) const {
    const Node& node = nodes_[id];
    Index position = sizeOf(node.left);
    Index weight = weightOf(node.left);
    for (Index child = id, parent = node.parent; parent != kNil;
         child = parent, parent = nodes_[parent].parent) {
      const Node& above = nodes_[parent];
      if (above.right == child) {
        position += sizeOf(above.left) + 1;
        weight += weightOf(above.left) + above.weight;
      }
    }
    return {position, weight};
  }

  void erase(Index id) {
    Node& node = nodes_[id];
    const Index replacement = merge(node.left, node.right);
    const Index parent = node.parent;
    if (replacement != kNil) nodes_[replacement].parent = parent;
    if (parent == kNil) {
      root_ = replacement;
    } else if (nodes_[parent].left == id) {
      nodes_[parent].left = replacement;
    } else {
      nodes_[parent].right = replacement;
    }
    for (Index above = parent; above != kNil; above = nodes_[above].parent) {
      nodes_[above].size -= 1;
      nodes_[above].weightSum -= node.weight;
    }
    node.left = node.right = node.parent = kNil;
  }

  // Inserts the (erased) run `id` so that `position` runs precede it; answers
  // the sum of the weights before it.
  Index insert(Index id, Index position) {
    Node& node = nodes_[id];
    Index parent = kNil;
    bool asLeft = false;
    Index current = root_;
    Index weightBefore = 0;
    while (current != kNil && nodes_[current].priority > node.priority) {
      Node& here = nodes_[current];
      here.size += 1;
      here.weightSum += node.weight;
      parent = current;
      const Index leftSize = sizeOf(here.left);
      if (position <= leftSize) {
        asLeft = true;
        current = here.left;
      } else {
        position -= leftSize + 1;
        weightBefore += weightOf(here.left) + here.weight;
        asLeft = false;
        current = here.right;
      }
    }
    auto [left, right] = split(current, position);
    node.left = left;
    node.right = right;
    if (left != kNil) nodes_[left].parent = id;
    if (right != kNil) nodes_[right].parent = id;
    update(id);
    weightBefore += weightOf(left);
    node.parent = parent;
    if (parent == kNil) {
      root_ = id;
    } else if (asLeft) {
      nodes_[parent].left = id;
    } else {
      nodes_[parent].right = id;
    }
    return weightBefore;
  }

 private:
  struct Node {
    Index left = kNil;
    Index right = kNil;
    Index parent = kNil;
    Index size = 1;
    Index weight = 0;
    Index weightSum = 0;
    std::uint32_t priority = 0;
  };

  Index sizeOf(Index id) const { return id == kNil ? 0 : nodes_[id].size; }
  Index weightOf(Index id) const { return id == kNil ? 0 : nodes_[id].weightSum; }

  void update(Index id) {
    Node& node = nodes_[id];
    node.size = 1 + sizeOf(node.left) + sizeOf(node.right);
    node.weightSum = node.weight + weightOf(node.left) + weightOf(node.right);
  }

  void computeAggregates() {
    // Post-order without recursion: the initial tree can be deep in the
    // unlucky case, the later ones only by chance.
    if (root_ == kNil) return;
    std::vector<std::pair<Index, bool>> stack{{root_, false}};
    while (!stack.empty()) {
      auto [id, childrenDone] = stack.back();
      stack.pop_back();
      if (childrenDone) {
        update(id);
        continue;
      }
      stack.push_back({id, true});
      if (nodes_[id].left != kNil) stack.push_back({nodes_[id].left, false});
      if (nodes_[id].right != kNil) stack.push_back({nodes_[id].right, false});
    }
  }

  // Joins two trees, every run of `left` preceding every run of `right`.
  Index merge(Index left, Index right) {
    if (left == kNil) return right;
    if (right == kNil) return left;
    if (nodes_[left].priority > nodes_[right].priority) {
      const Index joined = merge(nodes_[left].right, right);
      nodes_[left].right = joined;
      nodes_[joined].parent = left;
      update(left);
      return left;
    }
    const Index joined = merge(left, nodes_[right].left);
    nodes_[right].left = joined;
    nodes_[joined].parent = right;
    update(right);
    return right;
  }

  // Splits off the first `count` runs of the tree at `id`.
  std::pair<Index, Index> split(Index id, Index count) {
    if (id == kNil) return {kNil, kNil};
    Node& node = nodes_[id];
    const Index leftSize = sizeOf(node.left);
    if (count <= leftSize) {
      auto [left, right] = split(node.left, count);
      node.left = right;
      if (right != kNil) nodes_[right].parent = id;
      if (left != kNil) nodes_[left].parent = kNil;
      update(id);
      node.parent = kNil;
      return {left, id};
    }
    auto [left, right] = split(node.right, count - leftSize - 1);
    node.right = left;
    if (left != kNil) nodes_[left].parent = id;
    if (right != kNil) nodes_[right].parent = kNil;
    update(id);
    node.parent = kNil;
    return {id, right};
  }

  std::vector<Node> nodes_;
  Index root_ = kNil;
};

}  // namespace RQFoundation::detail
