#include "JobDefinition.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace launchctl {
namespace {

using platform::PropertyList;

// The kind of value a key must hold, for the message when it holds another.
std::string mistyped(const std::string& key, const char* kind) {
  return "the value of \"" + key + "\" is not " + kind;
}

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

// A job runs its program as the user at every login: the job file, after
// any links, and the folder it is in must be changeable by the user (or
// root) alone. A file that cannot be found is left for the reading to report.
std::optional<std::string> refusalOfJobFile(const std::filesystem::path& file) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(file.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  const std::filesystem::path resolved = real.get();
  struct Item {
    std::filesystem::path path;
    const char* kind;
  };
  for (const Item& item : {Item{resolved, "job file"}, Item{resolved.parent_path(), "folder"}}) {
    struct stat info {};
    if (::stat(item.path.c_str(), &info) != 0) {
      return item.path.string() + ": " + std::strerror(errno);
    }
    if (auto reason = whoElseCanChange(info)) {
      return "refused, as another user could change the job: the " + std::string(item.kind) +
             " " + item.path.string() + ": " + *reason;
    }
  }
  return std::nullopt;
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
  if (use == JobFileUse::run) {
    if (auto refusal = refusalOfJobFile(file)) return std::unexpected(file.string() + ": " + *refusal);
  }
  auto plist = platform::readPropertyList(file);
  if (!plist) return std::unexpected(file.string() + ": " + plist.error().localizedDescription());
  auto job = jobFromPropertyList(*plist);
  if (!job) return std::unexpected(file.string() + ": " + job.error());
  return job;
}

}  // namespace launchctl
