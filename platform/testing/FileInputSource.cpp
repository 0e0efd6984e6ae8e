/*
 * Plays the part of the system's keyboard input source, with a layout read from a file. The select
 * and deselect methods change the state under mutex_ and then post the change notification, and
 * currentKeyboardInputSource builds its answer from that state. ScopedFileInputSource installs
 * such a source as the backend for its lifetime and puts the previous one back.
 */
#include "platform/testing/FileInputSource.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/NotificationCenter.h"

namespace platform::testing {

void FileInputSource::selectLayoutFile(std::filesystem::path file, std::string identifier) {
  {
    std::lock_guard lock(mutex_);
    selected_ = true;
    identifier_ = std::move(identifier);
    file_ = std::move(file);
  }
  // Posted after the lock is released, so an observer that asks for the current source does not
  // block on mutex_.
  postChange();
}

void FileInputSource::selectSourceWithoutLayout(std::string identifier) {
  {
    std::lock_guard lock(mutex_);
    selected_ = true;
    identifier_ = std::move(identifier);
    file_.reset();
  }
  postChange();
}

void FileInputSource::deselect() {
  {
    std::lock_guard lock(mutex_);
    selected_ = false;
    identifier_.clear();
    file_.reset();
  }
  postChange();
}

std::optional<KeyboardInputSource> FileInputSource::currentKeyboardInputSource() {
  std::lock_guard lock(mutex_);
  if (!selected_) return std::nullopt;
  KeyboardInputSource source{identifier_, std::nullopt};
  if (file_) {
    // The file is read on every query, so rewritten contents show up in the next answer. One that
    // cannot be opened leaves the layout data absent, while an empty one gives present but empty
    // data.
    std::ifstream in(*file_, std::ios::binary);
    if (in) {
      source.unicodeKeyLayoutData.emplace(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>());
      if (in.bad()) source.unicodeKeyLayoutData.reset();
    }
  }
  return source;
}

void FileInputSource::writeLayoutFile(const std::filesystem::path& file,
                                      const std::vector<std::uint8_t>& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check below also catches errors that only appear then.
  out.close();
  if (!out) throw std::runtime_error("cannot write layout file " + file.string());
}

void FileInputSource::postChange() {
  NotificationCenter::defaultCenter().postNotificationName(
      kTISNotifySelectedKeyboardInputSourceChanged);
}

ScopedFileInputSource::ScopedFileInputSource()
    : source_(std::make_shared<FileInputSource>()), previous_(inputSourceBackend()) {
  setInputSourceBackend(source_);
}

ScopedFileInputSource::~ScopedFileInputSource() { setInputSourceBackend(previous_); }

}  // namespace platform::testing
