// The server's end of a connection, made by the listener from an accepted
// socket: its stream exists from the start, and an unreadable message is
// answered with an error response.
#pragma once

#include "KWXPC/KWXPCDataConnection.h"

class KWXPCServerConnection : public KWXPCDataConnection {
 public:
  explicit KWXPCServerConnection(std::shared_ptr<KWXPCStream> stream);

 protected:
  // Opens the stream on the worker's run loop. Without a stream (a server
  // connection started again after it closed) there is nothing to run.
  bool setUp() override;
  // Answers with a ResponseError carrying the error, naming the message's
  // number when it could be read.
  void didFailToParseMessageData(std::string_view data,
                                 const std::shared_ptr<KWXPCServiceMessage>& failedMessage,
                                 const platform::Error& error) override;
};
