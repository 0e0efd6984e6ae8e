/*
 * Looks up the installer's texts in a strings table that is read once, on the first lookup, and
 * then cached. Every text getter goes through localizedString, which falls back to the English
 * text given in the code. The table comes from the first preferred language whose file can be
 * read. The cache and the test override share one mutex, and changing the override empties the
 * cache.
 */
#include "UI/HelperLocalizations.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/Bundle.h"
#include "platform/ProcessInfo.h"
#include "platform/PropertyList.h"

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

// Replaces "%@" placeholders in order, or "%1$@"/"%2$@" by position; "%%" is
// a percent sign. Arguments are inserted verbatim.
std::string substitute(const std::string& format, const std::vector<std::string>& arguments) {
  std::string out;
  // Counts only plain "%@" placeholders; positional ones leave it alone.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out.push_back(format[i]);
      continue;
    }
    if (format[i + 1] == '@') {
      // A placeholder without a matching argument is dropped from the output.
      if (next < arguments.size()) out += arguments[next];
      ++next;
      ++i;
    } else if (format[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else if (i + 3 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9' &&
               format[i + 2] == '$' && format[i + 3] == '@') {
      // "%2$@" gives index 1, so "%2$@, %1$@" with the arguments A and B becomes "B, A".
      std::size_t index = static_cast<std::size_t>(format[i + 1] - '1');
      if (index < arguments.size()) out += arguments[index];
      // Together with the loop's own increment this skips all four characters of the placeholder.
      i += 3;
    } else {
      // An unknown sequence stays as it is: the percent sign is copied here and the next character
      // in the next round, so "%d" remains "%d".
      out.push_back('%');
    }
  }
  return out;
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
