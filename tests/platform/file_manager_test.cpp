#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "TemporaryDirectory.h"
#include "platform/FileManager.h"

namespace {

using platform::FileManager;
using platform::SearchPathDirectory;
using relay::testing::TemporaryDirectory;
using relay::testing::TemporaryHome;

// Sets an environment variable for one scope, or unsets it when the value is null, and puts the
// earlier state back on destruction. The optional keeps "was unset" apart from "was empty".
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(FileManagerTest, UserFoldersFollowHomeAndXDGVariables) {
  TemporaryHome home;
  auto& manager = FileManager::defaultManager();
  auto root = home.path();
  EXPECT_EQ(manager.homeDirectory(), root);
  EXPECT_EQ(manager.urls(SearchPathDirectory::library).back(), root / ".local/share");
  EXPECT_EQ(manager.urls(SearchPathDirectory::applicationSupport).back(), root / ".local/share");
  EXPECT_EQ(manager.urls(SearchPathDirectory::preferences).back(), root / ".config");
  EXPECT_EQ(manager.urls(SearchPathDirectory::caches).back(), root / ".cache");
  EXPECT_EQ(manager.urls(SearchPathDirectory::documents).back(), root / "Documents");

  // Without the XDG variables the roots fall back below HOME; a relative
  // value is ignored as the XDG rules say.
  ScopedVariable data("XDG_DATA_HOME", nullptr);
  ScopedVariable config("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(manager.urls(SearchPathDirectory::library).back(), root / ".local/share");
  EXPECT_EQ(manager.urls(SearchPathDirectory::preferences).back(), root / ".config");
  // The temporary path needs to last only for this statement, as setenv copies the value.
  ScopedVariable documents("XDG_DOCUMENTS_DIR", (root / "Docs").c_str());
  EXPECT_EQ(manager.urls(SearchPathDirectory::documents).back(), root / "Docs");
}

TEST(FileManagerTest, TemporaryDirectoryIsCreatedPrivate) {
  TemporaryHome home;
  auto directory = FileManager::defaultManager().temporaryDirectory();
  ASSERT_TRUE(directory) << directory.error().description();
  EXPECT_EQ(*directory, home.path() / "run" / "tmp");
  struct stat info {};
  ASSERT_EQ(::stat(directory->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask removes the file-type bits and leaves the permission bits, which must allow the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // A second call accepts the folder it made.
  EXPECT_TRUE(FileManager::defaultManager().temporaryDirectory());
}

TEST(FileManagerTest, TemporaryDirectoryRefusesFolderOthersCanUse) {
  TemporaryHome home;
  auto path = home.path() / "run" / "tmp";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  };
  // Modes are set with chmod after creation because the umask would otherwise trim them. In the
  // link case the target itself is private with mode 0700, so the refusal must come from the link.
  Case cases[] = {
      {"world-writable", [&] { std::filesystem::create_directory(path); ::chmod(path.c_str(), 0777); }},
      {"group-readable", [&] { std::filesystem::create_directory(path); ::chmod(path.c_str(), 0740); }},
      {"a file", [&] { std::ofstream(path) << "x"; }},
      {"a link to a private folder",
       [&] {
         std::filesystem::create_directory(home.path() / "elsewhere");
         ::chmod((home.path() / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(home.path() / "elsewhere", path);
       }},
  };
  for (auto& c : cases) {
    // Clears what the case before left at the path; for the first case there is nothing to remove,
    // which is no error.
    std::filesystem::remove_all(path);
    c.prepare();
    auto directory = FileManager::defaultManager().temporaryDirectory();
    ASSERT_FALSE(directory) << c.what;
    EXPECT_EQ(directory.error().domain(), platform::NSCocoaErrorDomain) << c.what;
    EXPECT_EQ(directory.error().code(), platform::NSFileWriteNoPermissionError) << c.what;
  }
}

TEST(FileManagerTest, TemporaryDirectoryWithoutRuntimeFolderIsPerUserBelowTMPDIR) {
  TemporaryDirectory base;
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable tmp("TMPDIR", base.path().c_str());
  auto directory = FileManager::defaultManager().temporaryDirectory();
  ASSERT_TRUE(directory);
  // The effective user id keeps the folders of different users apart below a shared TMPDIR: id
  // 1000 gives relay-1000.
  EXPECT_EQ(*directory, base.path() / ("relay-" + std::to_string(::geteuid())));
}

// A fallback name below TMPDIR that another user made first (a folder or a
// link) is left to them: the folder is made in the user's cache folder.
TEST(FileManagerTest, FallbackNameTakenByAnotherUserMovesToTheCacheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TemporaryHome home;
  TemporaryDirectory base;
  ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable tmp("TMPDIR", base.path().c_str());
  auto& manager = FileManager::defaultManager();
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string name;
    bool link;
    std::function<std::expected<std::filesystem::path, platform::Error>()> folder;
  };
  const Case cases[] = {
      {"relay-" + uid, false, [&] { return manager.temporaryDirectory(); }},
      {"relay-" + uid, true, [&] { return manager.temporaryDirectory(); }},
      {"relay-runtime-" + uid, false, [&] { return manager.userRuntimeDirectory(); }},
      {"relay-runtime-" + uid, true, [&] { return manager.userRuntimeDirectory(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.link ? " (a link)" : " (a folder)"));
    const auto taken = base.path() / c.name;
    std::filesystem::remove_all(taken);
    if (c.link) {
      std::filesystem::create_directory_symlink(base.path(), taken);
    } else {
      std::filesystem::create_directory(taken);
    }
    ASSERT_EQ(::lchown(taken.c_str(), 40001, 40001), 0);
    auto folder = c.folder();
    ASSERT_TRUE(folder) << folder.error().description();
    EXPECT_EQ(*folder, home.path() / ".cache" / c.name);
    struct stat info {};
    ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
  // Once moved, runs stay in the cache folder when the name is free again:
  // whoever makes and removes it cannot send each run to another folder.
  const auto name = base.path() / ("relay-" + uid);
  std::filesystem::remove_all(name);
  auto moved = manager.temporaryDirectory();
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, home.path() / ".cache" / ("relay-" + uid));
  // A folder of the user's own keeps its name below TMPDIR.
  ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
  auto own = manager.temporaryDirectory();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, name);
}

TEST(FileManagerTest, RuntimeDirectoryFallsBackFromAFolderOpenToOthers) {
  TemporaryHome home;
  TemporaryDirectory base;
  ScopedVariable tmp("TMPDIR", base.path().c_str());
  auto own = FileManager::defaultManager().userRuntimeDirectory();
  ASSERT_TRUE(own) << own.error().description();
  EXPECT_EQ(*own, home.path() / "run");

  ::chmod((home.path() / "run").c_str(), 0707);
  auto fallback = FileManager::defaultManager().userRuntimeDirectory();
  ASSERT_TRUE(fallback) << fallback.error().description();
  EXPECT_EQ(*fallback, base.path() / ("relay-runtime-" + std::to_string(::geteuid())));
  struct stat info {};
  ASSERT_EQ(::stat(fallback->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A fallback folder open to others is refused, not used.
  ::chmod(fallback->c_str(), 0777);
  auto refused = FileManager::defaultManager().userRuntimeDirectory();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), platform::NSFileWriteNoPermissionError);
}

TEST(FileManagerTest, CopyMoveAndRemoveTrees) {
  TemporaryDirectory folder;
  auto& manager = FileManager::defaultManager();
  folder.write("App.app/Contents/Info.plist", "info");
  folder.write("App.app/Contents/MacOS/App", "binary");
  // The link target is relative to Contents, so it resolves inside whichever copy of the tree
  // holds it.
  std::filesystem::create_symlink("MacOS/App", folder.path() / "App.app/Contents/link");
  auto source = folder.path() / "App.app";
  auto copy = folder.path() / "Copy.app";

  ASSERT_TRUE(manager.copyItem(source, copy));
  EXPECT_TRUE(manager.fileExists(copy / "Contents/MacOS/App"));
  // is_symlink looks at the entry itself, so a copy that had followed the link and stored a
  // regular file would fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(copy / "Contents/link"));

  // Copying onto an existing item must fail and neither merge nor replace.
  auto again = manager.copyItem(source, copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), platform::NSFileWriteFileExistsError);

  auto moved = folder.path() / "Moved.app";
  ASSERT_TRUE(manager.moveItem(copy, moved));
  EXPECT_FALSE(manager.fileExists(copy));
  bool isDirectory = false;
  EXPECT_TRUE(manager.fileExists(moved, &isDirectory));
  EXPECT_TRUE(isDirectory);

  ASSERT_TRUE(manager.removeItem(moved));
  EXPECT_FALSE(manager.fileExists(moved));
  // Removing a missing item has its own error code, different from the one for reading the
  // attributes of a missing file.
  auto missing = manager.removeItem(moved);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), platform::NSFileNoSuchFileError);
}

TEST(FileManagerTest, ReplaceItemSwapsInTheReplacementAndRemovesTheOriginal) {
  TemporaryDirectory folder;
  auto& manager = FileManager::defaultManager();
  auto original = folder.path() / "App.app";
  auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };

  // Nothing there yet: the replacement is renamed into place.
  folder.write(".new/Contents/Info.plist", "first");
  ASSERT_TRUE(manager.replaceItem(original, folder.path() / ".new"));
  EXPECT_EQ(entries(), std::set<std::string>{"App.app"});

  folder.write(".new/Contents/Info.plist", "second");
  ASSERT_TRUE(manager.replaceItem(original, folder.path() / ".new"));
  EXPECT_EQ(entries(), std::set<std::string>{"App.app"});
  std::ifstream info(original / "Contents/Info.plist");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(info), {}), "second");

  // A missing replacement is an error and the original stays.
  auto missing = manager.replaceItem(original, folder.path() / ".absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), platform::NSFileNoSuchFileError);
  EXPECT_TRUE(std::filesystem::exists(original / "Contents/Info.plist"));
}

TEST(FileManagerTest, RemovingLinkKeepsItsTarget) {
  TemporaryDirectory folder;
  auto target = folder.write("target/keep.txt", "keep");
  std::filesystem::create_directory_symlink(folder.path() / "target", folder.path() / "link");
  // The link points to a folder with content, so a removal that followed it would delete keep.txt.
  ASSERT_TRUE(FileManager::defaultManager().removeItem(folder.path() / "link"));
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(FileManagerTest, AttributesReportOwnerAndPermissions) {
  TemporaryDirectory folder;
  auto file = folder.write("f", "12345");
  // The mode is set explicitly so that the expected 0640 does not depend on the umask.
  ASSERT_TRUE(FileManager::defaultManager().setPosixPermissions(file, 0640));
  auto attributes = FileManager::defaultManager().attributesOfItem(file);
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->type, platform::FileType::regular);
  EXPECT_EQ(attributes->ownerAccountID, ::geteuid());
  EXPECT_EQ(attributes->posixPermissions, 0640u);
  EXPECT_EQ(attributes->size, 5u);
  auto missing = FileManager::defaultManager().attributesOfItem(folder.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), platform::NSFileReadNoSuchFileError);
}

}  // namespace

namespace {

// A tree with one of each kind of folder and item the safe-path rules tell
// apart: "sticky" is a sticky folder others may write to (fine on the way,
// refused as the item), "open" a folder others may write to, "link" a link.
struct SafePathTree {
  SafePathTree() {
    folder.write("a/b/c", "c");
    folder.write("a/b/d", "d");
    folder.write("a/x/y", "y");
    folder.write("sticky/e", "e");
    folder.write("open/f", "f");
    ::chmod((folder.path() / "sticky").c_str(), 01777);
    ::chmod((folder.path() / "open").c_str(), 0777);
    std::filesystem::create_directory_symlink(folder.path() / "a", folder.path() / "a/link");
  }
  std::filesystem::path operator/(const std::string& relative) const { return folder.path() / relative; }
  TemporaryDirectory folder;
};

}  // namespace

// Checking several paths in one walk decides as checking each on its own,
// in order, would: the first refusal (or missing item) wins, and a folder
// shared with the path before counts as a folder only, never as an item.
TEST(FileManagerTest, VerifyingPathsTogetherDecidesAsOneByOne) {
  SafePathTree tree;
  const std::vector<std::vector<std::string>> cases = {
      {"a", "a/b/c"},            // the first item is a folder on the way of the second
      {"a/b/c", "a/b/d"},        // shared folders, then the next item
      {"a/b/c", "a/x/y", "a"},   // apart, then back to a shared folder as the item
      {"sticky/e", "sticky"},    // fine on the way, refused as the item
      {"a/b/c", "a/link/b/c"},   // a link after the shared part
      {"a/b/c", "a/b/none"},     // a missing item
      {"open/f", "a/b/c"},       // the first refusal ends it
      {"a/b/c", "open", "a/b"},  // the second refusal
  };
  const auto& fileManager = FileManager::defaultManager();
  for (const auto& relative : cases) {
    std::vector<std::filesystem::path> paths;
    std::string name;
    for (const auto& item : relative) {
      paths.push_back(tree / item);
      name += item + " ";
    }
    SCOPED_TRACE(name);
    std::expected<void, platform::Error> oneByOne;
    for (const auto& path : paths) {
      oneByOne = fileManager.verifySafePath(path);
      if (!oneByOne) break;
    }
    const auto together = fileManager.verifySafePaths(paths);
    ASSERT_EQ(together.has_value(), oneByOne.has_value());
    if (!together) {
      EXPECT_EQ(together.error().code(), oneByOne.error().code());
      EXPECT_EQ(together.error().localizedDescription(), oneByOne.error().localizedDescription());
    }
  }
}
