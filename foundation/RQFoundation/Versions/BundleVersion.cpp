#include "RQFoundation/Versions/BundleVersion.h"

namespace RQFoundation {

std::optional<std::filesystem::path> infoDictionaryURL(const platform::Bundle& bundle) {
  auto resources = bundle.resourceURL();
  if (!resources) return std::nullopt;
  return resources->parent_path() / "Info.plist";
}

std::optional<platform::PropertyList::Dictionary> uncachedInfoDictionary(
    const platform::Bundle& bundle) {
  auto url = infoDictionaryURL(bundle);
  if (!url) return std::nullopt;
  auto list = platform::readPropertyList(*url);
  if (!list || !list->isDictionary()) return std::nullopt;
  return std::move(*list->dictionaryValue());
}

std::optional<SemanticVersion> version(const platform::Bundle& bundle) {
  auto info = uncachedInfoDictionary(bundle);
  if (!info) return std::nullopt;
  auto it = info->find("CFBundleShortVersionString");
  if (it == info->end() || !it->second.isString()) return std::nullopt;
  return SemanticVersion::fromString(*it->second.stringValue());
}

}  // namespace RQFoundation
