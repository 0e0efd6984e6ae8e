#include "platform/Bundle.h"

#include <mutex>

#include "platform/FileManager.h"
#include "platform/ProcessInfo.h"

namespace platform {
namespace {

bool isDirectory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

bool isFile(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::filesystem::path absoluteNormal(const std::filesystem::path& path) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  // If the current folder can't be determined, the path is still normalised as given.
  if (error) absolute = path;
  auto normal = absolute.lexically_normal();
  // "Name.app/" names the same bundle as "Name.app".
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

}  // namespace

Bundle::Bundle(std::filesystem::path bundleURL, bool isDirectoryBundle)
    : bundleURL_(std::move(bundleURL)), isDirectoryBundle_(isDirectoryBundle) {
  if (!isDirectoryBundle_) return;
  auto info = PropertyListFileCache::shared().read(bundleURL_ / "Contents" / "Info.plist");
  if (info && info->isDictionary()) infoDictionary_ = std::move(*info->dictionaryValue());
}

std::shared_ptr<Bundle> Bundle::atURL(const std::filesystem::path& path) {
  auto url = absoluteNormal(path);
  if (!isDirectory(url) || !isDirectory(url / "Contents")) return nullptr;
  return std::make_shared<Bundle>(url, true);
}

std::shared_ptr<Bundle> Bundle::forExecutable(const std::filesystem::path& executable) {
  auto path = absoluteNormal(executable);
  auto macOS = path.parent_path();
  auto contents = macOS.parent_path();
  // For /Apps/X.app/Contents/MacOS/X the folders match and the bundle is /Apps/X.app. For
  // /usr/bin/tool they don't, and the result is a plain bundle at /usr/bin.
  if (macOS.filename() == "MacOS" && contents.filename() == "Contents") {
    if (auto bundle = atURL(contents.parent_path())) return bundle;
  }
  return std::make_shared<Bundle>(macOS, false);
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  static std::shared_ptr<Bundle> bundle = forExecutable(platform::executablePath());
  return bundle;
}

std::optional<std::filesystem::path> Bundle::resourceURL() const {
  if (!isDirectoryBundle_) return std::nullopt;
  return bundleURL_ / "Contents" / "Resources";
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  auto value = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (!value || !value->isString()) return std::nullopt;
  return *value->stringValue();
}

std::optional<std::filesystem::path> Bundle::executableURL() const {
  auto value = objectForInfoDictionaryKey("CFBundleExecutable");
  if (!value || !value->isString() || value->stringValue()->empty()) return std::nullopt;
  // The name is a file name; one that would step out of MacOS is no executable of this bundle.
  std::filesystem::path name(*value->stringValue());
  if (name.has_parent_path() || name == "." || name == "..") return std::nullopt;
  auto path = bundleURL_ / "Contents" / "MacOS" / name;
  if (!isFile(path)) return std::nullopt;
  return path;
}

std::optional<std::string> Bundle::executablePath() const {
  auto url = executableURL();
  if (!url) return std::nullopt;
  return url->string();
}

std::optional<std::filesystem::path> Bundle::URLForAuxiliaryExecutable(std::string_view name) const {
  if (!isDirectoryBundle_ || name.empty()) return std::nullopt;
  std::filesystem::path file(name);
  if (file.has_parent_path() || file == "." || file == "..") return std::nullopt;
  auto path = bundleURL_ / "Contents" / "MacOS" / file;
  if (!FileManager::defaultManager().fileExists(path)) return std::nullopt;
  return path;
}

const PropertyList* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = infoDictionary_.find(std::string(key));
  // The pointer refers into this bundle's own dictionary, so it must not outlive the bundle. Null
  // means the key is absent.
  return it == infoDictionary_.end() ? nullptr : &it->second;
}

}  // namespace platform
