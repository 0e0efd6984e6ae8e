// launchctl: loads and unloads per-user launch jobs. A loaded job is kept by
// a detached supervisor process that starts the job's program and restarts it
// as the job's "KeepAlive" asks; unloading stops the supervisor and the program.
#include <iostream>
#include <string>
#include <vector>

#include "JobDefinition.h"
#include "Supervisor.h"
#include "platform/Log.h"

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 64;

int usage() {
  std::cerr << "usage: launchctl load [-w] PLIST...\n"
               "       launchctl unload [-w] PLIST...\n"
               "  -w  load: clear the job's disabled mark first; unload: set it\n";
  return kUsage;
}

int load(const launchctl::JobSupervisor& supervisor, const std::string& file, bool enable) {
  auto job = launchctl::readJob(file);
  if (!job) {
    std::cerr << "launchctl: " << job.error() << "\n";
    return kFailure;
  }
  if (enable) {
    if (auto cleared = supervisor.setDisabled(job->label, false); !cleared) {
      std::cerr << "launchctl: " << cleared.error().localizedDescription() << "\n";
      return kFailure;
    }
  } else if (supervisor.isDisabled(job->label)) {
    std::cerr << job->label << ": service is disabled (load -w enables it)\n";
    return kFailure;
  }
  auto outcome = supervisor.load(*job);
  if (!outcome) {
    std::cerr << "launchctl: " << outcome.error().localizedDescription() << "\n";
    return kFailure;
  }
  if (*outcome == launchctl::JobSupervisor::LoadOutcome::alreadyLoaded) {
    std::cerr << job->label << ": service already loaded\n";
    return kFailure;
  }
  platform::log("loaded " + job->label);
  return 0;
}

int unload(const launchctl::JobSupervisor& supervisor, const std::string& file, bool disable) {
  auto job = launchctl::readJob(file);
  if (!job) {
    std::cerr << "launchctl: " << job.error() << "\n";
    return kFailure;
  }
  if (disable) {
    if (auto marked = supervisor.setDisabled(job->label, true); !marked) {
      std::cerr << "launchctl: " << marked.error().localizedDescription() << "\n";
      return kFailure;
    }
  }
  // Time for the program to end after SIGTERM, and for the supervisor after it.
  auto patience = std::chrono::milliseconds(job->exitTimeOut) + std::chrono::seconds(5);
  auto outcome = supervisor.unload(job->label, patience);
  if (!outcome) {
    std::cerr << "launchctl: " << outcome.error().localizedDescription() << "\n";
    return kFailure;
  }
  if (*outcome == launchctl::JobSupervisor::UnloadOutcome::notLoaded) {
    std::cerr << job->label << ": could not find the service: it is not loaded\n";
    return kFailure;
  }
  platform::log("unloaded " + job->label);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return usage();
  std::string verb = arguments.front();
  if (verb != "load" && verb != "unload") return usage();

  bool markFlag = false;
  std::vector<std::string> files;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-w") {
      markFlag = true;
    } else if (!arguments[i].empty() && arguments[i].front() == '-') {
      return usage();
    } else {
      files.push_back(arguments[i]);
    }
  }
  if (files.empty()) return usage();

  auto supervisor = launchctl::JobSupervisor::open();
  if (!supervisor) {
    std::cerr << "launchctl: " << supervisor.error().localizedDescription() << "\n";
    return kFailure;
  }

  int status = 0;
  for (const auto& file : files) {
    int result =
        verb == "load" ? load(*supervisor, file, markFlag) : unload(*supervisor, file, markFlag);
    if (result != 0) status = result;
  }
  return status;
}
