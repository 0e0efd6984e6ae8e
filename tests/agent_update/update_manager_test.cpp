#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "App/CommonError.h"
#include "Update/PindrakeAgentArchiveExtractor.h"
#include "Update/PindrakeBundleFinder.h"
#include "Update/UpdateManager.h"
#include "Update/UserDefaultsUpdatePreferences.h"
#include "UpdateFixtures.h"
#include "platform/UserDefaults.h"

using namespace agent;
using agent::testing::checkAndWait;
using agent::testing::FixedExtractor;
using agent::testing::FixedFinder;
using RQFoundation::SemanticVersion;
using namespace std::chrono_literals;

namespace {

// These paths are only passed along and compared. The fixed finder and extractor do not open them,
// so nothing has to exist there.
const std::filesystem::path kArchive = "/clipboard/Pindrake.app/Contents/Resources/agent.zip";
const std::filesystem::path kUpdater = "/private/PindrakeAgentUpdate/Pindrake Agent Updater.app";

// A manager with its collaborators, which stay reachable so that tests can prepare the store and
// inspect the calls. By default version 1.3.0 is packaged and the archive yields the same version.
// The manager is declared last: it is built from the finished members above it and destroyed
// before them.
struct Harness {
  explicit Harness(SemanticVersion current, SemanticVersion packaged = {1, 3, 0},
                   std::expected<UpdateArchiveExtractionInfo, platform::Error> extraction =
                       UpdateArchiveExtractionInfo{{1, 3, 0}, kUpdater})
      : defaults(platform::UserDefaults::inMemory()),
        preferences(std::make_shared<UserDefaultsUpdatePreferences>(defaults)),
        finder(std::make_shared<FixedFinder>(UpdateInfo{packaged, kArchive})),
        extractor(std::make_shared<FixedExtractor>(extraction)),
        manager(preferences, finder, current, extractor) {}

  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<UserDefaultsUpdatePreferences> preferences;
  std::shared_ptr<FixedFinder> finder;
  std::shared_ptr<FixedExtractor> extractor;
  UpdateManager manager;
};

// No date counts as not recent. The 60 seconds apply in both directions and leave room for slow
// runs and for a date stored in whole seconds.
bool isRecent(std::optional<Date> date) {
  return date && std::chrono::abs(std::chrono::system_clock::now() - *date) < 60s;
}

}  // namespace

TEST(UpdateManagerTest, ExtractsANewerAgentThenRefusesTheSameTargetForAnHour) {
  Harness harness({1, 2, 0});
  auto first = checkAndWait(harness.manager);
  ASSERT_TRUE(first.has_value()) << first.error().description();
  EXPECT_EQ(*first, UpdateResult::extracted(kUpdater));
  EXPECT_EQ(harness.extractor->archives(), std::vector<std::filesystem::path>{kArchive});
  // Kept as the base for the next check, whose earliest permitted time is worked out from the
  // stored date and not from the current one.
  const auto recorded = harness.preferences->lastUpdateAttemptDate();
  EXPECT_TRUE(isRecent(recorded));
  EXPECT_EQ(harness.preferences->lastUpdateAttemptTargetVersion(), SemanticVersion(1, 3, 0));
  // Stored as the version's text, next to a date.
  EXPECT_EQ(harness.defaults->stringForKey("lastUpdateAttemptTargetVersion"), "1.3.0");

  auto second = checkAndWait(harness.manager);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->kind(), UpdateResult::Kind::rejected);
  // Dates go through the property-list store, which keeps whole seconds.
  EXPECT_EQ(second->rejectReason().date(), *recorded + 3600s);
  EXPECT_EQ(second->description(), "rejected: last attempt finished recently (next update: " +
                                       dateDescription(*recorded + 3600s) + ")");
  // Still the one archive of the first check: the refusal comes before any extraction.
  EXPECT_EQ(harness.extractor->archives().size(), 1u);
  // A refused check must not renew the date, or repeated checks would push the next permitted
  // update ever further away.
  EXPECT_EQ(harness.preferences->lastUpdateAttemptDate(), recorded);
}

TEST(UpdateManagerTest, ThrottleAppliesOnlyToARecentAttemptAtTheSamePackagedVersion) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> attemptAge;  // none: no date stored
    std::optional<std::string> storedTarget;         // the raw text stored
    bool rejected;
  };
  const Case cases[] = {
      {"ten minutes ago", 600s, "1.3.0", true}, {"just under an hour", 3599s, "1.3.0", true},
      {"an hour ago", 3600s, "1.3.0", false},   {"in the future", -600s, "1.3.0", true},
      {"over an hour in the future", -3660s, "1.3.0", false},
      {"two years in the future", -2 * 365 * 86400s, "1.3.0", false},
      {"other target", 600s, "1.2.9", false},   {"unreadable target", 600s, "not a version", false},
      {"no target", 600s, std::nullopt, false}, {"no date", std::nullopt, "1.3.0", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Harness harness({1, 2, 0});
    if (testCase.attemptAge) {
      harness.defaults->setObject(
          "lastUpdateAttemptDate",
          platform::PropertyList(std::chrono::system_clock::now() - *testCase.attemptAge));
    }
    if (testCase.storedTarget) {
      harness.defaults->setObject("lastUpdateAttemptTargetVersion",
                                  platform::PropertyList(*testCase.storedTarget));
    }
    auto outcome = checkAndWait(harness.manager);
    ASSERT_TRUE(outcome.has_value());
    if (testCase.rejected) {
      EXPECT_EQ(outcome->kind(), UpdateResult::Kind::rejected);
      EXPECT_TRUE(harness.extractor->archives().empty());
    } else {
      EXPECT_EQ(*outcome, UpdateResult::extracted(kUpdater));
      EXPECT_TRUE(isRecent(harness.preferences->lastUpdateAttemptDate()));
      EXPECT_EQ(harness.preferences->lastUpdateAttemptTargetVersion(), SemanticVersion(1, 3, 0));
    }
  }
}

// There are two ways to need no update. Usually the packaged version already settles it and
// nothing is extracted. In the last case the label 1.3.0 is newer than 1.2.0, so the archive is
// opened, but the agent inside is 1.2.0 as well.
TEST(UpdateManagerTest, NoNewerAgentIsNotNeededButStillRecordsTheAttempt) {
  struct Case {
    SemanticVersion current, packaged, extracted;
    bool extracts;
  };
  const Case cases[] = {
      {{1, 3, 0}, {1, 3, 0}, {1, 3, 0}, false},
      // By weight 1.10.0 and 2.0.0 are equal: neither is newer.
      {{2, 0, 0}, {1, 10, 0}, {1, 10, 0}, false},
      // The archive's own agent decides, whatever the label said.
      {{1, 2, 0}, {1, 3, 0}, {1, 2, 0}, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.current.description() + " against " + testCase.packaged.description());
    Harness harness(testCase.current, testCase.packaged,
                    UpdateArchiveExtractionInfo{testCase.extracted, kUpdater});
    auto outcome = checkAndWait(harness.manager);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, UpdateResult::notNeeded(testCase.current));
    EXPECT_EQ(harness.extractor->archives().size(), testCase.extracts ? 1u : 0u);
    // The packaged version is recorded, not the one found in the archive: 1.3.0 in the last case,
    // although 1.2.0 was extracted.
    EXPECT_EQ(harness.preferences->lastUpdateAttemptTargetVersion(), testCase.packaged);
    // The recorded target equals the packaged version again, so the repeat is refused. Recording
    // the extracted 1.2.0 would have let the last case unpack the same archive on each check.
    auto repeat = checkAndWait(harness.manager);
    ASSERT_TRUE(repeat.has_value());
    EXPECT_EQ(repeat->kind(), UpdateResult::Kind::rejected);
  }
}

TEST(UpdateManagerTest, ErrorsOfTheCollaboratorsReachTheCaller) {
  {
    // Put together by hand because the harness takes only a successful answer for its finder.
    auto defaults = platform::UserDefaults::inMemory();
    auto preferences = std::make_shared<UserDefaultsUpdatePreferences>(defaults);
    auto finder = std::make_shared<FixedFinder>(std::unexpected(
        PindrakeBundleFinder::Error::make(PindrakeBundleFinder::Error::Case::bundleNotFound)));
    // The extractor's empty answer plays no part: the check ends with the finder's error.
    UpdateManager manager(preferences, finder, SemanticVersion(1, 2, 0),
                          std::make_shared<FixedExtractor>(UpdateArchiveExtractionInfo{}));
    auto outcome = checkAndWait(manager);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().localizedDescription(), "update bundle not found");
    // A failed lookup is no attempt.
    EXPECT_EQ(preferences->lastUpdateAttemptDate(), std::nullopt);
  }
  {
    // Here the lookup succeeds and the extraction fails, and that error has to arrive with its
    // identity and text unchanged.
    Harness harness({1, 2, 0}, {1, 3, 0},
                    std::unexpected(PindrakeAgentArchiveExtractor::Error::make(
                        PindrakeAgentArchiveExtractor::Error::Case::updaterNotFound)));
    auto outcome = checkAndWait(harness.manager);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(PindrakeAgentArchiveExtractor::Error::matches(
        outcome.error(), PindrakeAgentArchiveExtractor::Error::Case::updaterNotFound));
    EXPECT_EQ(outcome.error().localizedDescription(), "updater bundle not found");
  }
}

namespace {

// Holds the first check until released, so that later ones queue behind it.
class GatedFinder : public UpdateInfoProvider {
 public:
  std::expected<UpdateInfo, platform::Error> findUpdateInfo() override {
    // Only the first call passes through the gate. A promise can be set, and its future taken,
    // just once, so a second pass would throw.
    if (calls++ == 0) {
      entered.set_value();
      release.get_future().wait();
    }
    // The same version as the manager's current one, so a released check ends as not needed
    // without using the extractor.
    return UpdateInfo{{1, 2, 0}, kArchive};
  }
  std::atomic<int> calls{0};
  // The finder sets entered to say that the first check has arrived, and the test sets release to
  // let it go on.
  std::promise<void> entered, release;
};

}  // namespace

TEST(UpdateManagerTest, ChecksRunOneAtATimeAndACancelledOneEndsInUnknownError) {
  auto preferences =
      std::make_shared<UserDefaultsUpdatePreferences>(platform::UserDefaults::inMemory());
  auto finder = std::make_shared<GatedFinder>();
  UpdateManager manager(preferences, finder, SemanticVersion(1, 2, 0),
                        std::make_shared<FixedExtractor>(UpdateArchiveExtractionInfo{}));
  std::promise<std::expected<UpdateResult, platform::Error>> first, second;
  manager.checkForUpdate([&](auto outcome) { first.set_value(outcome); });
  // Waits until the first check is inside the finder. Only then is it certain that the second one
  // queues behind a running check.
  finder->entered.get_future().wait();
  manager.checkForUpdate([&](auto outcome) { second.set_value(outcome); });
  // The count includes the running check, while the finder has been called once: the second check
  // is waiting and has not started.
  EXPECT_EQ(manager.queue()->operationCount(), 2u);
  EXPECT_EQ(finder->calls.load(), 1);
  // The last operation is the second check. It has to be cancelled before the gate opens, or it
  // could start as soon as the first one ends.
  manager.queue()->operations().back()->cancel();
  finder->release.set_value();
  // A cancelled check still calls its completion. If it did not, this would wait forever.
  auto cancelled = second.get_future().get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(CommonError::matches(cancelled.error(), CommonError::Case::unknown));
  EXPECT_EQ(cancelled.error().localizedDescription(), "Unknown error");
  auto done = first.get_future().get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, UpdateResult::notNeeded({1, 2, 0}));
  // Still one call, so the cancelled check ended without asking the finder.
  EXPECT_EQ(finder->calls.load(), 1);
  // The completions refer to promises on this stack, so the queue is drained before they go out of
  // scope.
  manager.queue()->waitUntilAllOperationsAreFinished();
}

TEST(UpdateTextsTest, ResultsAndReasonsReadAsTheLogShowsThem) {
  // The 250 milliseconds show that fractions are dropped: the text ends its time in 09:51:07. The
  // value counts from a UTC day, which matches the +0000 in the output.
  const Date date =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + 9h + 51min + 7s + 250ms;
  EXPECT_EQ(dateDescription(date), "2026-12-18 09:51:07 +0000");
  EXPECT_EQ(UpdateResult::notNeeded({1, 2, 0}).description(),
            "not needed (current version: 1.2.0)");
  EXPECT_EQ(
      UpdateResult::rejected(UpdateRejectReason::lastAttemptFinishedRecently(date)).description(),
      "rejected: last attempt finished recently (next update: 2026-12-18 09:51:07 +0000)");
  // Paths appear as file URLs, so each space becomes %20.
  EXPECT_EQ(UpdateResult::extracted("/no such/Pindrake Agent Updater.app").description(),
            "extracted to: file:///no%20such/Pindrake%20Agent%20Updater.app");
  EXPECT_EQ((UpdateInfo{{1, 3, 0}, "/a/agent.zip"}.description()),
            "UpdateInfo(version: 1.3.0, archiveURL: file:///a/agent.zip)");
  EXPECT_EQ((UpdateArchiveExtractionInfo{{1, 3, 0}, "/"}.description()),
            "UpdateArchiveExtractionInfo(agentVersion: 1.3.0, updaterURL: file:///)");
  EXPECT_EQ(
      PindrakeBundleFinder::Error::make(PindrakeBundleFinder::Error::Case::updatePackageNotFound)
          .localizedDescription(),
      "update package not found");
  EXPECT_EQ(PindrakeAgentArchiveExtractor::Error::make(
                PindrakeAgentArchiveExtractor::Error::Case::agentNotFound)
                .localizedDescription(),
            "agent bundle not found");
}
