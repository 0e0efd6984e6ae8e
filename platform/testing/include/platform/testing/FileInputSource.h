// Test double: an input-source backend whose current source reads its
// Unicode key-layout data from a file, so that a test switches layouts by
// selecting (or rewriting) a file. Selecting posts the input-source change
// notice on the default distributed notification center, as a real change
// of keyboard layout does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputSource.h"

namespace platform::testing {

class FileInputSource : public InputSourceBackend {
 public:
  // Starts with no current source.
  FileInputSource() = default;

  // The current source's layout data is the file's content, read on every
  // query; a file that cannot be read gives a source without layout data.
  void selectLayoutFile(std::filesystem::path file, std::string identifier = "test.layout");
  // A source without layout data, as some input methods are.
  void selectSourceWithoutLayout(std::string identifier = "test.input-method");
  // No current source at all.
  void deselect();

  std::optional<KeyboardInputSource> currentKeyboardInputSource() override;

  // Writes layout data to a file (replacing it); throws when that fails.
  static void writeLayoutFile(const std::filesystem::path& file,
                              const std::vector<std::uint8_t>& data);

 private:
  void postChange();

  std::mutex mutex_;
  bool selected_ = false;
  std::string identifier_;
  std::optional<std::filesystem::path> file_;
};

// Installs a FileInputSource as the process's input-source backend while
// alive, then puts the previous backend back.
class ScopedFileInputSource {
 public:
  ScopedFileInputSource();
  ~ScopedFileInputSource();
  ScopedFileInputSource(const ScopedFileInputSource&) = delete;
  ScopedFileInputSource& operator=(const ScopedFileInputSource&) = delete;

  FileInputSource& operator*() const { return *source_; }
  FileInputSource* operator->() const { return source_.get(); }

 private:
  std::shared_ptr<FileInputSource> source_;
  std::shared_ptr<InputSourceBackend> previous_;
};

}  // namespace platform::testing
