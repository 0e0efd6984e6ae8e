// A request that was sent and waits for its answer: the message (with the
// number the answer will name) and the requester's handler.
#pragma once

#include <memory>

#include "KWXPC/KWXPCServiceMessage.h"
#include "KWXPC/KWXPCServiceRequest.h"

struct KWXPCPendingRequestMessageEntry {
  std::shared_ptr<KWXPCServiceMessage> message;
  KWXPCServiceRequestCompletionHandler completionHandler;
};
