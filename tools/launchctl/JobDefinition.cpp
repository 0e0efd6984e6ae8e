#include "JobDefinition.h"

#include <algorithm>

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

std::expected<SupervisedJob, std::string> readJob(const std::filesystem::path& file) {
  auto plist = platform::readPropertyList(file);
  if (!plist) return std::unexpected(file.string() + ": " + plist.error().localizedDescription());
  auto job = jobFromPropertyList(*plist);
  if (!job) return std::unexpected(file.string() + ": " + job.error());
  return job;
}

}  // namespace launchctl
