// Directory bundles: Name.app/Contents/{Info.plist, MacOS/, Resources/}.
//
// A bundle reads its Info.plist once, when it is opened, and keeps that
// dictionary; callers that must see a file replaced on disk read the file
// again themselves. Bundles are immutable after opening: share them and use
// them from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyList.h"

namespace platform {

class Bundle {
 public:
  // The bundle at path: a folder that holds a "Contents" folder. None when
  // path is no such folder.
  static std::shared_ptr<Bundle> atURL(const std::filesystem::path& path);
  // The bundle of the running process, found from its executable's path.
  static std::shared_ptr<Bundle> mainBundle();
  // The main bundle a process with this executable would have: the bundle
  // around ".../Name.app/Contents/MacOS/exe", or else a bundle for the
  // executable's folder with no Info.plist, no identifier and no resources.
  static std::shared_ptr<Bundle> forExecutable(const std::filesystem::path& executable);

  const std::filesystem::path& bundleURL() const { return bundleURL_; }
  // Contents/Resources; none for a folder that is not a directory bundle.
  std::optional<std::filesystem::path> resourceURL() const;
  // "CFBundleIdentifier" when it is a string.
  std::optional<std::string> bundleIdentifier() const;
  // Contents/MacOS/ followed by "CFBundleExecutable", when that file exists.
  std::optional<std::filesystem::path> executableURL() const;
  std::optional<std::string> executablePath() const;
  // Contents/MacOS/name, when that file exists.
  std::optional<std::filesystem::path> URLForAuxiliaryExecutable(std::string_view name) const;
  // The Info.plist as read when the bundle was opened (empty when there is
  // none or it is no dictionary).
  const PropertyList::Dictionary& infoDictionary() const { return infoDictionary_; }
  const PropertyList* objectForInfoDictionaryKey(std::string_view key) const;

  Bundle(std::filesystem::path bundleURL, bool isDirectoryBundle);

 private:
  std::filesystem::path bundleURL_;
  bool isDirectoryBundle_;
  PropertyList::Dictionary infoDictionary_;
};

}  // namespace platform
