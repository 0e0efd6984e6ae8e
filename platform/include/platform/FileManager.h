// The file manager and the user-domain folders.
//
// Items are named by absolute paths. The user's folders are not macOS's
// ~/Library tree: their roots follow HOME and the XDG base-directory
// variables (see the README), read on every call, so that a test can point
// them at a temporary home. Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <optional>
#include <vector>

#include "platform/Error.h"
#include "platform/FileErrors.h"

namespace platform {

enum class SearchPathDirectory {
  library,             // ${XDG_DATA_HOME:-$HOME/.local/share}
  applicationSupport,  // ${XDG_DATA_HOME:-$HOME/.local/share}
  preferences,         // ${XDG_CONFIG_HOME:-$HOME/.config}
  caches,              // ${XDG_CACHE_HOME:-$HOME/.cache}
  documents,           // ${XDG_DOCUMENTS_DIR:-$HOME/Documents}
};

enum class FileType { regular, directory, symbolicLink, other };

struct FileAttributes {
  FileType type = FileType::other;
  std::uint32_t ownerAccountID = 0;
  std::uint32_t groupOwnerAccountID = 0;
  std::uint32_t posixPermissions = 0;  // the permission bits (07777)
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modificationDate;
};

class FileManager {
 public:
  static FileManager& defaultManager();

  // The user's home folder: HOME, or the password database's entry.
  std::filesystem::path homeDirectory() const;
  // The folders of the user domain for directory; the last one is the one to use.
  std::vector<std::filesystem::path> urls(SearchPathDirectory directory) const;

  // The per-user temporary directory, created on first use with mode 0700:
  // ${XDG_RUNTIME_DIR}/tmp when XDG_RUNTIME_DIR is set, else
  // ${TMPDIR:-/tmp}/relay-<uid>, or ${XDG_CACHE_HOME:-$HOME/.cache}/relay-<uid>
  // when another user holds that name (a folder or a link). Refused with an
  // Error (NSCocoaErrorDomain, NSFileWriteNoPermissionError) when it exists
  // but is no directory, is a symbolic link, belongs to another user or is
  // open to group or others.
  std::expected<std::filesystem::path, Error> temporaryDirectory() const;
  // Where the per-user temporary directory lies, without creating or checking it.
  std::filesystem::path temporaryDirectoryPath() const;
  // The per-user runtime folder, where programs keep state that lives as
  // long as the session: XDG_RUNTIME_DIR when it names a folder of this
  // user's closed to everyone else, otherwise ${TMPDIR:-/tmp}/relay-runtime-<uid>,
  // made with mode 0700 (in the cache folder instead when another user holds
  // that name, as for temporaryDirectory()). A fallback folder of the user's
  // that is not private to them is refused (as for temporaryDirectory()),
  // never used.
  std::expected<std::filesystem::path, Error> userRuntimeDirectory() const;
  // The folders userRuntimeDirectory() may answer in this user's runs, as
  // far as this run can name them: XDG_RUNTIME_DIR when set, /run/user/<uid>
  // (where a login session's usually is), and the fallbacks below TMPDIR,
  // /tmp and the cache folder. Each once; neither made nor checked.
  std::vector<std::filesystem::path> possibleUserRuntimeDirectories() const;
  // Makes path (and any missing folders on the way) a folder of this user's
  // that nobody else may enter, on a path nobody else can change (see
  // verifySafePath); refused like temporaryDirectory().
  std::expected<void, Error> makePrivateDirectory(const std::filesystem::path& path) const;

  struct SafePathOptions {
    // Missing folders on the way (and the item itself) are made with mode 0700.
    bool createMissingFolders = false;
    // The item must be this user's own folder or file, closed to group and others.
    bool privateItem = false;
  };
  // Checks that nobody but this user (and the superuser) can change what a path
  // leads to (a relative one is taken from the working folder). Walking from "/" without following links, every
  // folder on the way and the item itself must belong to this user or the
  // superuser and be writable by nobody else, unless it is a sticky folder
  // (such as /tmp), whose entries only their owners may rename. A link
  // anywhere on the way is refused, and so is "..". Refusals are Errors of
  // NSCocoaErrorDomain (NSFileWriteNoPermissionError) naming the item and
  // why; a missing item is the usual file error.
  std::expected<void, Error> verifySafePath(const std::filesystem::path& path,
                                            SafePathOptions options) const;
  std::expected<void, Error> verifySafePath(const std::filesystem::path& path) const {
    return verifySafePath(path, SafePathOptions{});
  }
  // verifySafePath for each path in order, answering the first refusal or
  // error; the folders a path shares with the one before it are looked at
  // once (and held open) instead of walked again.
  std::expected<void, Error> verifySafePaths(std::span<const std::filesystem::path> paths,
                                             SafePathOptions options) const;
  std::expected<void, Error> verifySafePaths(std::span<const std::filesystem::path> paths) const {
    return verifySafePaths(paths, SafePathOptions{});
  }

  // Whether anything exists at path; a symbolic link counts by its target.
  bool fileExists(const std::filesystem::path& path) const;
  bool fileExists(const std::filesystem::path& path, bool* isDirectory) const;

  std::expected<void, Error> createDirectory(const std::filesystem::path& path,
                                             bool withIntermediateDirectories = true) const;
  // Copies a file, a symbolic link (as a link) or a whole folder tree. The
  // destination must not exist (NSFileWriteFileExistsError otherwise).
  std::expected<void, Error> copyItem(const std::filesystem::path& source,
                                      const std::filesystem::path& destination) const;
  // Moves by renaming; across file systems by copying, then removing.
  std::expected<void, Error> moveItem(const std::filesystem::path& source,
                                      const std::filesystem::path& destination) const;
  // Puts the item at replacement where original is, in one step where the
  // file system can exchange two names (the two must lie on one file
  // system), and then removes the original; without an original it is a
  // plain rename. Elsewhere the original is moved aside first and put back
  // should the rename fail. On failure the original stays in its place. An
  // original that cannot be removed afterwards is left at replacement's
  // name, unreported: the replacement is in place.
  std::expected<void, Error> replaceItem(const std::filesystem::path& original,
                                         const std::filesystem::path& replacement) const;
  // Removes a file, a link (not its target) or a whole folder tree.
  std::expected<void, Error> removeItem(const std::filesystem::path& path) const;
  // The attributes of the item itself (a link is not followed).
  std::expected<FileAttributes, Error> attributesOfItem(const std::filesystem::path& path) const;
  std::expected<void, Error> setPosixPermissions(const std::filesystem::path& path,
                                                 std::uint32_t permissions) const;
  // The entries of a folder (full paths, sorted by name, without "." and "..").
  std::expected<std::vector<std::filesystem::path>, Error> contentsOfDirectory(
      const std::filesystem::path& path) const;
};

}  // namespace platform
