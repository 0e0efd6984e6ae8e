// StateMachine: a small finite-state machine over a caller's state and event
// types. One transition function maps (state, event) to the next state or to
// nothing; firing an event either moves the machine, with a notice before it
// leaves the old state and one after it enters the new one, or reports an
// invalid transition. Not thread-safe; callbacks run on the firing thread and
// may fire again (the nested call runs to completion inside the callback).
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace RQFoundation {

// Marker interfaces. A type adopts one by deriving from it; a type that
// cannot derive (an enumeration) adopts it by specialising IsState/IsEvent.
struct State {};
struct Event {};

template <class T>
struct IsState : std::is_base_of<State, T> {};
template <class T>
struct IsEvent : std::is_base_of<Event, T> {};

template <class T>
concept StateType = IsState<T>::value && std::is_copy_constructible_v<T>;
template <class T>
concept EventType = IsEvent<T>::value && std::is_copy_constructible_v<T>;

template <StateType S, EventType E>
class StateMachine;

template <StateType S, EventType E>
class Transition {
 public:
  const S& from() const { return from_; }
  const S& to() const { return to_; }
  const E& event() const { return event_; }

 private:
  friend class StateMachine<S, E>;
  Transition(S from, S to, E event)
      : from_(std::move(from)), to_(std::move(to)), event_(std::move(event)) {}

  S from_;
  S to_;
  E event_;
};

template <StateType S, EventType E>
class StateMachine {
 public:
  using Mapping = std::function<std::optional<S>(const S&, const E&)>;
  using InvalidTransitionCallback = std::function<void(StateMachine&, const S&, const E&)>;
  using TransitionCallback = std::function<void(StateMachine&, const Transition<S, E>&)>;

  StateMachine(S initialState, Mapping mapping)
      : mapping_(std::move(mapping)), currentState_(std::move(initialState)) {}
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  S currentState() const { return currentState_; }

  void fire(const E& event) {
    std::optional<S> next = mapping_(currentState_, event);
    if (!next) {
      // Copies, so that a callback may replace itself while it runs.
      if (InvalidTransitionCallback callback = invalidTransition_) {
        callback(*this, S(currentState_), event);
      }
      return;
    }
    if (TransitionCallback callback = willLeaveState_) {
      callback(*this, Transition<S, E>(currentState_, *next, event));
    }
    // Taken after willLeaveState: a transition fired from inside it is what
    // this one leaves, and is then overwritten.
    S previous = currentState_;
    currentState_ = std::move(*next);
    if (TransitionCallback callback = didEnterState_) {
      callback(*this, Transition<S, E>(std::move(previous), currentState_, event));
    }
  }

  // Called for an event the mapping rejects; does nothing until replaced.
  const InvalidTransitionCallback& invalidTransition() const { return invalidTransition_; }
  void setInvalidTransition(InvalidTransitionCallback callback) {
    invalidTransition_ = std::move(callback);
  }
  const TransitionCallback& willLeaveState() const { return willLeaveState_; }
  void setWillLeaveState(TransitionCallback callback) { willLeaveState_ = std::move(callback); }
  const TransitionCallback& didEnterState() const { return didEnterState_; }
  void setDidEnterState(TransitionCallback callback) { didEnterState_ = std::move(callback); }

 private:
  Mapping mapping_;
  S currentState_;
  InvalidTransitionCallback invalidTransition_ = [](StateMachine&, const S&, const E&) {};
  TransitionCallback willLeaveState_;
  TransitionCallback didEnterState_;
};

}  // namespace RQFoundation
