#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "TemporaryDirectory.h"
#include "UnprivilegedUser.h"
#include "platform/FileErrors.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"

using platform::PropertyList;
using platform::UserDefaults;

TEST(UserDefaultsTest, WritesThroughToThePreferencesFileAndReadsOtherWritersChanges) {
  relay::testing::TemporaryHome home;
  auto defaults = UserDefaults::forDomain("org.example.defaults-test");
  ASSERT_EQ(defaults->fileURL(), home.path() / ".config" / "org.example.defaults-test.plist");

  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  ASSERT_TRUE(defaults->setObject("when", PropertyList(date)));
  ASSERT_TRUE(defaults->setObject("what", PropertyList("1.3.0")));
  EXPECT_EQ(defaults->dateForKey("when"), date);
  EXPECT_EQ(defaults->stringForKey("what"), "1.3.0");
  // A date is stored as a date, not as text or a number.
  EXPECT_EQ(defaults->stringForKey("when"), std::nullopt);
  // Opened only after both values were set, so finding the date element shows that the setters
  // write at once.
  std::ifstream file(*defaults->fileURL());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("<date>"), std::string::npos);

  // A second instance (another process, a later launch) sees the same values
  // and its changes are seen here.
  auto other = UserDefaults::forDomain("org.example.defaults-test");
  EXPECT_EQ(other->dateForKey("when"), date);
  ASSERT_TRUE(other->removeObjectForKey("what"));
  // This instance has already returned "what" above, so an empty result shows that it does not go
  // on serving an old copy.
  EXPECT_EQ(defaults->objectForKey("what"), std::nullopt);
  // The other instance removed one key and must have kept the rest of the file.
  EXPECT_EQ(defaults->dateForKey("when"), date);
}

TEST(UserDefaultsTest, DamagedFileReadsAsEmptyAndIsReplacedOnTheNextWrite) {
  relay::testing::TemporaryHome home;
  auto defaults = UserDefaults::forDomain("org.example.damaged");
  // Nothing has been saved yet, so the folder may not exist, and opening a stream does not create
  // it.
  std::filesystem::create_directories(defaults->fileURL()->parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  std::ofstream(*defaults->fileURL()) << "<plist><dict><key>half";
  EXPECT_EQ(defaults->objectForKey("half"), std::nullopt);
  ASSERT_TRUE(defaults->setObject("key", PropertyList("value")));
  auto reread = platform::readPropertyList(*defaults->fileURL());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, PropertyList(PropertyList::Dictionary{{"key", PropertyList("value")}}));
}

// Only a missing file reads as empty. One that is there but cannot be read
// (mode 0000 for a user without root's power) fails every change with the
// read error and is left as it was, the user's other values with it.
TEST(UserDefaultsTest, UnreadableFileFailsChangesAndIsNotReplaced) {
  relay::testing::TemporaryHome home;
  auto defaults = UserDefaults::forDomain("org.example.unreadable");
  const auto file = *defaults->fileURL();
  const PropertyList kept(PropertyList::Dictionary{{"PasteShortcuts", PropertyList("keep")}});
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(platform::writePropertyList(kept, file));
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  relay::testing::giveToUnprivilegedUser(home.path());

  int failures = relay::testing::runUnprivileged([&] {
    int wrong = 0;
    auto set = defaults->setObject("lastUpdateAttemptTargetVersion", PropertyList("1.3.0"));
    if (set || set.error().code() != platform::NSFileReadNoPermissionError) wrong |= 1;
    if (defaults->removeObjectForKey("PasteShortcuts")) wrong |= 2;
    return wrong;
  });
  EXPECT_EQ(failures, 0) << "1: setObject, 2: removeObjectForKey did not fail with the read error";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(platform::readPropertyList(file), kept);
}

TEST(UserDefaultsTest, DomainWithSeparatorsStaysInThePreferencesFolder) {
  relay::testing::TemporaryHome home;
  auto defaults = UserDefaults::forDomain("../../escape");
  // Taken literally, this domain would climb two levels up from .config and out of the home
  // folder.
  EXPECT_EQ(defaults->fileURL()->parent_path(), home.path() / ".config");
}
