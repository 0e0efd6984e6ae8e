#include "KWXPC/KWXPCStream.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "KWXPC/KWXPCLog.h"
#include "platform/RunLoop.h"

namespace {

// Reads go in portions of this size, into a fresh buffer per event.
constexpr std::size_t kReadPortion = 1024;

// Goes from the last byte to the first, so that byte 0 ends up lowest: 2C 01 followed by six zeros
// gives 0x012C, which is 300.
std::uint64_t readLittleEndian64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

KWXPCStream::KWXPCStream(std::shared_ptr<platform::InputStream> inputStream,
                         std::shared_ptr<platform::OutputStream> outputStream)
    : inputStream_(std::move(inputStream)), outputStream_(std::move(outputStream)) {}

KWXPCStream::~KWXPCStream() = default;

std::shared_ptr<platform::InputStream> KWXPCStream::inputStream() const {
  return closed_.load() ? nullptr : inputStream_;
}

std::shared_ptr<platform::OutputStream> KWXPCStream::outputStream() const {
  return closed_.load() ? nullptr : outputStream_;
}

void KWXPCStream::open() {
  KWXPCLogDebug(this, "Open input & output streams");
  auto loop = platform::RunLoop::current();
  runLoop_ = loop;
  for (platform::Stream* stream : {static_cast<platform::Stream*>(inputStream_.get()),
                                   static_cast<platform::Stream*>(outputStream_.get())}) {
    if (!stream) continue;
    stream->setDelegate(weak_from_this());
    stream->scheduleInRunLoop(loop);
  }
  if (inputStream_) inputStream_->open();
  if (outputStream_) outputStream_->open();
}

void KWXPCStream::close() {
  if ((!inputStream_ && !outputStream_) || closed_.load()) return;
  stopFrameTimer();
  KWXPCLogDebug(this, "Close input & output streams");
  // The loop open() scheduled on, if any: a stream that never opened (its
  // thread got no run loop) closes without one.
  auto loop = runLoop_.lock();
  if (inputStream_) inputStream_->close();
  if (outputStream_) outputStream_->close();
  for (platform::Stream* stream : {static_cast<platform::Stream*>(inputStream_.get()),
                                   static_cast<platform::Stream*>(outputStream_.get())}) {
    if (!stream) continue;
    stream->setDelegate({});
    if (loop) stream->removeFromRunLoop(loop);
  }
  closed_.store(true);
}

bool KWXPCStream::isStreamOpen(const platform::Stream& stream) {
  switch (stream.streamStatus()) {
    case platform::StreamStatus::Opening:
    case platform::StreamStatus::Open:
    case platform::StreamStatus::Reading:
    case platform::StreamStatus::Writing:
    // A stream that has reached its end still counts as open.
    case platform::StreamStatus::AtEnd:
      return true;
    default:
      return false;
  }
}

bool KWXPCStream::isStreamActive() const {
  if (closed_.load() || !inputStream_ || !outputStream_) return false;
  return isStreamOpen(*inputStream_) && isStreamOpen(*outputStream_);
}

// ---- writing ----------------------------------------------------------------

bool KWXPCStream::isWriting() const {
  return writingData_.has_value();
}

bool KWXPCStream::writeData(std::string_view data) {
  if (data.empty()) {
    KWXPCLogError(this, "Cant write empty data");
    return false;
  }
  if (writingData_) {
    KWXPCLogError(this, "Cant write more data - already busy sending other data");
    return false;
  }
  frame_written_bytes_ = 0;
  std::uint64_t length = 0;
  frame_ = createFrameForData(data, &length);
  if (!frame_) return false;
  frame_length_ = length;
  writingData_ = std::string_view(*frame_).substr(KWXPCFrameHeaderLength);
  sendNextPortionOfFrame();
  return true;
}

std::optional<KWXPCData> KWXPCStream::createFrameForData(std::string_view data,
                                                         std::uint64_t* frameLength) {
  // Keeps the sum of header and payload size below from wrapping around to a small allocation.
  if (data.size() > std::numeric_limits<std::size_t>::max() - KWXPCFrameHeaderLength) {
    return std::nullopt;
  }
  try {
    KWXPCData frame(KWXPCFrameHeaderLength + data.size(), '\0');
    frame[0] = static_cast<char>(KWXPCFrameMagic & 0xFF);
    frame[1] = static_cast<char>(KWXPCFrameMagic >> 8);
    std::uint64_t length = data.size();
    // Low byte first, whatever the machine's own order: a length of 300 puts 0x2C in byte 8 and
    // 0x01 in byte 9. Bytes 2 to 7 keep the zero fill.
    for (int i = 0; i < 8; ++i) frame[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    std::memcpy(frame.data() + KWXPCFrameHeaderLength, data.data(), data.size());
    if (frameLength) *frameLength = frame.size();
    return frame;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void KWXPCStream::sendNextPortionOfFrame() {
  if (!writingData_ || !frame_ || closed_.load()) return;
  if (!outputStream_->hasSpaceAvailable()) {
    KWXPCLogDebug(this, "Wait a bit - currently no space available in the output stream");
    return;
  }
  auto* start = reinterpret_cast<const std::uint8_t*>(frame_->data()) + frame_written_bytes_;
  long written = outputStream_->write(start, frame_length_ - frame_written_bytes_);
  if (written > 0) {
    KWXPCLogDebug(this, "Did actually write bytes: %i", written);
    frame_written_bytes_ += static_cast<std::uint64_t>(written);
  }
  if (frame_written_bytes_ == frame_length_) {
    KWXPCLogDebug(this, "Did sent frame of length: %li", frame_length_);
    // The payload outlives the clean-up so that the delegate may start the
    // next frame from inside its call.
    KWXPCData finished = std::move(*frame_);
    cleanUpAfterSendingData();
    if (auto delegate = delegate_.lock()) {
      delegate->streamDidWriteData(*this, std::string_view(finished).substr(KWXPCFrameHeaderLength));
    }
  }
}

void KWXPCStream::cleanUpAfterSendingData() {
  frame_.reset();
  frame_length_ = 0;
  frame_written_bytes_ = 0;
  writingData_.reset();
}

// ---- reading ----------------------------------------------------------------

KWXPCFrameHeaderTestResult KWXPCStream::hasFrameHeader(const KWXPCData* buffer) {
  // Too few bytes is not an error but a reason to wait; the magic is judged only once a full
  // header is there.
  if (!buffer || buffer->size() < KWXPCFrameHeaderLength) return KWXPCFrameHeaderIncomplete;
  auto low = static_cast<unsigned char>((*buffer)[0]);
  auto high = static_cast<unsigned char>((*buffer)[1]);
  std::uint16_t magic = static_cast<std::uint16_t>(low | (high << 8));
  return magic == KWXPCFrameMagic ? KWXPCFrameHeaderPresent : KWXPCFrameHeaderInvalid;
}

// Gives -1 without a valid header, 0 for a complete frame, otherwise the payload bytes still
// missing. For a payload length of 10, 4 bytes present give 6; 12 present give 0, and frameLength
// excludes the 2 surplus bytes. frameLength is set only when the result is 0.
std::int64_t KWXPCStream::remainigBytesToCompleteFrame(const KWXPCData* buffer,
                                                       std::uint64_t* frameLength) {
  if (hasFrameHeader(buffer) != KWXPCFrameHeaderPresent) return -1;
  std::uint64_t payloadLength = readLittleEndian64(buffer->data() + 8);
  // Compared as payload bytes present against payload length, so that no
  // sum can overflow, whatever length the header claims.
  std::uint64_t payloadPresent = buffer->size() - KWXPCFrameHeaderLength;
  if (payloadPresent >= payloadLength) {
    if (frameLength) *frameLength = KWXPCFrameHeaderLength + payloadLength;
    return 0;
  }
  std::uint64_t missing = payloadLength - payloadPresent;
  // Without the clamp, a missing count above the signed maximum would turn negative and could be
  // taken for the -1 of a missing header.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(missing > kMax ? kMax : missing);
}

KWXPCData KWXPCStream::getPayloadFromDataContainigFrame(const KWXPCData& buffer,
                                                        std::optional<KWXPCData>* tail) {
  std::uint64_t frameLength = 0;
  // An incomplete frame gives an empty payload, but so does a complete frame of length 0. Callers
  // that need to know the difference check for completeness first, as didReadBytes does.
  if (remainigBytesToCompleteFrame(&buffer, &frameLength) != 0) {
    if (tail) tail->reset();
    return {};
  }
  KWXPCData payload = buffer.substr(KWXPCFrameHeaderLength, frameLength - KWXPCFrameHeaderLength);
  if (tail) {
    if (buffer.size() > frameLength) {
      *tail = buffer.substr(frameLength);
    } else {
      tail->reset();
    }
  }
  return payload;
}

void KWXPCStream::inputStreamHasBytesAvailable() {
  KWXPCData bytes;
  std::uint8_t portion[kReadPortion];
  if (readingPaused_) return;  // the bytes wait in the socket until reading resumes
  while (!closed_.load() && inputStream_->hasBytesAvailable()) {
    long count = inputStream_->read(portion, sizeof portion);
    if (count <= 0) break;
    bytes.append(reinterpret_cast<const char*>(portion), static_cast<std::size_t>(count));
  }
  if (!bytes.empty()) didReadBytes(bytes);
}

void KWXPCStream::didReadBytes(std::string_view bytes) {
  KWXPCLogDebug(this, "Read bytes: %i", bytes.size());
  if (!incomingData_) incomingData_.emplace();
  incomingData_->append(bytes);
  handOutFrames();
}

void KWXPCStream::resumeReading() {
  if (!readingPaused_) return;
  readingPaused_ = false;
  handOutFrames();
  if (!readingPaused_ && !closed_.load() && inputStream_ && inputStream_->hasBytesAvailable()) {
    inputStreamHasBytesAvailable();
  }
}

void KWXPCStream::handOutFrames() {
  KWXPCFrameHeaderTestResult header = KWXPCFrameHeaderIncomplete;
  bool handedOut = false;
  while (!readingPaused_ && (header = hasFrameHeader(incomingData_ ? &*incomingData_ : nullptr)) ==
         KWXPCFrameHeaderPresent) {
    const std::uint64_t payloadLength = readLittleEndian64(incomingData_->data() + 8);
    if (payloadLength > maximumPayloadLength_) {
      // Refused before it is gathered: a peer could otherwise make this
      // process buffer whatever it announces.
      KWXPCLogError(this, "Frame payload of %llu bytes exceeds the maximum of %llu bytes: closing connection",
                    static_cast<unsigned long long>(payloadLength),
                    static_cast<unsigned long long>(maximumPayloadLength_));
      failReading(EMSGSIZE);
      return;
    }
    std::uint64_t frameLength = 0;
    if (remainigBytesToCompleteFrame(&*incomingData_, &frameLength) != 0) break;
    std::optional<KWXPCData> tail;
    KWXPCData payload = getPayloadFromDataContainigFrame(*incomingData_, &tail);
    KWXPCLogDebug(this, "Did read frame: %i", payload.size());
    // The tail is taken before the delegate runs, which may close this stream.
    incomingData_ = std::move(tail);
    handedOut = true;
    if (auto delegate = delegate_.lock()) delegate->streamDataAvailable(*this, payload);
    if (closed_.load()) return;
  }
  if (header == KWXPCFrameHeaderInvalid) {
    // Not at a frame boundary: framing starts afresh with the next bytes.
    incomingData_.reset();
  }
  watchPartialFrame(handedOut);
}

void KWXPCStream::failReading(int code) {
  incomingData_.reset();
  auto error = platform::Error::posix(code);
  close();
  if (auto delegate = delegate_.lock()) delegate->streamDidFailWithError(*this, error);
}

void KWXPCStream::stopFrameTimer() {
  if (frameTimer_) frameTimer_->invalidate();
  frameTimer_.reset();
}

void KWXPCStream::watchPartialFrame(bool frameCompleted) {
  // The limit runs from a frame's first bytes: bytes after a frame that was
  // just completed begin the next one.
  if (frameCompleted) stopFrameTimer();
  const bool partial = !readingPaused_ && !closed_.load() && incomingData_ && !incomingData_->empty();
  if (!partial) {
    stopFrameTimer();
    return;
  }
  if (frameTimer_) return;
  std::weak_ptr<KWXPCStream> weakSelf = shared_from_this();
  frameTimer_ = platform::Timer::scheduled(
      platform::RunLoop::current(), frameTimeLimit_, false, [weakSelf](platform::Timer&) {
        auto self = weakSelf.lock();
        if (!self || self->closed_.load()) return;
        self->frameTimer_.reset();
        KWXPCLogError(self.get(), "Frame not completed within %lld seconds: closing connection",
                      static_cast<long long>(self->frameTimeLimit_.count()));
        self->failReading(ETIMEDOUT);
      });
}

// ---- events -----------------------------------------------------------------

void KWXPCStream::streamHandleEvent(platform::Stream& stream, platform::StreamEvent event) {
  // The delegate may drop the last outside reference during its call, while didReadBytes, for one,
  // still reads members afterwards. This reference keeps the object alive until the event is done.
  auto keepAlive = shared_from_this();
  switch (event) {
    case platform::StreamEventOpenCompleted:
      if (&stream == inputStream_.get()) {
        inputStreamOpenEventReceived_ = true;
        KWXPCLogDebug(this, "Input stream opened");
      } else {
        outputStreamOpenEventReceived_ = true;
        KWXPCLogDebug(this, "Output stream opened");
      }
      // The two open events may come in either order; the delegate is told when the second one
      // arrives.
      if (inputStreamOpenEventReceived_ && outputStreamOpenEventReceived_) {
        if (auto delegate = delegate_.lock()) delegate->streamDidOpen(*this);
      }
      break;
    case platform::StreamEventHasBytesAvailable:
      KWXPCLogDebug(this, "Has bytes available");
      inputStreamHasBytesAvailable();
      break;
    case platform::StreamEventHasSpaceAvailable:
      KWXPCLogDebug(this, "Has space available");
      sendNextPortionOfFrame();
      break;
    case platform::StreamEventErrorOccurred: {
      KWXPCLogError(this, "Stream event error occurred");
      // Taken before close, so that closing the stream cannot affect it. EIO stands in when the
      // stream reports no error of its own.
      platform::Error error = stream.streamError().value_or(platform::Error::posix(EIO));
      close();
      if (auto delegate = delegate_.lock()) delegate->streamDidFailWithError(*this, error);
      break;
    }
    case platform::StreamEventEndEncountered:
      KWXPCLogDebug(this, "Stream closed by remote end");
      close();
      if (auto delegate = delegate_.lock()) delegate->streamDidClose(*this);
      break;
    default:
      KWXPCLogDebug(this, "Error: unhandled stream event: %i", static_cast<unsigned>(event));
      break;
  }
}
