// User defaults: a dictionary of preferences per domain, kept as a property
// list named after the domain (normally a bundle identifier) in the user's
// preferences folder. Every change is written through at once, atomically, so
// that another process (or a later launch) reads either the old or the new
// file; every read looks at the file again, so changes made by another
// process are seen. Dates are stored as property-list dates.
//
// Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/PropertyList.h"

namespace platform {

class UserDefaults {
 public:
  // The standard domain: the main bundle's identifier, or the process name
  // when the main bundle has none.
  static UserDefaults& standard();
  // The defaults of a domain, in <preferences folder>/<domain>.plist; the
  // folder is resolved on every access (it follows HOME and XDG_CONFIG_HOME).
  static std::shared_ptr<UserDefaults> forDomain(std::string domain);
  // Defaults that live only in memory, for tests.
  static std::shared_ptr<UserDefaults> inMemory();

  const std::string& domain() const { return domain_; }
  // Where the domain is stored; none for in-memory defaults.
  std::optional<std::filesystem::path> fileURL() const;

  std::optional<PropertyList> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<PropertyList::Date> dateForKey(std::string_view key) const;
  // Stores value under key and writes the domain; answers the write's
  // failure, if any (the value is then not stored). A file that is there but
  // cannot be read is that read error, and is left as it is; a missing file
  // holds no values, and one that does not parse is replaced.
  std::expected<void, Error> setObject(std::string_view key, PropertyList value);
  std::expected<void, Error> removeObjectForKey(std::string_view key);

  UserDefaults(std::string domain, bool persistent);

 private:
  std::expected<PropertyList::Dictionary, Error> load() const;
  std::expected<void, Error> store(const PropertyList::Dictionary& values);

  const std::string domain_;
  const bool persistent_;
  mutable std::mutex mutex_;
  PropertyList::Dictionary memory_;
};

}  // namespace platform
