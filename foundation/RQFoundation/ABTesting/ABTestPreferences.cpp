/*
 * Stores version names by key in a map, the last one written winning.
 */
#include "RQFoundation/ABTesting/ABTestPreferences.h"

namespace RQFoundation {

std::optional<std::string> InMemoryABTestPreferences::storedVersionName(const std::string& key) {
  // operator[] here would insert an empty name for an unknown key.
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void InMemoryABTestPreferences::storeVersionName(const std::string& versionName,
                                                 const std::string& key) {
  values_[key] = versionName;
}

}  // namespace RQFoundation
