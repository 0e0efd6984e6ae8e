// launchctl: loads and unloads per-user launch jobs. With a running systemd
// user manager a loaded job is a unit of that manager, enabled so that it
// starts at every login; without one it is kept by a detached supervisor
// process that starts the job's program and restarts it as the job's
// "KeepAlive" asks, and an autostart entry loads it again at the next login.
// Unloading stops the program and removes whatever the load left.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "JobDefinition.h"
#include "SessionFiles.h"
#include "Supervisor.h"
#include "UserSession.h"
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

// Removes a unit of ours that no manager is running for: the file and the
// links by which a target wants it.
bool removeUnitWithoutManager(const std::string& label) {
  auto file = launchctl::unitFile(label);
  if (!launchctl::isWrittenByLaunchctl(file)) return false;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ignored)) {
    if (entry.path().extension() == ".wants") {
      std::filesystem::remove(entry.path() / file.filename(), ignored);
    }
  }
  return std::filesystem::remove(file, ignored);
}

// Time for the program to end after SIGTERM, and for the supervisor after it.
std::chrono::milliseconds stopPatience(const launchctl::SupervisedJob& job) {
  return std::chrono::milliseconds(job.exitTimeOut) + std::chrono::seconds(5);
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

  std::error_code ignored;
  auto plist = std::filesystem::absolute(file, ignored);
  if (auto manager = launchctl::UserManager::find()) {
    // The user manager keeps the job and starts it at every login.
    if (manager->hasForeignUnit(job->label)) {
      std::cerr << "launchctl: " << launchctl::unitFile(job->label).string()
                << " exists and was not written by launchctl\n";
      return kFailure;
    }
    if (manager->hasUnit(job->label) || supervisor.supervisorProcess(job->label)) {
      std::cerr << job->label << ": service already loaded\n";
      return kFailure;
    }
    if (auto loaded = manager->load(*job, plist); !loaded) {
      std::cerr << "launchctl: " << loaded.error() << "\n";
      return kFailure;
    }
    launchctl::removeAutostartEntry(job->label);
    platform::log("loaded " + job->label + " as the user unit " + job->label + ".service");
    return 0;
  }

  // No user manager: our supervisor keeps the job, and the session's
  // autostart entry loads it again at the next login. The entry is written
  // once the job is loaded, so that a failed load leaves none.
  auto outcome = supervisor.load(*job);
  if (!outcome) {
    std::cerr << "launchctl: " << outcome.error().localizedDescription() << "\n";
    return kFailure;
  }
  if (auto written = launchctl::writeAutostartEntry(job->label, plist); !written) {
    std::cerr << "launchctl: " << written.error() << "\n";
    // A failure leaves the job as it was.
    if (*outcome == launchctl::JobSupervisor::LoadOutcome::loaded) {
      supervisor.unload(job->label, stopPatience(*job));
    }
    return kFailure;
  }
  if (*outcome == launchctl::JobSupervisor::LoadOutcome::alreadyLoaded) {
    std::cerr << job->label << ": service already loaded\n";
    return kFailure;
  }
  platform::log("loaded " + job->label);
  return 0;
}

// Wherever the job was loaded (our supervisor, the user manager, the
// autostart entry), nothing of it stays. The supervisor goes first: an
// unload that cannot stop it fails with the job as it was, still loaded at
// the next login.
int stop(const launchctl::JobSupervisor& supervisor, const launchctl::SupervisedJob& job) {
  auto outcome = supervisor.unload(job.label, stopPatience(job));
  if (!outcome) {
    std::cerr << "launchctl: " << outcome.error().localizedDescription() << "\n";
    return kFailure;
  }
  bool found = *outcome == launchctl::JobSupervisor::UnloadOutcome::unloaded;
  int status = 0;
  if (auto manager = launchctl::UserManager::find()) {
    if (manager->hasUnit(job.label)) {
      found = true;
      if (auto unloaded = manager->unload(job.label); !unloaded) {
        std::cerr << "launchctl: " << unloaded.error() << "\n";
        status = kFailure;
      }
    }
  } else {
    if (removeUnitWithoutManager(job.label)) found = true;
  }
  if (launchctl::removeAutostartEntry(job.label)) found = true;
  if (!found) {
    std::cerr << job.label << ": could not find the service: it is not loaded\n";
    return kFailure;
  }
  if (status == 0) platform::log("unloaded " + job.label);
  return status;
}

int unload(const launchctl::JobSupervisor& supervisor, const std::string& file, bool disable) {
  auto job = launchctl::readJob(file, launchctl::JobFileUse::stop);
  if (!job) {
    std::cerr << "launchctl: " << job.error() << "\n";
    return kFailure;
  }
  // The mark comes first, so that no load slips in between the stop and
  // the mark. A mark that cannot be written keeps nothing running: the job
  // stops as asked, and the failure to keep it disabled is reported.
  auto marked = disable ? supervisor.setDisabled(job->label, true)
                        : std::expected<void, platform::Error>{};
  int status = stop(supervisor, *job);
  if (!marked) {
    std::cerr << "launchctl: could not disable " << job->label
              << " (a load without -w loads it again): " << marked.error().localizedDescription()
              << "\n";
    return kFailure;
  }
  return status;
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

  auto supervisor = launchctl::JobSupervisor::open(verb == "unload");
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
