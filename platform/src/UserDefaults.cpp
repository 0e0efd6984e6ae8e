/*
 * Keeps key-value preferences for a domain, in a property list file or, for a non-persistent
 * object, in memory. A lookup loads the whole dictionary and picks one key; a change loads it,
 * alters one entry and stores it all again. load() and store() take no lock themselves, so the
 * public methods hold mutex_ around the whole sequence to keep another thread's change from
 * slipping in between.
 */
#include "platform/UserDefaults.h"

#include <cerrno>

#include "platform/Bundle.h"
#include "platform/FileManager.h"
#include "platform/ProcessInfo.h"

namespace platform {

UserDefaults::UserDefaults(std::string domain, bool persistent)
    : domain_(std::move(domain)), persistent_(persistent) {}

UserDefaults& UserDefaults::standard() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit. The
  // process name serves as the domain when there is no bundle identifier.
  static UserDefaults* defaults = [] {
    auto identifier =
        Bundle::mainBundle() ? Bundle::mainBundle()->bundleIdentifier() : std::nullopt;
    return new UserDefaults(identifier.value_or(processName()), true);
  }();
  return *defaults;
}

std::shared_ptr<UserDefaults> UserDefaults::forDomain(std::string domain) {
  return std::make_shared<UserDefaults>(std::move(domain), true);
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
  return std::make_shared<UserDefaults>("memory", false);
}

std::optional<std::filesystem::path> UserDefaults::fileURL() const {
  if (!persistent_) return std::nullopt;
  auto folders = FileManager::defaultManager().urls(SearchPathDirectory::preferences);
  if (folders.empty()) return std::nullopt;
  // A domain is a file name: a separator in it must not lead elsewhere.
  std::string name = domain_;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // These names would give a hidden or misleading file name: an empty domain becomes "_.plist".
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return folders.back() / (name + ".plist");
}

std::expected<PropertyList::Dictionary, Error> UserDefaults::load() const {
  if (!persistent_) return memory_;
  auto file = fileURL();
  // Without a preferences folder reads see an empty dictionary, whereas store() reports an error.
  if (!file) return PropertyList::Dictionary{};
  auto values = PropertyListFileCache::shared().read(*file);
  if (!values) {
    // A missing file holds no values yet, and a damaged one is given up (the
    // next change replaces it). Any other failure to read (no permission, an
    // I/O error) must not be taken for "empty": the next change would
    // overwrite everything the file holds.
    const auto& underlying = values.error().underlyingError();
    const bool missing = underlying && underlying->domain() == NSPOSIXErrorDomain &&
                         underlying->code() == ENOENT;
    if (!missing && values.error().code() != NSPropertyListReadCorruptError) {
      return std::unexpected(values.error());
    }
    return PropertyList::Dictionary{};
  }
  // A readable list whose root is not a dictionary also counts as empty, and the next change
  // replaces it.
  if (!values->isDictionary()) return PropertyList::Dictionary{};
  return *values->dictionaryValue();
}

std::expected<void, Error> UserDefaults::store(const PropertyList::Dictionary& values) {
  if (!persistent_) {
    memory_ = values;
    return {};
  }
  auto file = fileURL();
  if (!file)
    return std::unexpected(Error::withDescription(NSCocoaErrorDomain, 4, "no preferences folder"));
  if (auto created = FileManager::defaultManager().createDirectory(file->parent_path(), true);
      !created) {
    // A failed creation does not matter if the folder is there anyway, for instance because
    // another process made it first.
    if (!FileManager::defaultManager().fileExists(file->parent_path()))
      return std::unexpected(created.error());
  }
  return writePropertyList(PropertyList(values), *file, true);
}

std::optional<PropertyList> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto values = load();
  // Callers cannot tell a failed load from an absent key here; only the changing methods pass the
  // error on.
  if (!values) return std::nullopt;
  auto it = values->find(std::string(key));
  if (it == values->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  // No conversion takes place: a value of another type is treated as absent.
  if (!value || !value->isString()) return std::nullopt;
  return *value->stringValue();
}

std::optional<PropertyList::Date> UserDefaults::dateForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  return value->dateValue();
}

std::expected<void, Error> UserDefaults::setObject(std::string_view key, PropertyList value) {
  std::lock_guard lock(mutex_);
  auto values = load();
  // Stopping here protects the file, since storing after a failed load would leave it with this
  // key alone.
  if (!values) return std::unexpected(values.error());
  (*values)[std::string(key)] = std::move(value);
  return store(*values);
}

std::expected<void, Error> UserDefaults::removeObjectForKey(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto values = load();
  if (!values) return std::unexpected(values.error());
  // Removing an absent key succeeds without writing the file.
  if (values->erase(std::string(key)) == 0) return {};
  return store(*values);
}

}  // namespace platform
