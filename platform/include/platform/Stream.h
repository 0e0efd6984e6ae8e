// Byte streams over a connected socket: an input stream and an output stream
// for the two directions of one connection, with the status values and event
// codes callers of the platform's stream classes know.
//
// A stream is scheduled on one run loop and opened there; from then on its
// delegate hears every event on that loop's thread, always from the loop and
// never from inside a call the owner makes. The two streams of a pair share
// one socket and must be scheduled on the same run loop. Use a stream on the
// thread of its run loop; streamStatus() alone may be asked from any thread.
// Before it is opened, a stream may be handed from thread to thread.
//
// Writes never raise SIGPIPE; a write to a closed peer ends in an error event.
// Every connection socket has TCP_NODELAY set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace platform {

class RunLoop;

enum class StreamStatus : int {
  NotOpen = 0,
  Opening = 1,
  Open = 2,
  Reading = 3,
  Writing = 4,
  AtEnd = 5,
  Closed = 6,
  Error = 7,
};

// Event codes, as bit values.
enum StreamEvent : unsigned {
  StreamEventNone = 0,
  StreamEventOpenCompleted = 1,
  StreamEventHasBytesAvailable = 2,
  StreamEventHasSpaceAvailable = 4,
  StreamEventErrorOccurred = 8,
  StreamEventEndEncountered = 16,
};

class Stream;

// Hears a stream's events on the thread of the run loop it is scheduled on.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamHandleEvent(Stream& stream, StreamEvent event) = 0;
};

// The native handle of a socket (a file descriptor).
using NativeSocketHandle = int;

class Stream {
 public:
  struct Core;
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Opening is asynchronous: the open-completed event (or an error event)
  // follows on the run loop. A stream not yet scheduled is scheduled on the
  // calling thread's run loop.
  void open();
  // No event follows a close. Closing both streams of a pair closes the
  // socket when shouldCloseNativeSocket is set on either.
  void close();

  StreamStatus streamStatus() const;
  // The error that put the stream in StreamStatus::Error, if any.
  std::optional<Error> streamError() const;

  // The delegate is not owned.
  void setDelegate(std::weak_ptr<StreamDelegate> delegate);
  std::shared_ptr<StreamDelegate> delegate() const;

  void scheduleInRunLoop(const std::shared_ptr<RunLoop>& loop);
  // Events stop until the stream is scheduled again.
  void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop);

  // Whether closing the pair closes its native socket (set for pairs made
  // to a host; to be set by the owner of an accepted socket).
  void setShouldCloseNativeSocket(bool shouldClose);
  bool shouldCloseNativeSocket() const;
  // The socket under the pair once it is connected (none before, and for
  // streams not on a socket), so that its peer can be looked at.
  std::optional<NativeSocketHandle> nativeSocketHandle() const;

 protected:
  Stream(std::shared_ptr<Core> core, int direction);
  std::shared_ptr<Core> core_;
  int direction_;
};

class InputStream final : public Stream {
 public:
  // Reads up to maxLength bytes: the count read, 0 at the end of the stream
  // or when nothing can be read at this moment (the status tells which),
  // -1 on an error (an error event follows).
  long read(std::uint8_t* buffer, std::size_t maxLength);
  // True when a read would return bytes now.
  bool hasBytesAvailable() const;

  InputStream(std::shared_ptr<Core> core);
};

class OutputStream final : public Stream {
 public:
  // Writes what the socket takes now: the count written (possibly fewer than
  // length, 0 when it takes nothing; a has-space event follows), or -1 on an
  // error (an error event follows).
  long write(const std::uint8_t* buffer, std::size_t length);
  // True when a write would take at least one byte.
  bool hasSpaceAvailable() const;

  OutputStream(std::shared_ptr<Core> core);
};

struct StreamPair {
  std::shared_ptr<InputStream> inputStream;
  std::shared_ptr<OutputStream> outputStream;
};

// A pair on a connected socket (an accepted one, say). The socket stays the
// caller's unless shouldCloseNativeSocket is set. Answers empty streams for
// an invalid handle.
StreamPair createStreamPairWithSocket(NativeSocketHandle socket);

// A pair to a host name (or a numeric address) and port. Name resolution and
// the connect run when the first stream opens, without blocking the loop; a
// refused connect or a name that does not resolve is an error event on both
// streams. The socket belongs to the pair. Answers empty streams for a port
// outside 1...65535.
StreamPair getStreamsToHost(const std::string& hostname, int port);

}  // namespace platform
