#include "Daemon/HelperDaemonManager.h"

#include <atomic>
#include <mutex>

#include "Daemon/InstallOperation.h"
#include "Daemon/PrivilegedPermissionsFixer.h"
#include "Daemon/UninstallOperation.h"
#include "RQFoundation/Agent/PindrakeAgentService.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/OperationQueue.h"

namespace installer {

struct HelperDaemonManager::State {
  std::shared_ptr<RQFoundation::AgentService> agentService;
  std::optional<platform::OperationQueue::ObserverId> operationCountObservation;
  std::shared_ptr<platform::OperationQueue> queue;
  // Derived and stored under statusMutex, so that of two changes racing on
  // different threads the later derivation is the one kept; read without it.
  std::mutex statusMutex;
  // Holds the encoded form, kind shifted left by one with the update flag in bit 0: uninstalled is
  // 1 << 1 = 2, installing is 3 << 1 = 6, and running with an update due is 0 << 1 | 1 = 1.
  std::atomic<std::uint8_t> status{Status::uninstalled().encoded()};
  // Guards onStatusChange alone, so replacing the listener does not wait for a status derivation.
  std::mutex listenerMutex;
  std::function<void()> onStatusChange;

  // The front operation alone decides: with an install at the front and an uninstall waiting
  // behind it, the result is installing.
  Status currentStatus() const {
    auto operations = queue->operations();
    if (!operations.empty()) {
      const auto* head = operations.front().get();
      if (dynamic_cast<const InstallOperation*>(head)) return Status::installing();
      if (dynamic_cast<const UninstallOperation*>(head)) return Status::uninstalling();
    }
    return agentStatus();
  }

  Status agentStatus() const {
    // Running is the sole test, so an agent that is in place but stopped counts as uninstalled.
    // requiresUpdate() is asked only of a running agent.
    if (agentService->isRunning())
      return Status::installedAndRunning(agentService->requiresUpdate());
    return Status::uninstalled();
  }
};

platform::Error HelperDaemonManager::Error::packagedAgentMissing(
    const std::filesystem::path& bundleURL) {
  return platform::Error::withDescription(
      domain, static_cast<std::int64_t>(Case::packagedAgentMissing),
      "The installer is incomplete: \"Pindrake Agent.app\" is missing from " +
          (bundleURL / "Contents/MacOS").string() + ". Download the installer again.");
}

std::expected<std::shared_ptr<HelperDaemonManager>, platform::Error> HelperDaemonManager::shared() {
  static std::mutex mutex;
  static std::shared_ptr<HelperDaemonManager> manager;
  // Held through creation, so two threads making the first call cannot each build a manager.
  std::lock_guard lock(mutex);
  if (manager) return manager;
  auto bundle = platform::Bundle::mainBundle();
  auto agentURL = bundle->URLForAuxiliaryExecutable("Pindrake Agent.app");
  // Nothing is stored on this path, so the next call looks for the agent again.
  if (!agentURL) return std::unexpected(Error::packagedAgentMissing(bundle->bundleURL()));
  auto fixer = std::make_shared<PrivilegedPermissionsFixer>();
  manager = make(RQFoundation::PindrakeAgentService::make(*agentURL, fixer));
  return manager;
}

std::shared_ptr<HelperDaemonManager> HelperDaemonManager::make(
    std::shared_ptr<RQFoundation::AgentService> agentService) {
  std::shared_ptr<HelperDaemonManager> manager(new HelperDaemonManager(std::move(agentService)));
  // The manager's state owns the queue, and the queue keeps the observer; a strong pointer in it
  // would be a cycle that keeps the manager alive for good.
  std::weak_ptr<HelperDaemonManager> weakManager = manager;
  manager->state_->operationCountObservation =
      manager->state_->queue->addOperationCountObserver([weakManager](std::size_t) {
        if (auto self = weakManager.lock()) self->queueDidChange();
      });
  return manager;
}

HelperDaemonManager::HelperDaemonManager(std::shared_ptr<RQFoundation::AgentService> agentService)
    : state_(std::make_unique<State>()) {
  // Must be set before agentStatus() below, which dereferences it unchecked, so the service must
  // not be null.
  state_->agentService = std::move(agentService);
  state_->queue = platform::OperationQueue::make("HelperDaemonManager");
  // With a limit of one, an uninstall queued behind an install waits for it, which lets the front
  // operation stand for the whole queue in currentStatus().
  state_->queue->setMaxConcurrentOperationCount(1);
  // Nothing is queued yet: only the agent counts.
  state_->status = state_->agentStatus().encoded();
}

HelperDaemonManager::~HelperDaemonManager() {
  if (state_->operationCountObservation) {
    state_->queue->removeOperationCountObserver(*state_->operationCountObservation);
  }
}

HelperDaemonManager::Status HelperDaemonManager::status() const {
  return Status::decoded(state_->status.load());
}

void HelperDaemonManager::setOnStatusChange(std::function<void()> listener) {
  std::lock_guard lock(state_->listenerMutex);
  state_->onStatusChange = std::move(listener);
}

void HelperDaemonManager::queueDidChange() {
  deriveStatus();
  notifyStatusChange();
}

void HelperDaemonManager::refreshStatus() {
  if (deriveStatus()) notifyStatusChange();
}

bool HelperDaemonManager::deriveStatus() {
  std::lock_guard lock(state_->statusMutex);
  auto status = state_->currentStatus().encoded();
  return state_->status.exchange(status) != status;
}

void HelperDaemonManager::notifyStatusChange() {
  std::function<void()> listener;
  {
    std::lock_guard lock(state_->listenerMutex);
    listener = state_->onStatusChange;
  }
  if (listener) listener();
}

namespace {

void addWithMainThreadCompletion(platform::OperationQueue& queue,
                                 const std::shared_ptr<RQFoundation::AdvancedOperation>& operation,
                                 HelperDaemonManager::Completion completion) {
  // The block is released after it has run, so holding the operation
  // strongly here ends with it.
  operation->setCompletionBlock([operation, completion = std::move(completion)] {
    // Read here and captured by value, so the block sent to the main thread does not need the
    // operation.
    auto error = operation->error();
    platform::DispatchQueue::main().async([completion, error] {
      if (completion) completion(error);
    });
  });
  // Added last: the operation may start and finish on another thread at once, and its completion
  // block has to be in place by then.
  queue.addOperation(operation);
}

}  // namespace

// Calls are not merged: two in a row queue two installs, each with its own completion. An empty
// completion is accepted.
void HelperDaemonManager::install(Completion completion) {
  addWithMainThreadCompletion(*state_->queue,
                              std::make_shared<InstallOperation>(state_->agentService),
                              std::move(completion));
}

void HelperDaemonManager::uninstall(Completion completion) {
  addWithMainThreadCompletion(*state_->queue,
                              std::make_shared<UninstallOperation>(state_->agentService),
                              std::move(completion));
}

}  // namespace installer
