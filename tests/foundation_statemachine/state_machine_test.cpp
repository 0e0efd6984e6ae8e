/*
 * Runs the state machine template on a small door model whose transitions are decided by one rule
 * function. An event passed to fire() is put to the rules: a returned state leads to the
 * will-leave callback, the change of state and the did-enter callback, while nullopt leads to the
 * invalid-transition callback and leaves the state as it was. The tests count or log these
 * callbacks, so they fix the order of the steps as well as the final state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RQFoundation/StateMachine/StateMachine.h"

// A door: an enumeration adopts State through the trait, an event type by
// deriving from Event.
enum class Door { kOpen, kClosed, kLocked };
// The specialization has to stand before the first use that instantiates the trait for Door, which
// is why it precedes the Machine alias.
template <>
struct RQFoundation::IsState<Door> : std::true_type {};

namespace {

using namespace RQFoundation;

struct Action : Event {
  std::string name;
  explicit Action(std::string name) : name(std::move(name)) {}
};

using Machine = StateMachine<Door, Action>;

// Returning nullopt rejects the event. Returning the present state, as "knock" does from any
// state, still accepts it. "lock" is accepted from kClosed alone, so an open door must be closed
// first.
std::optional<Door> doorRules(const Door& state, const Action& action) {
  if (action.name == "close" && state == Door::kOpen) return Door::kClosed;
  if (action.name == "open" && state == Door::kClosed) return Door::kOpen;
  if (action.name == "lock" && state == Door::kClosed) return Door::kLocked;
  if (action.name == "unlock" && state == Door::kLocked) return Door::kClosed;
  if (action.name == "knock") return state;
  return std::nullopt;
}

TEST(StateMachine, RejectedEventReportsOnceAndKeepsTheState) {
  Machine machine(Door::kOpen, doorRules);
  EXPECT_EQ(machine.currentState(), Door::kOpen);
  machine.fire(Action("lock"));  // the default reaction does nothing
  int calls = 0;
  machine.setInvalidTransition([&](Machine& sender, const Door& state, const Action& action) {
    ++calls;
    EXPECT_EQ(&sender, &machine);
    EXPECT_EQ(state, Door::kOpen);
    EXPECT_EQ(action.name, "lock");
  });
  // FAIL() returns from the enclosing function, which works here because the lambda returns void.
  // Reaching it would mean that a rejected event was announced as a departure.
  machine.setWillLeaveState([](Machine&, const Transition<Door, Action>&) { FAIL(); });
  machine.fire(Action("lock"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(machine.currentState(), Door::kOpen);

  // Clearing the callback restores the silent reaction, so calls stays at 1 although another
  // "lock" is rejected.
  machine.setInvalidTransition(nullptr);
  machine.fire(Action("lock"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(machine.currentState(), Door::kOpen);
}

TEST(StateMachine, AcceptedEventNotifiesAroundTheStateChange) {
  Machine machine(Door::kOpen, doorRules);
  std::vector<std::string> log;
  // step is captured by value because the returned lambda outlives this call; log is shared by
  // reference so that both callbacks write into one sequence.
  auto record = [&](const char* step) {
    return [&log, step](Machine& sender, const Transition<Door, Action>& t) {
      // The casts print enumerators by position: kOpen is 0, kClosed 1, kLocked 2. Logging
      // currentState() beside from and to shows whether the change had already been made.
      log.push_back(std::string(step) + " current=" + std::to_string(int(sender.currentState())) +
                    " " + std::to_string(int(t.from())) + "->" + std::to_string(int(t.to())) +
                    " " + t.event().name);
    };
  };
  machine.setWillLeaveState(record("will"));
  machine.setDidEnterState(record("did"));
  machine.fire(Action("close"));
  machine.fire(Action("knock"));  // staying in a state is a transition too
  EXPECT_EQ(log, (std::vector<std::string>{"will current=0 0->1 close", "did current=1 0->1 close",
                                           "will current=1 1->1 knock",
                                           "did current=1 1->1 knock"}));

  Machine quiet(Door::kClosed, doorRules);
  quiet.fire(Action("lock"));
  EXPECT_EQ(quiet.currentState(), Door::kLocked);
}

TEST(StateMachine, NestedFiresRunToCompletionInsideTheCallback) {
  // From willLeaveState: the outer transition still sets its own state, and
  // reports leaving the state the nested one had set.
  Machine machine(Door::kClosed, doorRules);
  std::vector<std::string> entered;
  // The outer "lock" is accepted from kClosed before this runs. The nested "open" then completes
  // as 1->0, and the outer one resumes as 0->2. The name check keeps the nested event from firing
  // yet another.
  machine.setWillLeaveState([](Machine& sender, const Transition<Door, Action>& t) {
    if (t.event().name == "lock") sender.fire(Action("open"));
  });
  machine.setDidEnterState([&](Machine&, const Transition<Door, Action>& t) {
    entered.push_back(t.event().name + ":" + std::to_string(int(t.from())) + "->" +
                      std::to_string(int(t.to())));
  });
  machine.fire(Action("lock"));
  EXPECT_EQ(machine.currentState(), Door::kLocked);
  EXPECT_EQ(entered, (std::vector<std::string>{"open:1->0", "lock:0->2"}));

  // From didEnterState: the nested transition has the last word.
  Machine chained(Door::kOpen, doorRules);
  // By now the state is kClosed, so the nested "lock" is judged from there and accepted.
  chained.setDidEnterState([](Machine& sender, const Transition<Door, Action>& t) {
    if (t.event().name == "close") sender.fire(Action("lock"));
  });
  chained.fire(Action("close"));
  EXPECT_EQ(chained.currentState(), Door::kLocked);
}

}  // namespace
