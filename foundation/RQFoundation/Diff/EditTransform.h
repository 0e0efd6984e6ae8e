// EditTransform: a replayable list of single-element steps (deletions, then
// insertions, then moves) that turns one array into another. Produced by
// editTransform() in ArrayDiff.h and handed to the observers of an
// ObservableArrayController.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace RQFoundation {

// Removes the element at `index` of the array as it is when the step is replayed.
template <class T>
struct DeleteAction {
  std::int64_t index = 0;
  T object;

  bool operator==(const DeleteAction&) const = default;
  std::string description() const { return std::to_string(index); }
};

// Inserts `object` at `index` of the array as it is when the step is replayed.
template <class T>
struct InsertAction {
  std::int64_t index = 0;
  T object;

  bool operator==(const InsertAction&) const = default;
  std::string description() const { return std::to_string(index); }
};

// Removes the element at `from` and inserts `object` at `to`.
template <class T>
struct MoveAction {
  std::int64_t from = 0;
  std::int64_t to = 0;
  T object;

  bool operator==(const MoveAction&) const = default;
  std::string description() const { return std::to_string(from) + " -> " + std::to_string(to); }
};

// One replay step; the alternatives keep the order delete, insert, move.
template <class T>
using EditTransformAction = std::variant<DeleteAction<T>, InsertAction<T>, MoveAction<T>>;

template <class T>
class EditTransform {
 public:
  EditTransform() = default;
  EditTransform(std::vector<DeleteAction<T>> deleted, std::vector<InsertAction<T>> inserted,
                std::vector<MoveAction<T>> moved)
      : deleted_(std::move(deleted)), inserted_(std::move(inserted)), moved_(std::move(moved)) {}

  const std::vector<DeleteAction<T>>& deleted() const { return deleted_; }
  const std::vector<InsertAction<T>>& inserted() const { return inserted_; }
  const std::vector<MoveAction<T>>& moved() const { return moved_; }

  std::size_t count() const { return deleted_.size() + inserted_.size() + moved_.size(); }

  std::vector<T> deletedObjects() const { return objectsOf(deleted_); }
  std::vector<T> insertedObjects() const { return objectsOf(inserted_); }
  std::vector<T> movedObjects() const { return objectsOf(moved_); }

  // Calls `callback` once per step in replay order: the deletions last one
  // first (so that ascending old positions stay valid while removing), then
  // the insertions and the moves in list order.
  template <class Callback>
  void apply(Callback&& callback) const {
    for (auto it = deleted_.rbegin(); it != deleted_.rend(); ++it) {
      std::invoke(callback, EditTransformAction<T>(std::in_place_index<0>, *it));
    }
    for (const auto& action : inserted_) {
      std::invoke(callback, EditTransformAction<T>(std::in_place_index<1>, action));
    }
    for (const auto& action : moved_) {
      std::invoke(callback, EditTransformAction<T>(std::in_place_index<2>, action));
    }
  }

  std::string description() const {
    std::string text;
    appendPart(text, "deleted: ", deleted_);
    appendPart(text, "inserted: ", inserted_);
    appendPart(text, "moved: ", moved_);
    return "<" + (text.empty() ? std::string("None") : text) + ">";
  }

  bool operator==(const EditTransform&) const = default;

 private:
  template <class Action>
  static std::vector<T> objectsOf(const std::vector<Action>& actions) {
    std::vector<T> objects;
    objects.reserve(actions.size());
    for (const auto& action : actions) objects.push_back(action.object);
    return objects;
  }

  template <class Action>
  static void appendPart(std::string& text, const char* label, const std::vector<Action>& actions) {
    if (actions.empty()) return;
    if (!text.empty()) text += ", ";
    text += label;
    text += '[';
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (i > 0) text += ", ";
      text += actions[i].description();
    }
    text += ']';
  }

  std::vector<DeleteAction<T>> deleted_;
  std::vector<InsertAction<T>> inserted_;
  std::vector<MoveAction<T>> moved_;
};

}  // namespace RQFoundation

// A move hashes its positions first, then its object.
template <class T>
struct std::hash<RQFoundation::MoveAction<T>> {
  std::size_t operator()(const RQFoundation::MoveAction<T>& action) const {
    std::size_t seed = std::hash<std::int64_t>{}(action.from);
    auto combine = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    combine(std::hash<std::int64_t>{}(action.to));
    combine(std::hash<T>{}(action.object));
    return seed;
  }
};
