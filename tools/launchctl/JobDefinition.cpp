#include "JobDefinition.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/FileErrors.h"
#include "platform/OwnedDescriptor.h"

namespace launchctl {
namespace {

using platform::PropertyList;

// The kind of value a key must hold, for the message when it holds another.
std::string mistyped(const std::string& key, const char* kind) {
  return "the value of \"" + key + "\" is not " + kind;
}

// An absent key gives the fallback, while a value that is present but negative or not an integer
// is an error rather than a silent default. Large values are cut, not refused: 100000 comes back
// as 86400.
std::expected<std::chrono::seconds, std::string> seconds(const PropertyList& plist,
                                                         const std::string& key,
                                                         std::chrono::seconds fallback) {
  const PropertyList* value = plist.find(key);
  if (!value) return fallback;
  auto number = value->integerValue();
  if (!number || *number < 0) return std::unexpected(mistyped(key, "a number of seconds"));
  // A day is more than any job waits; larger values only risk overflow.
  return std::chrono::seconds(std::min<std::int64_t>(*number, 86400));
}

// An absent key and a key holding an empty string both come back as an empty string, so the caller
// cannot tell them apart.
std::expected<std::string, std::string> optionalString(const PropertyList& plist,
                                                       const std::string& key) {
  const PropertyList* value = plist.find(key);
  if (!value) return std::string();
  if (!value->isString()) return std::unexpected(mistyped(key, "a string"));
  return *value->stringValue();
}

// Whether the group is the user's private one: the user's primary group,
// named after the user, with no other member. Writable by it means writable
// by the user alone (the files of a user whose umask is 002).
bool isPrivateGroupOfUser(gid_t group) {
  const passwd* user = ::getpwuid(::geteuid());
  if (!user || user->pw_gid != group) return false;
  const std::string name = user->pw_name;
  const struct group* entry = ::getgrgid(group);
  if (!entry || name != entry->gr_name) return false;
  for (char** member = entry->gr_mem; member && *member; ++member) {
    if (name != *member) return false;
  }
  return true;
}

// Why someone other than the user (or root) could change the item, if they can.
std::optional<std::string> whoElseCanChange(const struct stat& info) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return "it is owned by uid " + std::to_string(info.st_uid);
  }
  // In a sticky folder only an item's owner may rename or remove it.
  if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return std::nullopt;
  if (info.st_mode & S_IWOTH) return std::string("others can write it");
  if ((info.st_mode & S_IWGRP) && !isPrivateGroupOfUser(info.st_gid)) {
    return std::string("its group can write it");
  }
  return std::nullopt;
}


int openFile(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string refusal(const char* kind, const std::filesystem::path& item, const std::string& why) {
  return "refused, as another user could change the job: the " + std::string(kind) + " " +
         item.string() + ": " + why;
}

// A job runs its program as the user at every login: the job file read
// (after any links) and the folder it is in must be changeable by the user
// (or root) alone. The judging is of the opened file itself, and the name
// whose folder is judged must still be that file, so that nothing swapped in
// meanwhile is read.
std::optional<std::string> refusalOfOpenedJobFile(const std::filesystem::path& file, int fd) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return file.string() + ": " + std::strerror(errno);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(file.c_str(), nullptr), &::free);
  const int unresolved = errno;
  const std::filesystem::path resolved = real ? std::filesystem::path(real.get()) : file;
  if (auto reason = whoElseCanChange(opened)) return refusal("job file", resolved, *reason);
  if (!real) {
    return "refused, as the job file is in no folder that can be judged: " +
           std::string(std::strerror(unresolved));
  }

  const std::filesystem::path folderPath = resolved.parent_path();
  platform::OwnedDescriptor folder(openFile(folderPath, O_PATH | O_DIRECTORY));
  struct stat folderInfo {};
  if (folder.get() < 0 || ::fstat(folder.get(), &folderInfo) != 0) {
    return folderPath.string() + ": " + std::strerror(errno);
  }
  if (auto reason = whoElseCanChange(folderInfo)) return refusal("folder", folderPath, *reason);
  struct stat named {};
  if (::fstatat(folder.get(), resolved.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return "refused, as the job file read is not " + resolved.string() +
           ": it was moved or replaced meanwhile";
  }
  return std::nullopt;
}

std::expected<std::string, std::string> readAll(int fd, const std::filesystem::path& file) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          platform::fileError(errno, platform::FileAccess::reading, file.string())
              .localizedDescription());
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::expected<SupervisedJob, std::string> jobFromPropertyList(const PropertyList& plist) {
  if (!plist.isDictionary()) return std::unexpected("the property list is not a dictionary");
  SupervisedJob job;

  const PropertyList* label = plist.find("Label");
  if (!label || !label->isString() || label->stringValue()->empty()) {
    return std::unexpected("the job has no \"Label\"");
  }
  job.label = *label->stringValue();
  if (!JobSupervisor::isValidLabel(job.label)) {
    return std::unexpected("the label \"" + job.label +
                           "\" may hold only letters, digits, \".\", \"-\" and \"_\"");
  }

  if (const PropertyList* arguments = plist.find("ProgramArguments")) {
    if (!arguments->isArray()) return std::unexpected(mistyped("ProgramArguments", "an array"));
    for (const auto& argument : *arguments->arrayValue()) {
      if (!argument.isString()) {
        return std::unexpected(mistyped("ProgramArguments", "an array of strings"));
      }
      job.arguments.push_back(*argument.stringValue());
    }
  }
  if (const PropertyList* program = plist.find("Program")) {
    if (!program->isString() || program->stringValue()->empty()) {
      return std::unexpected(mistyped("Program", "a path"));
    }
    job.program = *program->stringValue();
    if (job.arguments.empty()) job.arguments.push_back(job.program);
  } else if (!job.arguments.empty() && !job.arguments.front().empty()) {
    job.program = job.arguments.front();
  } else {
    return std::unexpected("the job has neither \"Program\" nor \"ProgramArguments\"");
  }

  if (const PropertyList* runAtLoad = plist.find("RunAtLoad")) {
    if (!runAtLoad->isBoolean()) return std::unexpected(mistyped("RunAtLoad", "a Boolean"));
    job.runAtLoad = *runAtLoad->booleanValue();
  }

  if (const PropertyList* keepAlive = plist.find("KeepAlive")) {
    if (keepAlive->isBoolean()) {
      job.keepAlive = *keepAlive->booleanValue() ? SupervisedJob::KeepAlive::always
                                                 : SupervisedJob::KeepAlive::never;
    } else if (keepAlive->isDictionary()) {
      if (const PropertyList* successfulExit = keepAlive->find("SuccessfulExit")) {
        if (!successfulExit->isBoolean()) {
          return std::unexpected(mistyped("SuccessfulExit", "a Boolean"));
        }
        job.keepAlive = *successfulExit->booleanValue() ? SupervisedJob::KeepAlive::afterSuccess
                                                        : SupervisedJob::KeepAlive::afterFailure;
      }
    } else {
      return std::unexpected(mistyped("KeepAlive", "a Boolean or a dictionary"));
    }
  }

  auto throttle = seconds(plist, "ThrottleInterval", job.throttleInterval);
  if (!throttle) return std::unexpected(throttle.error());
  job.throttleInterval = *throttle;
  auto exitTimeOut = seconds(plist, "ExitTimeOut", job.exitTimeOut);
  if (!exitTimeOut) return std::unexpected(exitTimeOut.error());
  job.exitTimeOut = *exitTimeOut;

  auto out = optionalString(plist, "StandardOutPath");
  if (!out) return std::unexpected(out.error());
  job.standardOutPath = *out;
  auto err = optionalString(plist, "StandardErrorPath");
  if (!err) return std::unexpected(err.error());
  job.standardErrorPath = *err;
  return job;
}

std::expected<SupervisedJob, std::string> readJob(const std::filesystem::path& file, JobFileUse use) {
  // A link is judged, and read, by what it points to.
  platform::OwnedDescriptor opened(openFile(file, O_RDONLY | O_NOCTTY));
  if (opened.get() < 0) {
    return std::unexpected(
        file.string() + ": " +
        platform::fileError(errno, platform::FileAccess::reading, file.string()).localizedDescription());
  }
  if (use == JobFileUse::run) {
    if (auto refused = refusalOfOpenedJobFile(file, opened.get())) {
      return std::unexpected(file.string() + ": " + *refused);
    }
  }
  auto bytes = readAll(opened.get(), file);
  if (!bytes) return std::unexpected(file.string() + ": " + bytes.error());
  auto plist = platform::parsePropertyList(std::string_view(*bytes));
  if (!plist) return std::unexpected(file.string() + ": " + plist.error().localizedDescription());
  auto job = jobFromPropertyList(*plist);
  if (!job) return std::unexpected(file.string() + ": " + job.error());
  return job;
}

}  // namespace launchctl
