#include "UI/HelperLocalizations.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/Bundle.h"
#include "platform/ProcessInfo.h"
#include "platform/PropertyList.h"
#include "platform/StringFormat.h"

namespace installer {
namespace {

using Table = std::map<std::string, std::string>;

struct Tables {
  std::mutex mutex;
  std::optional<std::filesystem::path> resourcesOverride;
  // Unset means not read yet; an empty table means it was read and held nothing, and is not read
  // again.
  std::optional<Table> loaded;
};

Tables& tables() {
  static Tables shared;
  return shared;
}

// "de_DE.UTF-8" -> "de"; the variables in the order gettext reads them.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> languages;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = platform::environmentValue(name);
    if (!value || value->empty()) continue;
    // Cuts at the first separator, so "pt_BR.UTF-8" gives "pt" and "de:fr" gives only "de".
    // Without a separator the whole value is used.
    std::string language = value->substr(0, value->find_first_of("_.@:"));
    if (!language.empty() && language != "C" && language != "POSIX") languages.push_back(language);
    // The first variable that is not empty decides, even if it adds no language: with LC_ALL=C and
    // LANG=de_DE the result is just "en" and "Base".
    break;
  }
  languages.push_back("en");
  languages.push_back("Base");
  return languages;
}

Table readTable(const std::optional<std::filesystem::path>& resources) {
  Table table;
  if (!resources) return table;
  for (const auto& language : preferredLanguages()) {
    auto file = *resources / (language + ".lproj") / "Localizable.strings";
    auto list = platform::readPropertyList(file);
    if (!list) continue;
    if (const auto* entries = list->dictionaryValue()) {
      for (const auto& [key, value] : *entries) {
        if (const auto* text = value.stringValue()) table.emplace(key, *text);
      }
    }
    // Tables are not merged. A key missing from this language's file gets the caller's default
    // text, not the text of the next language.
    break;
  }
  return table;
}

// Localized texts take their arguments through "%@" only, in order or by
// position ("%2$@"), so that a translation may reorder them.
std::string substitute(const std::string& format, const std::vector<std::string>& arguments) {
  return platform::formatString(format, arguments.size(), "@",
                                [&](const platform::FormatPlaceholder& placeholder) {
                                  return arguments[placeholder.argument];
                                });
}

}  // namespace

std::string HelperLocalizations::localizedString(const std::string& key,
                                                 const std::string& defaultText) {
  auto& shared = tables();
  // Held while the file is read, so simultaneous first lookups load the table once.
  std::lock_guard lock(shared.mutex);
  if (!shared.loaded) {
    auto resources = shared.resourcesOverride;
    if (!resources) resources = platform::Bundle::mainBundle()->resourceURL();
    shared.loaded = readTable(resources);
  }
  auto it = shared.loaded->find(key);
  return it != shared.loaded->end() ? it->second : defaultText;
}

void HelperLocalizations::setResourcesDirectoryForTesting(
    std::optional<std::filesystem::path> resources) {
  auto& shared = tables();
  std::lock_guard lock(shared.mutex);
  shared.resourcesOverride = std::move(resources);
  shared.loaded.reset();
}

std::string HelperLocalizations::pluginStatusNotInstalled() {
  return localizedString("PluginStatusNotInstalled", "Plugin is not installed.");
}
std::string HelperLocalizations::pluginStatusUninstalling() {
  return localizedString("PluginStatusUninstalling", "Uninstalling\u2026");
}
std::string HelperLocalizations::pluginStatusInstalling() {
  return localizedString("PluginStatusInstalling", "Installing\u2026");
}
std::string HelperLocalizations::pluginStatusInstalled() {
  return localizedString("PluginStatusInstalled", "Plugin is installed.");
}
std::string HelperLocalizations::pluginStatusRequiresUpdate() {
  return localizedString("PluginStatusRequiresUpdate", "Toggle a switch to update the plugin.");
}
std::string HelperLocalizations::hintHelperPluginPurpose(const std::string& pluginName,
                                                         const std::string& mainApplicationName) {
  // A translation may name the application before the plug-in by using "%2$@" and "%1$@".
  return substitute(localizedString("HintHelperPluginPurpose",
                                    "%@ provides Relay Paste functionality for %@. Use the switch "
                                    "above to install or uninstall the plugin."),
                    {pluginName, mainApplicationName});
}
std::string HelperLocalizations::pluginProductName() {
  // Product name: Pindrake Helper Plugin
  return localizedString("PindrakeHelperPluginProductName", "Pindrake Helper Plugin");
}

}  // namespace installer
