// A connection that carries messages both ways over one framed stream. Each
// connection runs a worker thread with its own run loop: the stream lives
// there, so socket input and output, framing and parsing never block the
// main thread. Outgoing payloads wait in a send queue and go out one frame
// at a time. Every delegate call and every send completion runs on the main
// queue, in the order the worker posted it.
//
// Create connections with std::make_shared. The owner calls start, stop and
// the sending methods on the main thread (sending also works from the
// worker). Only the worker touches the stream: a send appends to the queue
// under the queue lock and, when the queue was empty, asks the worker to
// drain it. The worker keeps its connection alive while it runs, and so does
// every block it posts to the main queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KWXPC/KWXPCDataConnectionDelegate.h"
#include "KWXPC/KWXPCSendQueueEntry.h"
#include "KWXPC/KWXPCStream.h"
#include "platform/Error.h"
#include "platform/RunLoop.h"

class KWXPCServiceMessage;
class KWXPCServiceNotification;
class KWXPCServiceRequest;
class KWXPCServiceResponse;

// The bounds a connection puts on what its peer may leave waiting, unless
// told otherwise.
inline constexpr std::size_t KWXPCDefaultMaximumWaitingRequests = 64;
inline constexpr std::size_t KWXPCDefaultMaximumUnsentBytes = 16 * 1024 * 1024;

// The stack of a connection's worker thread: enough for reading a message
// nested as deep as the parser allows, far below the system's default. Only
// the pages a thread touches become resident, so an idle connection costs
// little of it. Sanitizer builds use several times larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t KWXPCWorkerThreadStackSize = 4 * 1024 * 1024;
#else
inline constexpr std::size_t KWXPCWorkerThreadStackSize = 1024 * 1024;
#endif

class KWXPCDataConnection : public KWXPCStreamDelegate,
                            public std::enable_shared_from_this<KWXPCDataConnection> {
 public:
  explicit KWXPCDataConnection(std::shared_ptr<KWXPCStream> stream = nullptr);
  ~KWXPCDataConnection() override;
  KWXPCDataConnection(const KWXPCDataConnection&) = delete;
  KWXPCDataConnection& operator=(const KWXPCDataConnection&) = delete;

  // Starts the worker thread, unless one runs already. Called while the
  // worker is ending (after stop, or from a stop or failure handler), it
  // starts a new one once the old one is gone, after the old run's last
  // notice. When the old worker is gone already, the new run starts at once,
  // and the delegate hears nothing more of the old run: what it posted and
  // the main queue had not yet delivered (its stop, say) is dropped. Send
  // completions still run.
  void start();
  // Asks the worker to end the connection (queued, not waited for), and
  // calls off a start still waiting for the last run to end.
  void stop();

  bool isStarting() const { return starting_.load(); }
  // The stream exists and both directions are opening, open or at end: a
  // connection still opening accepts sends, which wait in the queue.
  bool isConnectionOpen() const;

  // Numbers the message (one more than the last number) and sends its JSON
  // form. The number is used up even when the send is refused. The block
  // hears every ending, or only failures when mode says so.
  void sendMessage(const std::shared_ptr<KWXPCServiceMessage>& message,
                   KWXPCSendCompletionBlock completionBlock = {},
                   KWXPCSendCompletionMode mode = KWXPCSendCompletionAlways);
  // Queues a payload. Refused with error 102 when the connection is neither
  // open nor starting.
  void sendData(KWXPCData data, KWXPCSendCompletionBlock completionBlock = {});

  // The most messages received that wait for the main queue, or, for
  // requests, for their answer to be written. At the bound the worker stops
  // reading until one of them is done, and TCP's flow control holds the
  // peer back.
  std::size_t maximumWaitingRequests() const { return maximumWaitingRequests_.load(); }
  void setMaximumWaitingRequests(std::size_t count) { maximumWaitingRequests_.store(count); }
  // The most payload bytes queued and not yet written. A peer that does not
  // read what it is sent makes the queue pass it: the connection then ends
  // with an Error line, and fails with ENOBUFS (NSPOSIXErrorDomain).
  std::size_t maximumUnsentBytes() const { return maximumUnsentBytes_.load(); }
  void setMaximumUnsentBytes(std::size_t bytes) { maximumUnsentBytes_.store(bytes); }
  // Main queue: a received request that will never be answered (a client
  // serves none) stops waiting, as if its answer had been written.
  void dropRequest(const KWXPCServiceMessage& request);

  static std::shared_ptr<KWXPCServiceMessage> createMessageWithRequest(
      const KWXPCServiceRequest& request);
  static std::shared_ptr<KWXPCServiceMessage> createMessageWithResponse(
      const std::shared_ptr<KWXPCServiceResponse>& response,
      const KWXPCServiceMessage& originalMessage);
  static std::shared_ptr<KWXPCServiceMessage> createMessageWithNotification(
      const KWXPCServiceNotification& notification);
  static std::shared_ptr<KWXPCServiceMessage> createErrorMessageWithError(
      const platform::Error& error, const KWXPCServiceMessage* originalMessage);

  std::shared_ptr<KWXPCDataConnectionDelegate> delegate() const { return delegate_.lock(); }
  // Main thread.
  void setDelegate(std::weak_ptr<KWXPCDataConnectionDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  std::shared_ptr<KWXPCStream> stream() const;
  // The number given to the last message sent.
  std::uint64_t lastMsgNumber() const { return lastMsgNumber_.load(); }
  // Whether a worker thread exists.
  bool hasThread() const { return thread_.load(); }
  // The number of the current run (0 before the first start): a start that
  // begins a new run at once moves it on, a start that waits for the last
  // run to end moves it on when it begins. Only the current run's notices
  // are delivered.
  std::uint64_t run() const { return run_.load(); }
  std::size_t sendQueueCount() const;

  std::string description() const;

  // KWXPCStreamDelegate, on the worker thread.
  void streamDidOpen(KWXPCStream& stream) override;
  void streamDidClose(KWXPCStream& stream) override;
  void streamDataAvailable(KWXPCStream& stream, std::string_view data) override;
  void streamDidWriteData(KWXPCStream& stream, std::string_view data) override;
  void streamDidFailWithError(KWXPCStream& stream, const platform::Error& error) override;

 protected:
  // Worker thread: answers whether the worker loop may run.
  virtual bool setUp();
  // Worker thread: a payload that is not a readable message. failedMessage
  // is none when the JSON itself was bad. The base does nothing.
  virtual void didFailToParseMessageData(std::string_view data,
                                         const std::shared_ptr<KWXPCServiceMessage>& failedMessage,
                                         const platform::Error& error);

  void setStream(std::shared_ptr<KWXPCStream> stream);
  // Worker thread: this run ends once the current pass is done. Called
  // before any notice of the ending is posted.
  void terminate();
  void notifyDelegateConnectionDidFailWithError(const platform::Error& error);
  static platform::Error makeCantConnectErrorWithUnderlyingError(
      const std::optional<platform::Error>& error);

 private:
  void mainThreadMethod();
  void workerLoop();
  void tearDown();
  // Main queue: the start asked for while the last run was ending.
  void restartIfWanted();
  void checkSendQueue();
  void addEntryToSendQueue(std::shared_ptr<KWXPCSendQueueEntry> entry);
  void queueData(KWXPCData data, KWXPCSendCompletionBlock completionBlock, bool answersRequest,
                 KWXPCSendCompletionMode mode);
  // Any thread: one received message is done waiting. Answers whether
  // reading is paused, when the worker should look whether to resume.
  bool waitingRequestDone();
  // Main queue: one received message is done; resumes reading through the
  // worker when it was paused.
  void receivedMessageDone();
  // Worker thread: resumes reading (from a block of its own) once fewer
  // messages wait than the bound.
  void resumeReadingIfNothingWaits();
  void failWithUnsentBacklog();
  void closeConnection();
  void callSendCompletedBlockWithEntry(const KWXPCSendQueueEntry& entry,
                                       std::optional<platform::Error> error);
  void notifyDelegateDidStopConnection();
  void notifyDelegateDidReceiveMessage(std::shared_ptr<KWXPCServiceMessage> message);
  // Any thread: posts a delegate notice of this run to the main queue,
  // where it is dropped if another run has started meanwhile.
  template <typename Notice>
  void postNotice(Notice notice);
  // Runs block on the worker's run loop; blocks asked for before the worker
  // has its loop wait and run as its first passes.
  void performOnWorker(platform::RunLoop::Block block);

  std::weak_ptr<KWXPCDataConnectionDelegate> delegate_;
  std::atomic<std::uint64_t> lastMsgNumber_{0};
  std::atomic<bool> thread_{false};
  std::atomic<bool> starting_{false};
  // The run has been told to end (by stop or on the worker; start clears it).
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wasConnected_{false};
  // The number of the current run; start moves it on under the queue lock.
  std::atomic<std::uint64_t> run_{0};
  std::atomic<std::size_t> maximumWaitingRequests_{KWXPCDefaultMaximumWaitingRequests};
  std::atomic<std::size_t> maximumUnsentBytes_{KWXPCDefaultMaximumUnsentBytes};
  // Worker thread only.
  bool shouldStop_ = false;
  bool draining_ = false;  // inside checkSendQueue's loop
  bool resumePosted_ = false;
  // Received messages still waiting (counted down on the main queue too),
  // and whether the worker paused reading for them.
  std::atomic<std::size_t> waitingRequests_{0};
  std::atomic<bool> readingPaused_{false};
  std::optional<platform::Error> lastError_;

  // The queue lock guards the send queue and what the sending thread must
  // see of the worker: the stream, whether the queue was closed (and with
  // which error), and the worker's run loop; and the worker's end, with a
  // start waiting for it.
  mutable std::mutex queueLock_;
  std::deque<std::shared_ptr<KWXPCSendQueueEntry>> sendQueue_;
  std::size_t unsentBytes_ = 0;
  bool backlogReported_ = false;
  // Received requests not yet answered, by message number (a peer may
  // reuse a number).
  std::unordered_map<std::uint64_t, std::size_t> unansweredRequests_;
  std::shared_ptr<KWXPCStream> stream_;
  bool queueClosed_ = false;
  std::optional<platform::Error> closingError_;
  std::shared_ptr<platform::RunLoop> workerRunLoop_;
  std::vector<platform::RunLoop::Block> pendingWorkerBlocks_;
  // A start came while the worker was ending.
  bool restartWanted_ = false;
};
