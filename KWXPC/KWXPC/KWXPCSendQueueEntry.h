// One payload waiting in a data connection's send queue, with the block that
// hears how its sending ended.
#pragma once

#include <functional>
#include <optional>

#include "KWXPC/KWXPCStream.h"
#include "platform/Error.h"

// Called once on the main queue: without an error when the frame was
// written, with the reason otherwise.
using KWXPCSendCompletionBlock = std::function<void(std::optional<platform::Error> error)>;

// Which endings of a send its completion block hears. A block told only of
// failures costs the main queue nothing for a frame that is written, which
// is what a sender that logs or cleans up on failure alone wants.
enum KWXPCSendCompletionMode : int {
  KWXPCSendCompletionAlways = 0,
  KWXPCSendCompletionOnFailureOnly = 1,
};

class KWXPCSendQueueEntry {
 public:
  KWXPCSendQueueEntry(KWXPCData data, KWXPCSendCompletionBlock completionBlock,
                      bool answersRequest = false,
                      KWXPCSendCompletionMode completionMode = KWXPCSendCompletionAlways)
      : data_(std::move(data)),
        completionBlock_(std::move(completionBlock)),
        answersRequest_(answersRequest),
        completionMode_(completionMode) {}

  const KWXPCData& data() const { return data_; }
  const KWXPCSendCompletionBlock& completionBlock() const { return completionBlock_; }
  // Whether writing it ends the wait of a request the connection received.
  bool answersRequest() const { return answersRequest_; }
  KWXPCSendCompletionMode completionMode() const { return completionMode_; }

 private:
  const KWXPCData data_;
  const KWXPCSendCompletionBlock completionBlock_;
  const bool answersRequest_;
  const KWXPCSendCompletionMode completionMode_;
};
