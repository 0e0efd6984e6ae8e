// What the window shows for each status, and where its texts come from.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "TemporaryDirectory.h"
#include "UI/DisplayState.h"
#include "UI/HelperLocalizations.h"

using installer::DisplayState;
using installer::HelperDaemonStatus;
using installer::HelperLocalizations;

namespace {

// Points the strings lookup at a Resources folder of the test's own.
class Strings : public ::testing::Test {
 protected:
  // The resources folder starts out empty, so a test sees the built-in English texts until it
  // writes a table.
  void SetUp() override {
    if (const char* language = ::getenv("LANGUAGE")) savedLanguage_ = language;
    ::setenv("LANGUAGE", "en", 1);
    HelperLocalizations::setResourcesDirectoryForTesting(resources_.path());
  }
  void TearDown() override {
    // Ends the override before the folder is deleted along with the fixture, so later tests do not
    // look into a folder that is gone.
    HelperLocalizations::setResourcesDirectoryForTesting(std::nullopt);
    if (savedLanguage_.empty()) {
      ::unsetenv("LANGUAGE");
    } else {
      ::setenv("LANGUAGE", savedLanguage_.c_str(), 1);
    }
  }
  // Entries are placed in the property list as they are, so they must be finished key and string
  // elements with XML characters already escaped. Tables may be written for several languages in
  // one test.
  void writeTable(const std::string& language, const std::string& entries) {
    resources_.write(language + ".lproj/Localizable.strings",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                         entries + "</dict></plist>\n");
    HelperLocalizations::setResourcesDirectoryForTesting(resources_.path());
  }
  relay::testing::TemporaryDirectory resources_;
  std::string savedLanguage_;
};

}  // namespace

// In these rows the first flag is true only while installing or uninstalling. The second is true
// while installing and once installed, but false again when an update is due, so that toggling the
// switch can start it.
TEST_F(Strings, EachStatusShowsItsRow) {
  struct Row {
    HelperDaemonStatus status;
    DisplayState shown;
  } rows[] = {
      {HelperDaemonStatus::uninstalled(), {false, false, "Plugin is not installed."}},
      {HelperDaemonStatus::uninstalling(), {true, false, "Uninstalling\u2026"}},
      {HelperDaemonStatus::installing(), {true, true, "Installing\u2026"}},
      {HelperDaemonStatus::installedAndRunning(false), {false, true, "Plugin is installed."}},
      {HelperDaemonStatus::installedAndRunning(true),
       {false, false, "Toggle a switch to update the plugin."}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(installer::displayState(row.status), row.shown) << row.shown.statusText;
    // The round trip must keep the argument as well, or the two installedAndRunning rows would
    // decode to the same status.
    EXPECT_EQ(HelperDaemonStatus::decoded(row.status.encoded()), row.status);
  }
}

TEST_F(Strings, WithoutATableEveryTextIsItsDefault) {
  EXPECT_EQ(HelperLocalizations::pluginProductName(), "Pindrake Helper Plugin");
  EXPECT_EQ(HelperLocalizations::hintHelperPluginPurpose("Pindrake Helper Plugin", "Pindrake"),
            "Pindrake Helper Plugin provides Relay Paste functionality for Pindrake. Use the "
            "switch above to install or uninstall the plugin.");
  EXPECT_EQ(HelperLocalizations::pluginStatusInstalling(), "Installing\u2026");
}

TEST_F(Strings, TableOfThePreferredLanguageWinsAndMissingKeysFallBack) {
  writeTable("en", "<key>PluginStatusInstalled</key><string>English installed</string>");
  // The numbered places let a translation reorder its arguments: %2$@ takes the second,
  // "Pindrake", %1$@ the first, "50% %@", and %% becomes a single percent sign. The bytes C3 BC
  // are a UTF-8 "ü".
  writeTable("de",
             "<key>PluginStatusInstalled</key><string>Installiert.</string>"
             "<key>HintHelperPluginPurpose</key><string>F\xC3\xBCr %2$@: %1$@ (100%%)</string>");
  ::setenv("LANGUAGE", "de_DE.UTF-8", 1);
  // Set again after the language and tables have changed, as is done after each such change in
  // this test. "de_DE.UTF-8" has to find the table named just "de".
  HelperLocalizations::setResourcesDirectoryForTesting(resources_.path());
  EXPECT_EQ(HelperLocalizations::pluginStatusInstalled(), "Installiert.");
  // This key is in neither table, so the built-in text is used.
  EXPECT_EQ(HelperLocalizations::pluginStatusNotInstalled(), "Plugin is not installed.");
  // Names are inserted verbatim, even when they look like formats.
  EXPECT_EQ(HelperLocalizations::hintHelperPluginPurpose("50% %@", "Pindrake"),
            "F\xC3\xBCr Pindrake: 50% %@ (100%)");

  ::setenv("LANGUAGE", "fr", 1);
  HelperLocalizations::setResourcesDirectoryForTesting(resources_.path());
  // No French table exists, so the English one is used. Its text differs on purpose from the
  // built-in "Plugin is installed.", which shows that the table was read and not the default.
  EXPECT_EQ(HelperLocalizations::pluginStatusInstalled(), "English installed");
}
