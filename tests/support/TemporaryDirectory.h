// Test helper: a fresh folder removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace relay::testing {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes text to a file below the folder (creating its folders).
  std::filesystem::path write(const std::string& relativePath, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG variables at a temporary folder while alive.
class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  TemporaryDirectory directory_;
  std::string savedVariables_[5];
  bool hadVariable_[5] = {};
};

}  // namespace relay::testing
