// A channel of whole messages over the two byte streams of one connection.
// Each payload travels in a frame: a 16-byte header (the magic 0xABBA
// little-endian, six reserved zero bytes, the payload length as 64-bit
// little-endian) and then the payload. One frame is written at a time, in as
// many portions as the output stream takes; incoming bytes are gathered until
// a frame is whole, and bytes of the next frame are kept.
//
// Create it with std::make_shared (it is its streams' delegate through a
// weak reference). It is used on the thread whose run loop open() scheduled
// it on, and only there; isStreamActive() alone may be asked from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/RunLoop.h"
#include "platform/Stream.h"

// Payload bytes. A std::string holds any bytes, not only text.
using KWXPCData = std::string;

enum KWXPCFrameHeaderTestResult : int {
  KWXPCFrameHeaderPresent = 0,     // at least 16 bytes, starting with the magic
  KWXPCFrameHeaderInvalid = 1,     // at least 16 bytes, not starting with the magic
  KWXPCFrameHeaderIncomplete = 2,  // fewer than 16 bytes, or no buffer
};

inline constexpr std::uint16_t KWXPCFrameMagic = 0xABBA;
inline constexpr std::size_t KWXPCFrameHeaderLength = 16;
// The largest payload a stream accepts unless told otherwise. A header that
// announces more ends the connection before anything of it is buffered.
inline constexpr std::uint64_t KWXPCDefaultMaximumPayloadLength = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds KWXPCDefaultFrameTimeLimit{30};

class KWXPCStream;

// Hears a stream's events on the stream's thread. The payloads handed over
// are valid during the call only.
class KWXPCStreamDelegate {
 public:
  virtual ~KWXPCStreamDelegate() = default;
  virtual void streamDidOpen(KWXPCStream& stream) = 0;
  virtual void streamDidClose(KWXPCStream& stream) = 0;
  virtual void streamDataAvailable(KWXPCStream& stream, std::string_view data) = 0;
  virtual void streamDidWriteData(KWXPCStream& stream, std::string_view data) = 0;
  virtual void streamDidFailWithError(KWXPCStream& stream, const platform::Error& error) = 0;
};

class KWXPCStream : public platform::StreamDelegate,
                    public std::enable_shared_from_this<KWXPCStream> {
 public:
  // Stores both streams; nothing is opened yet.
  KWXPCStream(std::shared_ptr<platform::InputStream> inputStream,
              std::shared_ptr<platform::OutputStream> outputStream);
  ~KWXPCStream() override;
  KWXPCStream(const KWXPCStream&) = delete;
  KWXPCStream& operator=(const KWXPCStream&) = delete;

  // Schedules both streams on the calling thread's run loop and opens them.
  void open();
  // Closes both streams; no event follows.
  void close();

  static bool isStreamOpen(const platform::Stream& stream);
  // Both directions opening, open or at end. Any thread.
  bool isStreamActive() const;

  // Starts writing one frame with the payload. Answers false for an empty
  // payload, while another frame is being written, or when memory is short.
  // When the socket takes the whole frame at once, streamDidWriteData comes
  // before this returns. Virtual so that a test double can watch writes.
  virtual bool writeData(std::string_view data);
  virtual bool isWriting() const;

  // While reading is paused, no frame is handed to the delegate and nothing
  // more is read from the socket, so that the peer is held back by TCP's
  // flow control; resuming hands over the frames already buffered first.
  void pauseReading() { readingPaused_ = true; }
  void resumeReading();
  bool isReadingPaused() const { return readingPaused_; }

  static KWXPCFrameHeaderTestResult hasFrameHeader(const KWXPCData* buffer);
  // 0 with the frame length handed out when buffer holds a whole frame; the
  // number of bytes still missing otherwise; -1 without a valid header.
  static std::int64_t remainigBytesToCompleteFrame(const KWXPCData* buffer,
                                                   std::uint64_t* frameLength);
  // The payload of the frame at the start of buffer (which must hold a
  // whole frame); the bytes after the frame go to tail (none when there are
  // none).
  static KWXPCData getPayloadFromDataContainigFrame(const KWXPCData& buffer,
                                                    std::optional<KWXPCData>* tail);
  // A frame for the payload, or none when memory is short.
  static std::optional<KWXPCData> createFrameForData(std::string_view data,
                                                     std::uint64_t* frameLength);

  // Incoming frames announcing a longer payload close the stream, which
  // then reports an error (NSPOSIXErrorDomain, EMSGSIZE) to its delegate.
  std::uint64_t maximumPayloadLength() const { return maximumPayloadLength_; }
  void setMaximumPayloadLength(std::uint64_t length) { maximumPayloadLength_ = length; }

  // A frame begun but not completed within this time closes the stream,
  // which then reports an error (NSPOSIXErrorDomain, ETIMEDOUT): a peer
  // could otherwise hold up to a maximum payload for ever. Time spent with
  // reading paused by this side does not count.
  std::chrono::seconds frameTimeLimit() const { return frameTimeLimit_; }
  void setFrameTimeLimit(std::chrono::seconds limit) { frameTimeLimit_ = limit; }

  std::shared_ptr<KWXPCStreamDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<KWXPCStreamDelegate> delegate) { delegate_ = std::move(delegate); }

  // Both none after close().
  std::shared_ptr<platform::InputStream> inputStream() const;
  std::shared_ptr<platform::OutputStream> outputStream() const;
  // Received bytes not yet consumed as frames.
  const std::optional<KWXPCData>& incomingData() const { return incomingData_; }

  void streamHandleEvent(platform::Stream& stream, platform::StreamEvent event) override;

 private:
  void sendNextPortionOfFrame();
  void cleanUpAfterSendingData();
  void inputStreamHasBytesAvailable();
  void didReadBytes(std::string_view bytes);
  void handOutFrames();

  // The stream objects stay until destruction so that isStreamActive() on
  // another thread never races with close(); closed_ says they are done.
  const std::shared_ptr<platform::InputStream> inputStream_;
  const std::shared_ptr<platform::OutputStream> outputStream_;
  std::atomic<bool> closed_{false};
  std::weak_ptr<KWXPCStreamDelegate> delegate_;
  std::weak_ptr<platform::RunLoop> runLoop_;  // where open() scheduled the streams

  bool inputStreamOpenEventReceived_ = false;
  bool outputStreamOpenEventReceived_ = false;

  std::optional<KWXPCData> frame_;
  std::uint64_t frame_length_ = 0;
  std::uint64_t frame_written_bytes_ = 0;
  // The payload of the frame being written, as a view into frame_; present
  // exactly while a frame is being written.
  std::optional<std::string_view> writingData_;

  std::optional<KWXPCData> incomingData_;
  bool readingPaused_ = false;
  std::uint64_t maximumPayloadLength_ = KWXPCDefaultMaximumPayloadLength;
  std::chrono::seconds frameTimeLimit_ = KWXPCDefaultFrameTimeLimit;
  std::shared_ptr<platform::Timer> frameTimer_;  // while a frame is partly read
  void watchPartialFrame(bool frameCompleted);
  void stopFrameTimer();
  // Drops what was read, closes the stream and reports the POSIX error.
  void failReading(int code);
};
