/*
 * Checks how the array controller reports edits to its observers. A batch calls willChange on the
 * observers, runs the edits, compares the array with its state at the start of the batch, then
 * delivers the transform and finally didChange. A registration lives as long as its token, so the
 * tests hold tokens in variables and release them on purpose. The shared log shows the order of
 * calls across observers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RQFoundation/Diff/ObservableArrayController.h"

namespace {

using RQFoundation::AnyObserverToken;
using RQFoundation::EditTransform;
using Controller = RQFoundation::ObservableArrayController<std::string>;

// Registers an observer that writes "<name>:will", "<name>:<transform>" and
// "<name>:did" to a shared log.
std::shared_ptr<Controller::ObserverToken> observe(Controller& controller, const std::string& name,
                                                   std::vector<std::string>& log) {
  // The name is copied because the argument is often a temporary string. The log is held by
  // reference, so it must outlive the registration; tests declare it before the tokens, which are
  // then destroyed first.
  return controller.addObserverWithCallbacks(
      [&log, name] { log.push_back(name + ":will"); },
      [&log, name](const EditTransform<std::string>& transform) {
        log.push_back(name + ":" + transform.description());
      },
      [&log, name] { log.push_back(name + ":did"); });
}

TEST(ObservableArrayController, BatchNotifiesEveryObserverInThreeSteps) {
  Controller controller({"A"});
  std::vector<std::string> log;
  const auto first = observe(controller, "1", log);
  const auto second = observe(controller, "2", log);

  // A batch without edits still goes through all three steps, with an empty transform. Each step
  // reaches both observers before the next one begins.
  controller.change([] {});
  EXPECT_EQ(log, (std::vector<std::string>{"1:will", "2:will", "1:<None>", "2:<None>", "1:did",
                                           "2:did"}));

  log.clear();
  controller.change([&] {
    EXPECT_EQ(log.size(), 2u);  // willChange came first
    controller.append("B");
  });
  EXPECT_EQ(log, (std::vector<std::string>{"1:will", "2:will", "1:<inserted: [1]>",
                                           "2:<inserted: [1]>", "1:did", "2:did"}));
  EXPECT_EQ(controller.array(), (std::vector<std::string>{"A", "B"}));
}

TEST(ObservableArrayController, EditsOutsideABatchNotifyNobody) {
  Controller controller({"A", "B"});
  std::vector<std::string> log;
  const auto token = observe(controller, "1", log);
  controller.append("C");
  controller.insert("Z", 0);
  // Z A B C loses the element at 1, the A.
  controller.remove(1);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(controller.array(), (std::vector<std::string>{"Z", "B", "C"}));
  // The next batch compares against the array as it is when the batch begins.
  controller.change([&] { controller.remove(0); });
  // Entry 0 is willChange, so entry 1 holds the transform. Its single deletion shows that the
  // three earlier edits are not reported late.
  EXPECT_EQ(log[1], "1:<deleted: [0]>");
}

TEST(ObservableArrayController, TokensCarryIncreasingIdentifiersAndUnregisterWhenReleased) {
  Controller controller;
  std::vector<std::string> log;
  auto first = observe(controller, "1", log);
  auto second = observe(controller, "2", log);
  EXPECT_EQ(first->identifier(), 1);
  EXPECT_EQ(second->identifier(), 2);
  // The identifier 2 is not given out again afterwards: the next observer gets 3.
  controller.removeObserver(second);
  // The returned token is a temporary that dies at the end of this statement and takes its
  // observer with it. Only `first` is then still registered.
  EXPECT_EQ(observe(controller, "3", log)->identifier(), 3);  // released at once

  EXPECT_TRUE(controller.hasObservers());
  first.reset();
  EXPECT_FALSE(controller.hasObservers());
  controller.change([] {});
  EXPECT_TRUE(log.empty());
}

TEST(ObservableArrayController, RemoveObserverIgnoresForeignAndStaleTokens) {
  class OtherToken : public AnyObserverToken {};
  Controller controller;
  Controller other;
  std::vector<std::string> log;
  const auto token = observe(controller, "1", log);
  // Both controllers number their observers from 1, so a removal that compared identifiers alone
  // would drop `token`'s observer here.
  const auto foreign = observe(other, "other", log);  // same identifier, other controller
  auto stale = observe(controller, "2", log);
  controller.removeObserver(stale);

  controller.removeObserver(std::make_shared<OtherToken>());
  controller.removeObserver(nullptr);
  controller.removeObserver(foreign);
  controller.removeObserver(stale);
  // Releasing a token whose observer was already removed must leave the remaining observer in
  // place.
  stale.reset();

  controller.change([] {});
  EXPECT_EQ(log, (std::vector<std::string>{"1:will", "1:<None>", "1:did"}));
  other.change([] {});
  // Three entries came from the first controller and three from the other, so the foreign observer
  // is still registered where it belongs.
  EXPECT_EQ(log.size(), 6u);
}

TEST(ObservableArrayController, TokensOutliveTheirControllerHarmlessly) {
  auto released = std::make_shared<int>(0);
  auto controller = std::make_unique<Controller>();
  const auto token = controller->addObserverWithCallbacks([released] {}, nullptr, nullptr);
  // One reference is the local variable and the other is the copy captured in the stored callback.
  EXPECT_EQ(released.use_count(), 2);
  controller.reset();
  // The token held neither the controller nor the observer's callbacks.
  EXPECT_EQ(released.use_count(), 1);
}

TEST(ObservableArrayController, ObserversChangingDuringAStepAffectTheNextStep) {
  Controller controller;
  std::vector<std::string> log;
  std::shared_ptr<Controller::ObserverToken> late;
  std::shared_ptr<Controller::ObserverToken> leaving = observe(controller, "leaving", log);
  const auto first = controller.addObserverWithCallbacks(
      [&] {
        // Registered during the willChange step, "late" is not called in that step but takes part
        // in the next two. "leaving" was registered earlier, so it has already logged its
        // willChange when it is released here.
        if (!late) late = observe(controller, "late", log);
        leaving.reset();
      },
      nullptr, nullptr);

  controller.change([] {});
  // "leaving" heard the willChange step it was released in, and nothing after.
  EXPECT_EQ(log, (std::vector<std::string>{"leaving:will", "late:<None>", "late:did"}));
}

TEST(ObservableArrayController, NestedBatchesReportTheirOwnChanges) {
  Controller controller({"A"});
  std::vector<std::string> log;
  const auto token = controller.addObserverWithCallbacks(
      nullptr, [&](const EditTransform<std::string>& t) { log.push_back(t.description()); },
      nullptr);
  controller.change([&] {
    controller.append("B");
    controller.change([&] { controller.append("C"); });
  });
  // The inner batch ends first and compares A B with A B C, giving [2]. The outer one started from
  // A alone, so it reports both additions.
  EXPECT_EQ(log, (std::vector<std::string>{"<inserted: [2]>", "<inserted: [1, 2]>"}));
}

TEST(ObservableArrayControllerDeathTest, EditOutsideTheArrayStops) {
  Controller controller({"A"});
  // With one element, 0 is the only index to remove, while insertion also accepts 1, the end. Each
  // death check runs in a child process, so the second still sees the unchanged array.
  EXPECT_DEATH(controller.remove(1), "outside the array");
  EXPECT_DEATH(controller.insert("B", 2), "outside the array");
}

}  // namespace
