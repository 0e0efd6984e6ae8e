// ABTestPreferences: where an ABTest remembers its choice, a small text
// key-value store implemented by the caller. InMemoryABTestPreferences keeps
// the values in the process (tests, or callers without persistent storage).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace RQFoundation {

class ABTestPreferences {
 public:
  virtual ~ABTestPreferences() = default;
  virtual std::optional<std::string> storedVersionName(const std::string& key) = 0;
  virtual void storeVersionName(const std::string& versionName, const std::string& key) = 0;
};

class InMemoryABTestPreferences final : public ABTestPreferences {
 public:
  std::optional<std::string> storedVersionName(const std::string& key) override;
  void storeVersionName(const std::string& versionName, const std::string& key) override;

  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace RQFoundation
