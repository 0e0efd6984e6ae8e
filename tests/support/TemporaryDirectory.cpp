/*
 * Makes a uniquely named folder for a test and deletes it at the end, and on top of that redirects
 * the home and XDG variables into such a folder. The constructor saves the old environment by
 * index and the destructor puts it back before the folder member is destroyed, so the variables
 * stop naming the folder before it disappears. The environment belongs to the whole process, so
 * two homes must be nested, not overlapped.
 */
#include "TemporaryDirectory.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace relay::testing {
namespace {
const char* const kHomeVariables[5] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                       "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "relay-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link would get the permissions of
    // its target outside the folder changed. Access is added before the iterator advances into the
    // directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryDirectory::write(const std::string& relativePath,
                                                const std::string& text) const {
  auto file = path_ / relativePath;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

TemporaryHome::TemporaryHome() {
  for (int i = 0; i < 5; ++i) {
    if (const char* value = ::getenv(kHomeVariables[i])) {
      // Remembers that the variable existed, since an empty value must come back as empty and not
      // as unset.
      hadVariable_[i] = true;
      savedVariables_[i] = value;
    }
  }
  auto home = directory_.path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
  for (int i = 0; i < 5; ++i) {
    if (hadVariable_[i]) {
      ::setenv(kHomeVariables[i], savedVariables_[i].c_str(), 1);
    } else {
      ::unsetenv(kHomeVariables[i]);
    }
  }
}

}  // namespace relay::testing
