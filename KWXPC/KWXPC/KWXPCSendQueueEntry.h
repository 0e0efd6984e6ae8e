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

class KWXPCSendQueueEntry {
 public:
  KWXPCSendQueueEntry(KWXPCData data, KWXPCSendCompletionBlock completionBlock,
                      bool answersRequest = false)
      : data_(std::move(data)),
        completionBlock_(std::move(completionBlock)),
        answersRequest_(answersRequest) {}

  const KWXPCData& data() const { return data_; }
  const KWXPCSendCompletionBlock& completionBlock() const { return completionBlock_; }
  // Whether writing it ends the wait of a request the connection received.
  bool answersRequest() const { return answersRequest_; }

 private:
  const KWXPCData data_;
  const KWXPCSendCompletionBlock completionBlock_;
  const bool answersRequest_;
};
