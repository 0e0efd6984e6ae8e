// ObservableArrayController: owns an array and lets observers follow batched
// changes to it. Each batch tells every observer that it begins, hands it the
// EditTransform from the array before the batch to the array after it, and
// tells it that the batch has ended. Observation lasts as long as the token
// returned at registration. Not thread-safe: the controller, its batches and
// the destruction of its tokens belong to one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "RQFoundation/Diff/ArrayDiff.h"
#include "RQFoundation/Diff/EditTransform.h"

namespace RQFoundation {

// What every controller's tokens have in common, so that removeObserver()
// can be handed any token and ignore the ones that are not its own.
class AnyObserverToken {
 public:
  virtual ~AnyObserverToken() = default;
  AnyObserverToken(const AnyObserverToken&) = delete;
  AnyObserverToken& operator=(const AnyObserverToken&) = delete;

 protected:
  AnyObserverToken() = default;
};

template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class ObservableArrayController {
 public:
  struct Callbacks {
    std::function<void()> willChange;
    std::function<void(const EditTransform<T>&)> changes;
    std::function<void()> didChange;
  };

  // Destroying the token runs onDeinit once, which unregisters the observer
  // if both the controller and the observer still exist. It refers to them
  // weakly, so a token never keeps a controller or its callbacks alive.
  class ObserverToken final : public AnyObserverToken {
   public:
    ObserverToken(std::int64_t identifier, std::function<void()> onDeinit)
        : identifier_(identifier), onDeinit_(std::move(onDeinit)) {}
    ~ObserverToken() override {
      if (onDeinit_) onDeinit_();
    }
    std::int64_t identifier() const { return identifier_; }

   private:
    friend class ObservableArrayController;
    std::int64_t identifier_;
    std::function<void()> onDeinit_;
    std::weak_ptr<void> owner_;  // identifies the issuing controller
  };

  explicit ObservableArrayController(std::vector<T> array = {})
      : storage_(std::make_shared<Storage>()) {
    storage_->array = std::move(array);
  }
  ObservableArrayController(const ObservableArrayController&) = delete;
  ObservableArrayController& operator=(const ObservableArrayController&) = delete;

  std::vector<T> array() const { return storage_->array; }

  // Runs one batch around `callback`; every batch notifies, even one that
  // changes nothing. Each notification step calls the observers registered
  // when the step starts.
  template <class Callback>
  void change(Callback&& callback) {
    // The batch keeps the state alive should an observer drop the controller.
    const std::shared_ptr<Storage> storage = storage_;
    // Each batch compares against its own starting point, so that a batch
    // started from inside another reports only its own changes.
    std::vector<T> arrayBeforeChanges = storage->array;
    for (const auto& entry : snapshot(*storage)) {
      if (entry->callbacks.willChange) entry->callbacks.willChange();
    }
    std::invoke(callback);
    const EditTransform<T> transform =
        editTransform<T, Hash, Equal>(arrayBeforeChanges, storage->array);
    arrayBeforeChanges.clear();
    for (const auto& entry : snapshot(*storage)) {
      if (entry->callbacks.changes) entry->callbacks.changes(transform);
    }
    for (const auto& entry : snapshot(*storage)) {
      if (entry->callbacks.didChange) entry->callbacks.didChange();
    }
  }

  // These notify nobody by themselves; call them inside change().
  void append(T element) { storage_->array.push_back(std::move(element)); }
  void insert(T element, std::int64_t at) {
    auto& array = storage_->array;
    if (at < 0 || static_cast<std::uint64_t>(at) > array.size()) {
      preconditionFailure("insert(_:at:) outside the array");
    }
    array.insert(array.begin() + static_cast<std::ptrdiff_t>(at), std::move(element));
  }
  void remove(std::int64_t at) {
    auto& array = storage_->array;
    if (at < 0 || static_cast<std::uint64_t>(at) >= array.size()) {
      preconditionFailure("remove(at:) outside the array");
    }
    array.erase(array.begin() + static_cast<std::ptrdiff_t>(at));
  }

  std::shared_ptr<ObserverToken> addObserverWithCallbacks(
      std::function<void()> willChange, std::function<void(const EditTransform<T>&)> changes,
      std::function<void()> didChange) {
    Storage& storage = *storage_;
    if (storage.lastUsedIdentifier == std::numeric_limits<std::int64_t>::max()) {
      preconditionFailure("observer identifiers exhausted");
    }
    const std::int64_t identifier = ++storage.lastUsedIdentifier;
    auto entry = std::make_shared<ObserverEntry>(
        identifier, Callbacks{std::move(willChange), std::move(changes), std::move(didChange)});
    std::weak_ptr<Storage> weakStorage = storage_;
    std::weak_ptr<ObserverEntry> weakEntry = entry;
    auto token = std::make_shared<ObserverToken>(identifier, [weakStorage, weakEntry] {
      const auto storage = weakStorage.lock();
      const auto entry = weakEntry.lock();
      if (storage && entry) std::erase(storage->observerEntries, entry);
    });
    token->owner_ = storage_;
    storage.observerEntries.push_back(std::move(entry));
    return token;
  }

  // Unregisters the observer of `token`; tokens of other controllers, other
  // objects and tokens whose observer is gone are ignored. A token matches
  // only the controller that issued it: identifiers count per controller, so
  // another controller's token of the same type may carry the identifier of
  // one of ours and must not remove it.
  void removeObserver(const std::shared_ptr<AnyObserverToken>& token) {
    const auto* ours = dynamic_cast<const ObserverToken*>(token.get());
    if (ours == nullptr || ours->owner_.owner_before(storage_) ||
        storage_.owner_before(ours->owner_)) {
      return;
    }
    auto& entries = storage_->observerEntries;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry->identifier == ours->identifier();
    });
    if (found != entries.end()) entries.erase(found);
  }

  bool hasObservers() const { return !storage_->observerEntries.empty(); }

 private:
  struct ObserverEntry {
    ObserverEntry(std::int64_t identifier, Callbacks callbacks)
        : identifier(identifier), callbacks(std::move(callbacks)) {}
    std::int64_t identifier;
    Callbacks callbacks;
  };

  struct Storage {
    std::vector<T> array;
    std::int64_t lastUsedIdentifier = 0;
    std::vector<std::shared_ptr<ObserverEntry>> observerEntries;
  };

  // A copy of the entries keeps each one (and the callback being run) alive
  // while observers register, unregister or release tokens mid-step.
  static std::vector<std::shared_ptr<ObserverEntry>> snapshot(const Storage& storage) {
    return storage.observerEntries;
  }

  [[noreturn]] static void preconditionFailure(const char* what) {
    std::fprintf(stderr, "ObservableArrayController: precondition failed: %s\n", what);
    std::abort();
  }

  std::shared_ptr<Storage> storage_;
};

}  // namespace RQFoundation
