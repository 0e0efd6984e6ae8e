#include "KWXPC/KWXPCDataConnection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCLog.h"
#include "KWXPC/KWXPCServiceMessage.h"
#include "KWXPC/KWXPCServiceNotification.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCServiceResponse.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/Thread.h"

namespace {

// A message that breaks the wire format's rules ends the connection: it is
// raised on the worker and caught by the worker loop.
class KWXPCMalformedMessageException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest one pass of the worker loop waits; a pass ends earlier as soon
// as a source was handled.
constexpr std::chrono::hours kDistantFuture{24};

// The platform's code for a value that cannot be written.
constexpr std::int64_t kInvalidValueErrorCode = 4866;

}  // namespace

KWXPCDataConnection::KWXPCDataConnection(std::shared_ptr<KWXPCStream> stream)
    : stream_(std::move(stream)) {}

KWXPCDataConnection::~KWXPCDataConnection() = default;

std::string KWXPCDataConnection::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + KWXPCClassName(typeid(*this)) + ": " + address + ">";
}

std::shared_ptr<KWXPCStream> KWXPCDataConnection::stream() const {
  std::lock_guard lock(queueLock_);
  return stream_;
}

void KWXPCDataConnection::setStream(std::shared_ptr<KWXPCStream> stream) {
  std::lock_guard lock(queueLock_);
  stream_ = std::move(stream);
}

std::size_t KWXPCDataConnection::sendQueueCount() const {
  std::lock_guard lock(queueLock_);
  return sendQueue_.size();
}

// ---- owner's calls ----------------------------------------------------------

void KWXPCDataConnection::start() {
  {
    std::lock_guard lock(queueLock_);
    if (thread_.load()) {
      // A run that is ending (this may be its own stop or failure handler)
      // starts again once its worker is gone, after the last of its notices.
      if (stopping_.load()) restartWanted_ = true;
      return;
    }
    restartWanted_ = false;
    // What the last run posted and the main queue has not yet delivered is
    // dropped from here on.
    run_.fetch_add(1);
  }
  stopping_.store(false);
  starting_.store(true);
  wasConnected_.store(false);
  // Numbering starts afresh here rather than when the stream opens, so that
  // messages queued while the connection is still opening keep their
  // numbers and no number is given twice.
  lastMsgNumber_.store(0);
  // What waited on the last run ends with it: requests left unanswered
  // there are never done, and would hold the new run's reading back.
  waitingRequests_.store(0);
  readingPaused_.store(false);
  {
    std::lock_guard lock(queueLock_);
    queueClosed_ = false;
    closingError_.reset();
    backlogReported_ = false;
  }
  thread_.store(true);
  platform::Error error;
  auto self = shared_from_this();
  if (!platform::Thread::detachNew([self] { self->mainThreadMethod(); }, KWXPCWorkerThreadStackSize,
                                   "KWXPCConnection", &error)) {
    thread_.store(false);
    starting_.store(false);
    KWXPCLogError(this, "Initialization failed");
    notifyDelegateConnectionDidFailWithError(makeCantConnectErrorWithUnderlyingError(error));
  }
}

void KWXPCDataConnection::stop() {
  {
    // A start asked for while the last run was ending is called off.
    std::lock_guard lock(queueLock_);
    restartWanted_ = false;
  }
  if (!thread_.load()) return;
  // Ending from now on: a start that follows waits for the end.
  stopping_.store(true);
  auto self = shared_from_this();
  performOnWorker([self] { self->terminate(); });
}

void KWXPCDataConnection::restartIfWanted() {
  {
    std::lock_guard lock(queueLock_);
    if (!restartWanted_) return;
  }
  start();
}

bool KWXPCDataConnection::isConnectionOpen() const {
  auto current = stream();
  return current && current->isStreamActive();
}

void KWXPCDataConnection::sendMessage(const std::shared_ptr<KWXPCServiceMessage>& message,
                                      KWXPCSendCompletionBlock completionBlock,
                                      KWXPCSendCompletionMode mode) {
  message->setMessageIdentifier(lastMsgNumber_.fetch_add(1) + 1);
  auto json = message->JSONData();
  if (!json) {
    // Only a message of no type has no JSON form; it is never sent.
    KWXPCLogError(this, "Can't send message without a type: %@", *message);
    if (completionBlock) {
      platform::DispatchQueue::main().async([self = shared_from_this(), completionBlock] {
        completionBlock(platform::Error::withDescription(
            platform::NSCocoaErrorDomain, kInvalidValueErrorCode,
            "The data couldn\u2019t be written because it isn\u2019t in the correct format."));
      });
    }
    return;
  }
  KWXPCLogDebug(this, "Send message: %@", *json);
  bool answersRequest = false;
  // A request read without an identifier waits under 0, and its answer
  // counts it out like any other.
  if (message->messageType() == KWXPCMessageTypeResponse ||
      message->messageType() == KWXPCMessageTypeResponseError) {
    std::lock_guard lock(queueLock_);
    auto found = unansweredRequests_.find(message->originalMessageIdentifier());
    if (found != unansweredRequests_.end()) {
      answersRequest = true;
      if (--found->second == 0) unansweredRequests_.erase(found);
    }
  }
  queueData(std::move(*json), std::move(completionBlock), answersRequest, mode);
}

void KWXPCDataConnection::sendData(KWXPCData data, KWXPCSendCompletionBlock completionBlock) {
  queueData(std::move(data), std::move(completionBlock), false, KWXPCSendCompletionAlways);
}

void KWXPCDataConnection::queueData(KWXPCData data, KWXPCSendCompletionBlock completionBlock,
                                    bool answersRequest, KWXPCSendCompletionMode mode) {
  // A connection that is starting has no stream yet; what it is given waits
  // in the queue like data sent while the stream opens.
  if (!isConnectionOpen() && !isStarting()) {
    if (completionBlock) {
      platform::DispatchQueue::main().async([self = shared_from_this(), completionBlock] {
        completionBlock(KWXPCConnectionNotOpenError());
      });
    }
    return;
  }
  addEntryToSendQueue(std::make_shared<KWXPCSendQueueEntry>(
      std::move(data), std::move(completionBlock), answersRequest, mode));
}

void KWXPCDataConnection::addEntryToSendQueue(std::shared_ptr<KWXPCSendQueueEntry> entry) {
  KWXPCLogDebug(this, "Enqueue data to send: %i", entry->data().size());
  std::optional<platform::Error> refusal;
  bool wasEmpty = false;
  bool overflowing = false;
  {
    std::lock_guard lock(queueLock_);
    if (queueClosed_) {
      // The worker closed the queue after the open test: the entry ends
      // like the ones that were waiting.
      refusal = closingError_.value_or(KWXPCConnectionClosingError());
    } else {
      wasEmpty = sendQueue_.empty();
      sendQueue_.push_back(entry);
      unsentBytes_ += entry->data().size();
      if (unsentBytes_ > maximumUnsentBytes_.load() && !backlogReported_) {
        overflowing = backlogReported_ = true;
      }
    }
  }
  if (refusal) {
    callSendCompletedBlockWithEntry(*entry, refusal);
    return;
  }
  if (overflowing) {
    auto self = shared_from_this();
    performOnWorker([self] { self->failWithUnsentBacklog(); });
  }
  // Only the worker touches the stream. While the queue holds anything the
  // worker is already on it (a check is queued, or a frame waits for room in
  // the socket), so a check is asked for only when the queue was empty.
  if (wasEmpty) {
    auto self = shared_from_this();
    performOnWorker([self] { self->checkSendQueue(); });
  }
}

void KWXPCDataConnection::performOnWorker(platform::RunLoop::Block block) {
  std::lock_guard lock(queueLock_);
  if (workerRunLoop_) {
    workerRunLoop_->perform(std::move(block));
  } else if (thread_.load()) {
    pendingWorkerBlocks_.push_back(std::move(block));
  }
}

// ---- message factories ------------------------------------------------------

std::shared_ptr<KWXPCServiceMessage> KWXPCDataConnection::createMessageWithRequest(
    const KWXPCServiceRequest& request) {
  auto message = std::make_shared<KWXPCServiceMessage>();
  message->setMessageType(KWXPCMessageTypeRequest);
  message->setMessageContent(request.dictRepresentation());
  return message;
}

std::shared_ptr<KWXPCServiceMessage> KWXPCDataConnection::createMessageWithResponse(
    const std::shared_ptr<KWXPCServiceResponse>& response,
    const KWXPCServiceMessage& originalMessage) {
  auto message = std::make_shared<KWXPCServiceMessage>();
  message->setMessageType(KWXPCMessageTypeResponse);
  if (response) message->setMessageContent(response->dictRepresentation());
  message->setOriginalMessageIdentifier(originalMessage.messageIdentifier());
  return message;
}

std::shared_ptr<KWXPCServiceMessage> KWXPCDataConnection::createMessageWithNotification(
    const KWXPCServiceNotification& notification) {
  auto message = std::make_shared<KWXPCServiceMessage>();
  message->setMessageType(KWXPCMessageTypeNotification);
  message->setMessageContent(notification.dictRepresentation());
  return message;
}

std::shared_ptr<KWXPCServiceMessage> KWXPCDataConnection::createErrorMessageWithError(
    const platform::Error& error, const KWXPCServiceMessage* originalMessage) {
  auto message = std::make_shared<KWXPCServiceMessage>();
  message->setMessageType(KWXPCMessageTypeResponseError);
  message->setMessageContent(nlohmann::json::object());
  message->setOriginalMessageIdentifier(originalMessage ? originalMessage->messageIdentifier() : 0);
  message->setError(error);
  return message;
}

// ---- the worker thread ------------------------------------------------------

void KWXPCDataConnection::mainThreadMethod() {
  KWXPCLogDebug(this, "Worker thread started");
  platform::Error loopError;
  auto loop = platform::RunLoop::current(&loopError);
  if (loop) {
    std::lock_guard lock(queueLock_);
    workerRunLoop_ = loop;
    for (auto& block : pendingWorkerBlocks_) loop->perform(std::move(block));
    pendingWorkerBlocks_.clear();
  }
  if (!loop) {
    // Out of descriptors or memory: this connection ends, the process goes on.
    KWXPCLogError(this, "Cannot set up the connection: %@", loopError);
    lastError_ = loopError;
    terminate();
    notifyDelegateConnectionDidFailWithError(makeCantConnectErrorWithUnderlyingError(loopError));
  } else if (!setUp()) {
    KWXPCLogError(this, "Initialization failed");
    terminate();
  } else {
    workerLoop();
  }
  tearDown();
  KWXPCLogDebug(this, "Worker thread terminated");
  bool restart = false;
  {
    // The thread ends under the lock, so that no block can be parked for a
    // worker that will never run it, and no start asked for meanwhile is
    // missed.
    std::lock_guard lock(queueLock_);
    workerRunLoop_.reset();
    pendingWorkerBlocks_.clear();
    thread_.store(false);
    restart = restartWanted_;
  }
  if (restart) {
    // After every notice of this run on the main queue.
    platform::DispatchQueue::main().async([self = shared_from_this()] { self->restartIfWanted(); });
  }
}

bool KWXPCDataConnection::setUp() { return true; }

void KWXPCDataConnection::workerLoop() {
  auto loop = platform::RunLoop::current();
  while (!shouldStop_) {
    try {
      loop->runOnce(kDistantFuture);
    } catch (const std::exception& exception) {
      platform::log(exception.what());
      KWXPCLogError(this, "Exception: %@", exception.what());
      terminate();
    } catch (...) {
      platform::log("unknown exception");
      KWXPCLogError(this, "Exception: %@", "unknown exception");
      terminate();
    }
  }
}

void KWXPCDataConnection::tearDown() {
  shouldStop_ = false;
  // A resume still on its way dies with this run's worker: the next run
  // must be free to post its own.
  resumePosted_ = false;
  closeConnection();
}

void KWXPCDataConnection::terminate() {
  // Before any notice of the ending is posted: a start from its handler
  // must see that this run is ending.
  stopping_.store(true);
  starting_.store(false);
  shouldStop_ = true;
}

void KWXPCDataConnection::checkSendQueue() {
  // A frame the socket takes whole completes inside writeData, and its
  // completion asks for a check again: the loop below is that check, so the
  // stack stays flat however many entries wait.
  if (draining_) return;
  KWXPCLogDebug(this, "Checking send queue");
  draining_ = true;
  for (;;) {
    std::shared_ptr<KWXPCSendQueueEntry> head;
    std::shared_ptr<KWXPCStream> current;
    {
      std::lock_guard lock(queueLock_);
      if (!sendQueue_.empty()) head = sendQueue_.front();
      current = stream_;
    }
    if (!head) {
      KWXPCLogDebug(this, "Send queue empty");
      break;
    }
    if (!current) break;  // closed meanwhile; the entry was completed then
    if (current->isWriting()) {
      // The frame in flight resumes on the stream's next has-space event.
      KWXPCLogDebug(this, "Send queue should wait - connection is busy");
      break;
    }
    KWXPCLogDebug(this, "Send queue will write data: %i", head->data().size());
    if (!current->writeData(head->data())) {
      KWXPCLogError(this, "Cant start writing data!!!");
      // Nothing of it went out (an empty payload, or no memory for its
      // frame): it fails alone, and the queue goes on.
      {
        std::lock_guard lock(queueLock_);
        if (!sendQueue_.empty() && sendQueue_.front() == head) {
          sendQueue_.pop_front();
          unsentBytes_ -= head->data().size();
        }
      }
      callSendCompletedBlockWithEntry(
          *head, platform::Error::posix(head->data().empty() ? EINVAL : ENOMEM));
      if (head->answersRequest() && waitingRequestDone()) resumeReadingIfNothingWaits();
      continue;
    }
  }
  draining_ = false;
}

void KWXPCDataConnection::closeConnection() {
  std::shared_ptr<KWXPCStream> closing;
  std::deque<std::shared_ptr<KWXPCSendQueueEntry>> unsent;
  platform::Error error = wasConnected_.load()
                              ? KWXPCConnectionClosingError()
                              : makeCantConnectErrorWithUnderlyingError(lastError_);
  {
    std::lock_guard lock(queueLock_);
    queueClosed_ = true;
    closingError_ = error;
    // Taken out so that a later start never writes them again after their
    // completions have run.
    unsent.swap(sendQueue_);
    unsentBytes_ = 0;
    unansweredRequests_.clear();
    closing = std::move(stream_);
  }
  if (closing) KWXPCLogInfo(this, "will close connection");
  for (const auto& entry : unsent) callSendCompletedBlockWithEntry(*entry, error);
  if (!closing) return;
  closing->setDelegate({});
  closing->close();
  closing.reset();
  notifyDelegateDidStopConnection();
}

void KWXPCDataConnection::callSendCompletedBlockWithEntry(const KWXPCSendQueueEntry& entry,
                                                          std::optional<platform::Error> error) {
  if (!entry.completionBlock()) return;
  platform::DispatchQueue::main().async([self = shared_from_this(), block = entry.completionBlock(),
                                         error = std::move(error)] { block(error); });
}

platform::Error KWXPCDataConnection::makeCantConnectErrorWithUnderlyingError(
    const std::optional<platform::Error>& error) {
  return KWXPCCantConnectError(error);
}

template <typename Notice>
void KWXPCDataConnection::postNotice(Notice notice) {
  // Read on the worker while its run is the current one, or on the main
  // thread right after start moved it on: either way the run it tells of.
  platform::DispatchQueue::main().async(
      [self = shared_from_this(), run = run_.load(), notice = std::move(notice)] {
        if (self->run_.load() == run) notice(self);
      });
}

void KWXPCDataConnection::notifyDelegateDidStopConnection() {
  postNotice([](const std::shared_ptr<KWXPCDataConnection>& self) {
    if (auto delegate = self->delegate()) delegate->connectionDidStop(self);
  });
}

void KWXPCDataConnection::notifyDelegateConnectionDidFailWithError(const platform::Error& error) {
  postNotice([error](const std::shared_ptr<KWXPCDataConnection>& self) {
    if (auto delegate = self->delegate()) delegate->connectionDidFail(self, error);
  });
}

void KWXPCDataConnection::notifyDelegateDidReceiveMessage(
    std::shared_ptr<KWXPCServiceMessage> message) {
  // A message of an older run is not counted done either: what waited on
  // that run ended with it, and the new run counts afresh.
  postNotice([message = std::move(message)](const std::shared_ptr<KWXPCDataConnection>& self) {
    const bool isRequest = message->messageType() == KWXPCMessageTypeRequest;
    auto delegate = self->delegate();
    if (delegate) {
      delegate->connectionDidReceiveMessage(self, message);
      // A request waits on until its answer is written.
      if (isRequest) return;
    } else if (isRequest) {
      self->dropRequest(*message);
      return;
    }
    self->receivedMessageDone();
  });
}

void KWXPCDataConnection::dropRequest(const KWXPCServiceMessage& request) {
  {
    std::lock_guard lock(queueLock_);
    auto found = unansweredRequests_.find(request.messageIdentifier());
    if (found != unansweredRequests_.end() && --found->second == 0) {
      unansweredRequests_.erase(found);
    }
  }
  receivedMessageDone();
}

void KWXPCDataConnection::receivedMessageDone() {
  // The worker hears of it only while reading is paused, so that a
  // message done here does not wake the worker for nothing.
  if (waitingRequestDone()) {
    performOnWorker([self = shared_from_this()] { self->resumeReadingIfNothingWaits(); });
  }
}

void KWXPCDataConnection::didFailToParseMessageData(std::string_view,
                                                    const std::shared_ptr<KWXPCServiceMessage>&,
                                                    const platform::Error&) {}

// ---- stream events (worker thread) -----------------------------------------

void KWXPCDataConnection::streamDidOpen(KWXPCStream&) {
  KWXPCLogDebug(this, "Connected");
  starting_.store(false);
  wasConnected_.store(true);
  lastError_.reset();
  postNotice([](const std::shared_ptr<KWXPCDataConnection>& self) {
    if (auto delegate = self->delegate()) delegate->connectionDidStart(self);
  });
}

void KWXPCDataConnection::streamDidClose(KWXPCStream&) {
  KWXPCLogDebug(this, "Connection did close by remote end");
  terminate();
}

void KWXPCDataConnection::streamDidFailWithError(KWXPCStream&, const platform::Error& error) {
  KWXPCLogError(this, "Error occurred: %@", error);
  lastError_ = error;
  terminate();
  notifyDelegateConnectionDidFailWithError(error);
}

void KWXPCDataConnection::streamDidWriteData(KWXPCStream&, std::string_view data) {
  KWXPCLogDebug(this, "Did write data: %i", data.size());
  std::shared_ptr<KWXPCSendQueueEntry> head;
  {
    std::lock_guard lock(queueLock_);
    if (!sendQueue_.empty()) {
      head = sendQueue_.front();
      sendQueue_.pop_front();
      unsentBytes_ -= head->data().size();
    }
  }
  if (head) {
    if (head->completionMode() == KWXPCSendCompletionAlways) {
      callSendCompletedBlockWithEntry(*head, std::nullopt);
    }
    if (head->answersRequest() && waitingRequestDone()) resumeReadingIfNothingWaits();
  }
  checkSendQueue();
}

void KWXPCDataConnection::streamDataAvailable(KWXPCStream&, std::string_view data) {
  KWXPCLogDebug(this, "Received message: %@", data);
  std::optional<platform::Error> versionError;
  auto read = KWXPCServiceMessage::fromJSONData(data, &versionError);
  if (!read) {
    if (read.error().kind == KWXPCServiceMessage::ReadError::Kind::malformed) {
      throw KWXPCMalformedMessageException(read.error().error.description());
    }
    KWXPCLogError(this, "Can't parse message: %@. Error: %@", data, read.error().error);
    didFailToParseMessageData(data, nullptr, read.error().error);
    return;
  }
  if (versionError) {
    KWXPCLogError(this, "Can't parse message: %@. Error: %@", data, *versionError);
    didFailToParseMessageData(data, *read, *versionError);
    return;
  }
  auto message = std::move(*read);
  if (message->messageType() == KWXPCMessageTypeRequest) {
    // Waits until its answer is written.
    std::lock_guard lock(queueLock_);
    ++unansweredRequests_[message->messageIdentifier()];
  }
  if (waitingRequests_.fetch_add(1) + 1 >= maximumWaitingRequests_.load() && stream_) {
    KWXPCLogDebug(this, "Reading paused: %i messages waiting", waitingRequests_.load());
    readingPaused_.store(true);
    stream_->pauseReading();
    // A message the main queue finished before it saw the pause asked for
    // no resume: look again now that the pause shows.
    resumeReadingIfNothingWaits();
  }
  // Frames are written and completed on this thread only, so the completion
  // of a request is posted before anything read after it.
  notifyDelegateDidReceiveMessage(std::move(message));
}

bool KWXPCDataConnection::waitingRequestDone() {
  std::size_t count = waitingRequests_.load();
  while (count > 0 && !waitingRequests_.compare_exchange_weak(count, count - 1)) {
  }
  return readingPaused_.load();
}

void KWXPCDataConnection::resumeReadingIfNothingWaits() {
  if (resumePosted_ || !stream_ || !stream_->isReadingPaused() ||
      waitingRequests_.load() >= maximumWaitingRequests_.load()) {
    return;
  }
  // Resumed from a block of its own, so that the frames handed out then do
  // not nest inside whatever finished this wait.
  resumePosted_ = true;
  auto self = shared_from_this();
  performOnWorker([self] {
    self->resumePosted_ = false;
    if (!self->stream_ || self->waitingRequests_.load() >= self->maximumWaitingRequests_.load()) return;
    KWXPCLogDebug(self.get(), "Reading resumed");
    self->readingPaused_.store(false);
    self->stream_->resumeReading();
  });
}

void KWXPCDataConnection::failWithUnsentBacklog() {
  if (shouldStop_) return;
  KWXPCLogError(this, "Unsent data passed %llu bytes, the peer does not read: closing connection",
                static_cast<unsigned long long>(maximumUnsentBytes_.load()));
  auto error = platform::Error::posix(ENOBUFS);
  lastError_ = error;
  terminate();
  notifyDelegateConnectionDidFailWithError(error);
}
