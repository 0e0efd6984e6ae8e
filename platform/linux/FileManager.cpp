#include "platform/FileManager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "FileSupport.h"
#include "platform/OwnedDescriptor.h"

namespace platform {

Error fileError(int errnum, FileAccess access, const std::string& path) {
  std::int64_t code;
  bool reading = access == FileAccess::reading;
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      code = reading ? NSFileReadNoSuchFileError : NSFileNoSuchFileError;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      code = reading ? NSFileReadNoPermissionError : NSFileWriteNoPermissionError;
      break;
    case EEXIST:
    case ENOTEMPTY:
      code = reading ? NSFileReadUnknownError : NSFileWriteFileExistsError;
      break;
    case ENOSPC:
    case EDQUOT:
      code = reading ? NSFileReadUnknownError : NSFileWriteOutOfSpaceError;
      break;
    default:
      code = reading ? NSFileReadUnknownError : NSFileWriteUnknownError;
  }
  auto underlying = std::make_shared<const Error>(Error::posix(errnum));
  std::string what = reading ? "couldn't be read" : "couldn't be written";
  if (code == NSFileWriteFileExistsError) what = "couldn't be written because an item with the same name already exists";
  if (code == NSFileReadNoSuchFileError || code == NSFileNoSuchFileError) what = "couldn't be opened because there is no such file";
  auto name = std::filesystem::path(path).filename().string();
  nlohmann::json info = {
      {NSLocalizedDescriptionKey, "The file \u201c" + name + "\u201d " + what + "."},
      {"NSFilePath", path},
      {NSLocalizedFailureReasonErrorKey, std::string(std::strerror(errnum))}};
  return Error(NSCocoaErrorDomain, code, std::move(info), std::move(underlying));
}

namespace detail {

namespace {

FileIdentity identityOf(const struct stat& info) {
  auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                      nanoseconds(info.st_ctim)};
}

// Reads the whole file; fills identity (from the open file) when given.
std::expected<std::string, Error> readOpenedFile(const std::filesystem::path& file,
                                                 FileIdentity* identity) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError(errno, FileAccess::reading, file.string()));
  if (identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      int saved = errno;
      ::close(fd);
      return std::unexpected(fileError(saved, FileAccess::reading, file.string()));
    }
    *identity = identityOf(info);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return std::unexpected(fileError(saved, FileAccess::reading, file.string()));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<std::string, Error> readWholeFile(const std::filesystem::path& file) {
  return readOpenedFile(file, nullptr);
}

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return identityOf(info);
}

std::expected<std::pair<std::string, FileIdentity>, Error> readWholeFileAndIdentity(
    const std::filesystem::path& file) {
  FileIdentity identity;
  auto bytes = readOpenedFile(file, &identity);
  if (!bytes) return std::unexpected(bytes.error());
  return std::pair{std::move(*bytes), identity};
}

namespace {

mode_t currentUmask() {
  // umask() can only be read by changing it, which races with other threads;
  // the kernel reports it in /proc instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  return 022;
}

bool writeAll(int fd, std::string_view bytes, int* errnum) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *errnum = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, Error> writeWholeFile(const std::filesystem::path& file, std::string_view bytes,
                                          bool atomically) {
  const mode_t mode = 0666 & ~currentUmask();
  if (!atomically) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(fileError(errno, FileAccess::writing, file.string()));
    int errnum = 0;
    bool ok = writeAll(fd, bytes, &errnum);
    if (::close(fd) != 0 && ok) {
      ok = false;
      errnum = errno;
    }
    if (!ok) return std::unexpected(fileError(errnum, FileAccess::writing, file.string()));
    return {};
  }
  std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError(errno, FileAccess::writing, file.string()));
  int errnum = 0;
  bool ok = ::fchmod(fd, mode) == 0 || (errnum = errno, false);
  ok = ok && writeAll(fd, bytes, &errnum);
  // The data must be on disk before the rename makes it the file's content.
  ok = ok && (::fsync(fd) == 0 || (errnum = errno, false));
  if (::close(fd) != 0 && ok) {
    ok = false;
    errnum = errno;
  }
  ok = ok && (::rename(pattern.c_str(), file.c_str()) == 0 || (errnum = errno, false));
  if (!ok) {
    ::unlink(pattern.c_str());
    return std::unexpected(fileError(errnum, FileAccess::writing, file.string()));
  }
  return {};
}

}  // namespace detail

namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules: a relative or empty value is ignored.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<void, Error> fromErrorCode(const std::error_code& error, FileAccess access,
                                         const std::filesystem::path& path) {
  if (!error) return {};
  return std::unexpected(fileError(error.value(), access, path.string()));
}


Error refusal(const std::filesystem::path& path, const std::string& why) {
  bool isRoot = path == "/";
  nlohmann::json userInfo = {
      {NSLocalizedDescriptionKey,
       "The item \u201c" + path.string() + "\u201d " + why + (isRoot ? "" : ".")},
      {"NSFilePath", path.string()}};
  return Error(NSCocoaErrorDomain, NSFileWriteNoPermissionError, std::move(userInfo));
}

// What makes an item on a safe path unsafe, or nothing. `user` is the
// effective user ID, read once per walk.
std::optional<std::string> unsafety(const struct stat& info, bool isItem, bool privateItem,
                                    uid_t user) {
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (!isItem && !S_ISDIR(info.st_mode)) return "is not a folder";
  if (isItem && privateItem) {
    if (info.st_uid != user) return "belongs to another user";
    if ((info.st_mode & 077) != 0) return "is open to other users";
    return std::nullopt;
  }
  if (info.st_uid != user && info.st_uid != 0) return "belongs to another user";
  // Others may add entries to a sticky folder but rename or remove only their own.
  bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & 022) != 0 && !(sticky && !isItem)) return "may be written by other users";
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> FileManager::verifySafePath(const std::filesystem::path& path,
                                                       SafePathOptions options) const {
  return verifySafePaths(std::span(&path, 1), options);
}

std::expected<void, Error> FileManager::verifySafePaths(std::span<const std::filesystem::path> paths,
                                                        SafePathOptions options) const {
  const FileAccess access = options.createMissingFolders ? FileAccess::writing : FileAccess::reading;
  const uid_t user = ::geteuid();
  // The folders walked through for the path before, each looked at as a
  // folder on the way and held open: folders[i] is "/" + names[0..i).
  std::vector<std::string> walkedNames;
  std::vector<OwnedDescriptor> folders;
  for (const auto& path : paths) {
    std::error_code cwdError;
    const auto absolute = path.is_absolute() ? path : std::filesystem::absolute(path, cwdError);
    if (cwdError) return std::unexpected(fileError(cwdError.value(), FileAccess::reading, path.string()));
    std::vector<std::string> names;
    for (const auto& part : absolute.relative_path()) {
      auto name = part.string();
      if (name.empty() || name == ".") continue;
      if (name == "..") return std::unexpected(refusal(path, "leads through \u201c..\u201d"));
      names.push_back(std::move(name));
    }
    // The path walked so far, built only for an error's text.
    auto walked = [&](std::size_t count) {
      std::filesystem::path prefix = "/";
      for (std::size_t i = 0; i < count; ++i) prefix /= names[i];
      return prefix;
    };
    struct stat info {};
    // Folders shared with the path before (never its own item, nor "/"
    // when it is the item) are kept; the rest of that walk is let go.
    std::size_t kept = 0;
    if (!names.empty() && !folders.empty()) {
      kept = 1;
      while (kept < folders.size() && kept - 1 < names.size() - 1 &&
             walkedNames[kept - 1] == names[kept - 1]) {
        ++kept;
      }
    }
    folders.resize(kept);
    walkedNames.resize(kept == 0 ? 0 : kept - 1);
    if (folders.empty()) {
      OwnedDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (root.get() < 0) return std::unexpected(fileError(errno, access, "/"));
      if (::fstat(root.get(), &info) != 0) return std::unexpected(fileError(errno, access, "/"));
      if (auto why = unsafety(info, names.empty(), options.privateItem, user)) {
        return std::unexpected(refusal("/", *why));
      }
      if (names.empty()) continue;
      folders.push_back(std::move(root));
    }
    for (std::size_t i = folders.size() - 1; i < names.size(); ++i) {
      const bool isItem = i + 1 == names.size();
      const int current = folders.back().get();
      const char* name = names[i].c_str();
      auto failed = [&](int errnum) {
        return std::unexpected(fileError(errnum, access, walked(i + 1).string()));
      };
      if (isItem) {
        // The item itself is only looked at, not walked through: without
        // following a link, fstatat reports what an O_PATH descriptor would.
        int found = ::fstatat(current, name, &info, AT_SYMLINK_NOFOLLOW);
        if (found != 0 && errno == ENOENT && options.createMissingFolders) {
          if (::mkdirat(current, name, 0700) != 0 && errno != EEXIST) return failed(errno);
          found = ::fstatat(current, name, &info, AT_SYMLINK_NOFOLLOW);
        }
        if (found != 0) return failed(errno);
      } else {
        // O_PATH with O_NOFOLLOW opens a link itself, which fstat then reports.
        int fd = ::openat(current, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && options.createMissingFolders) {
          if (::mkdirat(current, name, 0700) != 0 && errno != EEXIST) return failed(errno);
          fd = ::openat(current, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return failed(errno);
        OwnedDescriptor next(fd);
        if (::fstat(next.get(), &info) != 0) return failed(errno);
        folders.push_back(std::move(next));
        walkedNames.push_back(names[i]);
      }
      if (auto why = unsafety(info, isItem, options.privateItem, user)) {
        return std::unexpected(refusal(walked(i + 1), *why));
      }
    }
  }
  return {};
}

std::expected<void, Error> FileManager::makePrivateDirectory(const std::filesystem::path& path) const {
  auto safe = verifySafePath(path, {.createMissingFolders = true, .privateItem = true});
  if (!safe) return safe;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(refusal(path, "is not a folder"));
  }
  return {};
}

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

std::filesystem::path FileManager::homeDirectory() const {
  if (auto home = absoluteVariable("HOME")) return *home;
  struct passwd entry {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result &&
      result->pw_dir) {
    return std::filesystem::path(result->pw_dir);
  }
  return std::filesystem::path("/");
}

std::vector<std::filesystem::path> FileManager::urls(SearchPathDirectory directory) const {
  auto home = homeDirectory();
  auto variableOr = [&](const char* name, const char* fallback) {
    if (auto value = absoluteVariable(name)) return *value;
    return home / fallback;
  };
  switch (directory) {
    case SearchPathDirectory::library:
    case SearchPathDirectory::applicationSupport:
      return {variableOr("XDG_DATA_HOME", ".local/share")};
    case SearchPathDirectory::preferences:
      return {variableOr("XDG_CONFIG_HOME", ".config")};
    case SearchPathDirectory::caches:
      return {variableOr("XDG_CACHE_HOME", ".cache")};
    case SearchPathDirectory::documents:
      return {variableOr("XDG_DOCUMENTS_DIR", "Documents")};
  }
  return {home};
}

namespace {

// A folder of this user's below ${TMPDIR:-/tmp}, named prefix and the user ID.
std::filesystem::path perUserFolderBelowTMPDIR(const std::string& prefix) {
  auto base = absoluteVariable("TMPDIR").value_or("/tmp");
  return base / (prefix + std::to_string(::geteuid()));
}

// A real folder (not a link), this user's, closed to group and others.
bool isPrivateFolder(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The folder below ${TMPDIR:-/tmp} named prefix and the user ID, unless
// another user holds that name first (a folder or a link of theirs: anyone
// may make it). Then a folder of that name in the user's cache folder, which
// nobody else can make first. Whichever one earlier runs used is used again,
// so that what they left in it is still found: a folder of the user's own
// keeps its name, and once runs have moved to the cache folder they stay
// there when the name is free again, or another user who makes and removes
// it could send each run to either folder.
std::filesystem::path perUserFallbackFolder(const std::string& prefix,
                                            const std::filesystem::path& caches) {
  auto path = perUserFolderBelowTMPDIR(prefix);
  auto moved = caches / path.filename();
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    return S_ISLNK(info.st_mode) || info.st_uid != ::geteuid() ? moved : path;
  }
  return isPrivateFolder(moved) ? moved : path;
}

}  // namespace

std::filesystem::path FileManager::temporaryDirectoryPath() const {
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) return *runtime / "tmp";
  return perUserFallbackFolder("relay-", urls(SearchPathDirectory::caches).back());
}

std::expected<std::filesystem::path, Error> FileManager::temporaryDirectory() const {
  const auto path = temporaryDirectoryPath();
  auto ok = makePrivateDirectory(path);
  if (!ok) return std::unexpected(ok.error());
  return path;
}

std::expected<std::filesystem::path, Error> FileManager::userRuntimeDirectory() const {
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR"); runtime && isPrivateFolder(*runtime)) {
    return *runtime;
  }
  const auto path =
      perUserFallbackFolder("relay-runtime-", urls(SearchPathDirectory::caches).back());
  auto ok = makePrivateDirectory(path);
  if (!ok) return std::unexpected(ok.error());
  return path;
}

std::vector<std::filesystem::path> FileManager::possibleUserRuntimeDirectories() const {
  std::vector<std::filesystem::path> folders;
  auto add = [&](std::filesystem::path folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  };
  if (auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) add(*runtime);
  add("/run/user/" + std::to_string(::geteuid()));
  add(perUserFolderBelowTMPDIR("relay-runtime-"));
  add("/tmp/relay-runtime-" + std::to_string(::geteuid()));
  add(urls(SearchPathDirectory::caches).back() / ("relay-runtime-" + std::to_string(::geteuid())));
  return folders;
}

bool FileManager::fileExists(const std::filesystem::path& path) const {
  return fileExists(path, nullptr);
}

bool FileManager::fileExists(const std::filesystem::path& path, bool* isDirectory) const {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (isDirectory) *isDirectory = S_ISDIR(info.st_mode);
  return true;
}

std::expected<void, Error> FileManager::createDirectory(const std::filesystem::path& path,
                                                        bool withIntermediateDirectories) const {
  if (withIntermediateDirectories) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fromErrorCode(error, FileAccess::writing, path);
    bool isDirectory = false;
    if (!fileExists(path, &isDirectory) || !isDirectory) {
      return std::unexpected(fileError(EEXIST, FileAccess::writing, path.string()));
    }
    return {};
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    return std::unexpected(fileError(errno, FileAccess::writing, path.string()));
  }
  return {};
}

std::expected<void, Error> FileManager::copyItem(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination) const {
  std::error_code error;
  auto status = std::filesystem::symlink_status(source, error);
  if (error) return fromErrorCode(error, FileAccess::reading, source);
  if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found) {
    return std::unexpected(fileError(EEXIST, FileAccess::writing, destination.string()));
  }
  using std::filesystem::copy_options;
  if (std::filesystem::is_directory(status)) {
    std::filesystem::copy(source, destination,
                          copy_options::recursive | copy_options::copy_symlinks, error);
  } else if (std::filesystem::is_symlink(status)) {
    std::filesystem::copy_symlink(source, destination, error);
  } else {
    std::filesystem::copy_file(source, destination, error);
  }
  return fromErrorCode(error, FileAccess::writing, destination);
}

std::expected<void, Error> FileManager::moveItem(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination) const {
  std::error_code error;
  if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found) {
    return std::unexpected(fileError(EEXIST, FileAccess::writing, destination.string()));
  }
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(fileError(errno, FileAccess::writing, source.string()));
  auto copied = copyItem(source, destination);
  if (!copied) return copied;
  return removeItem(source);
}

std::expected<void, Error> FileManager::replaceItem(const std::filesystem::path& original,
                                                    const std::filesystem::path& replacement) const {
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, original.c_str(), RENAME_EXCHANGE) == 0) {
    (void)removeItem(replacement);
    return {};
  }
  const int exchangeError = errno;
  if (exchangeError == ENOENT && ::access(replacement.c_str(), F_OK) == 0) {
    // Nothing to replace yet.
    if (::rename(replacement.c_str(), original.c_str()) == 0) return {};
    return std::unexpected(fileError(errno, FileAccess::writing, original.string()));
  }
  if (exchangeError != EINVAL && exchangeError != ENOSYS) {
    return std::unexpected(fileError(exchangeError, FileAccess::writing, original.string()));
  }
  // A file system that cannot exchange names.
  const std::filesystem::path aside = original.string() + ".replaced";
  (void)removeItem(aside);
  if (::rename(original.c_str(), aside.c_str()) != 0) {
    return std::unexpected(fileError(errno, FileAccess::writing, original.string()));
  }
  if (::rename(replacement.c_str(), original.c_str()) != 0) {
    const int renameError = errno;
    (void)::rename(aside.c_str(), original.c_str());
    return std::unexpected(fileError(renameError, FileAccess::writing, original.string()));
  }
  (void)removeItem(aside);
  return {};
}

std::expected<void, Error> FileManager::removeItem(const std::filesystem::path& path) const {
  std::error_code error;
  if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
    return std::unexpected(fileError(ENOENT, FileAccess::writing, path.string()));
  }
  std::filesystem::remove_all(path, error);
  return fromErrorCode(error, FileAccess::writing, path);
}

std::expected<FileAttributes, Error> FileManager::attributesOfItem(
    const std::filesystem::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(fileError(errno, FileAccess::reading, path.string()));
  }
  FileAttributes attributes;
  if (S_ISREG(info.st_mode)) attributes.type = FileType::regular;
  else if (S_ISDIR(info.st_mode)) attributes.type = FileType::directory;
  else if (S_ISLNK(info.st_mode)) attributes.type = FileType::symbolicLink;
  attributes.ownerAccountID = info.st_uid;
  attributes.groupOwnerAccountID = info.st_gid;
  attributes.posixPermissions = info.st_mode & 07777;
  attributes.size = static_cast<std::uint64_t>(info.st_size);
  attributes.modificationDate = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return attributes;
}

std::expected<void, Error> FileManager::setPosixPermissions(const std::filesystem::path& path,
                                                            std::uint32_t permissions) const {
  if (::chmod(path.c_str(), static_cast<mode_t>(permissions & 07777)) != 0) {
    return std::unexpected(fileError(errno, FileAccess::writing, path.string()));
  }
  return {};
}

std::expected<std::vector<std::filesystem::path>, Error> FileManager::contentsOfDirectory(
    const std::filesystem::path& path) const {
  std::error_code error;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return std::unexpected(fileError(error.value(), FileAccess::reading, path.string()));
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace platform
