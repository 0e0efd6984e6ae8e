#include "RQFoundation/Utilities/FileManagerExtensions.h"

#include "platform/Bundle.h"

namespace RQFoundation {
namespace {

std::filesystem::path lastURL(platform::SearchPathDirectory directory) {
  auto urls = platform::FileManager::defaultManager().urls(directory);
  // The platform always lists one; the home folder stands in should it not.
  if (urls.empty()) return platform::FileManager::defaultManager().homeDirectory();
  return urls.back();
}

}  // namespace

std::expected<void, platform::Error> createDirectoryIfNotExistsAtURL(
    const std::filesystem::path& url, platform::FileManager& fileManager) {
  if (fileManager.fileExists(url)) return {};
  return fileManager.createDirectory(url, true);
}

std::expected<void, platform::Error> copyItem(const std::filesystem::path& at,
                                              const std::filesystem::path& to,
                                              bool replaceDestination,
                                              platform::FileManager& fileManager) {
  if (replaceDestination) removeItemAtURLIfExists(to, fileManager);
  return fileManager.copyItem(at, to);
}

void removeItemAtURLIfExists(const std::filesystem::path& url, platform::FileManager& fileManager) {
  if (fileExistsAt(url, fileManager)) (void)fileManager.removeItem(url);
}

std::expected<void, platform::Error> removeItemIfExists(const std::filesystem::path& at,
                                                        platform::FileManager& fileManager) {
  if (!fileExists(at, fileManager)) return {};
  return fileManager.removeItem(at);
}

bool fileExists(const std::filesystem::path& at, platform::FileManager& fileManager) {
  return fileManager.fileExists(at);
}

bool fileExistsAt(const std::filesystem::path& url, platform::FileManager& fileManager) {
  return fileManager.fileExists(url);
}

std::filesystem::path applicationDocumentsDirectory() {
  return lastURL(platform::SearchPathDirectory::documents);
}

std::filesystem::path applicationSupportDir() {
  auto identifier = platform::Bundle::mainBundle()->bundleIdentifier();
  return lastURL(platform::SearchPathDirectory::applicationSupport) /
         (identifier && !identifier->empty() ? *identifier : std::string("unknown"));
}

}  // namespace RQFoundation
