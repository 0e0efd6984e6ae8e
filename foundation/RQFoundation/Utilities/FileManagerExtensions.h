// File-system conveniences that first look whether an item exists, and the
// user's Documents and Application Support folders.
//
// "Throws" in the comments below means the answer carries the file manager's
// error unchanged. Any thread.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/Error.h"
#include "platform/FileManager.h"

namespace RQFoundation {

// Creates the folder with its missing parents when nothing exists at the
// path; does nothing (and reports nothing) when a file or folder is there.
std::expected<void, platform::Error> createDirectoryIfNotExistsAtURL(
    const std::filesystem::path& url,
    platform::FileManager& fileManager = platform::FileManager::defaultManager());

// With replaceDestination, first removes the destination as
// removeItemAtURLIfExists does (ignoring a failure); then copies, throwing a
// failure to copy (an existing destination included).
std::expected<void, platform::Error> copyItem(
    const std::filesystem::path& at, const std::filesystem::path& to, bool replaceDestination,
    platform::FileManager& fileManager = platform::FileManager::defaultManager());

// Removes the item when it exists; a failure to remove is ignored.
void removeItemAtURLIfExists(const std::filesystem::path& url,
                             platform::FileManager& fileManager = platform::FileManager::defaultManager());

// Removes the item when it exists; a failure to remove is thrown.
std::expected<void, platform::Error> removeItemIfExists(
    const std::filesystem::path& at,
    platform::FileManager& fileManager = platform::FileManager::defaultManager());

// Whether anything exists at the path.
bool fileExists(const std::filesystem::path& at,
                platform::FileManager& fileManager = platform::FileManager::defaultManager());
bool fileExistsAt(const std::filesystem::path& url,
                  platform::FileManager& fileManager = platform::FileManager::defaultManager());

// The last Documents folder of the user domain.
std::filesystem::path applicationDocumentsDirectory();
// The last Application Support folder of the user domain followed by the
// main bundle's identifier, or "unknown" without one. Not created.
std::filesystem::path applicationSupportDir();

}  // namespace RQFoundation
