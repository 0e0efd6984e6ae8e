// The installer's texts: the main bundle's default strings table
// ("Localizable.strings" in the preferred language's folder of Resources), or
// the English default when the table or the key is missing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace installer {

class HelperLocalizations {
 public:
  static std::string pluginStatusNotInstalled();
  static std::string pluginStatusUninstalling();
  static std::string pluginStatusInstalling();
  static std::string pluginStatusInstalled();
  static std::string pluginStatusRequiresUpdate();
  // The hint: the first "%@" receives the plug-in name, the second the main
  // application's name. The names are inserted as they stand, never read as
  // formats themselves.
  static std::string hintHelperPluginPurpose(const std::string& pluginName,
                                             const std::string& mainApplicationName);
  static std::string pluginProductName();

  // The text under key in the main bundle's default table, or defaultText.
  static std::string localizedString(const std::string& key, const std::string& defaultText);

  // Reads tables from this Resources folder instead of the main bundle's
  // (none: the main bundle's again). For tests.
  static void setResourcesDirectoryForTesting(std::optional<std::filesystem::path> resources);
};

}  // namespace installer
