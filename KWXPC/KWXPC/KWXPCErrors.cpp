/*
 * Builds the framework's errors, one function for each kind of failure, so that a code and its
 * text are paired in one place. Most go through a shared helper that sets the domain, code and
 * description; some then add user-info entries before returning the error by value. No state is
 * kept between calls.
 */
#include "KWXPC/KWXPCErrors.h"

#include "platform/Log.h"

#include <memory>

#include "KWXPC/KWXPCLog.h"

// A const pointer at namespace scope has internal linkage by default; the extern declarations in
// the included header are what let other files link to these three.
const char* const KWXPCErrorDomain = "KWXPCErrorDomain";
const char* const KWXPCCFSocketErrorKey = "CFSocketError";
const char* const KWXPCOperationIdentifierErrorKey = "OperationIdentifier";

namespace {

platform::Error described(KWXPCErrorCode code, std::string description) {
  return platform::Error::withDescription(KWXPCErrorDomain, code, std::move(description));
}

// Only an absent value becomes "(null)"; an empty string stays empty.
std::string nullable(const std::optional<std::string>& text) {
  return text ? *text : std::string("(null)");
}

}  // namespace

platform::Error KWXPCSocketCreationFailedError() {
  return described(KWXPCErrorSocketCreationFailed, "Failed to create socket");
}

// One flag picks both code and text, so they must change together: ipv6 true with socketError -1
// gives code 4, the IPv6 text and "CFSocketError" = -1.
platform::Error KWXPCBindFailedError(bool ipv6, std::int64_t socketError) {
  platform::Error error =
      described(ipv6 ? KWXPCErrorIPv6BindFailed : KWXPCErrorIPv4BindFailed,
                ipv6 ? "Failed to bind IPv6 socket" : "Failed to bind IPv4 socket");
  error.userInfo()[KWXPCCFSocketErrorKey] = socketError;
  return error;
}

platform::Error KWXPCCantConnectError(std::optional<platform::Error> streamError) {
  platform::Error error = described(KWXPCErrorCantConnect, "Connection could not be established");
  // The parameter is this function's own copy, so its error can be moved out; it is not read
  // afterwards.
  if (streamError)
    error.setUnderlyingError(std::make_shared<const platform::Error>(std::move(*streamError)));
  return error;
}

platform::Error KWXPCConnectionClosingError() {
  return described(KWXPCErrorConnectionClosing,
                   "Request terminated because connection is being closed");
}

platform::Error KWXPCConnectionNotOpenError() {
  return platform::Error(KWXPCErrorDomain, KWXPCErrorConnectionNotOpen);
}

platform::Error KWXPCUnsupportedMessageVersionError(const std::optional<std::string>& version) {
  const KWXPCLogArgument arguments[] = {nullable(version)};
  return described(KWXPCErrorUnsupportedMessageVersion,
                   KWXPCFormat("Unsupported message version: %@", arguments));
}

platform::Error KWXPCUnknownServiceProviderError() {
  return described(KWXPCErrorUnknownServiceProvider, "Unknown service provider.");
}

// "Echo" gives the reason "Operation 'Echo' is not supported." and the identifier entry "Echo".
// With no operation the reason quotes '(null)' and the entry is left out, while an empty name
// still gets one.
platform::Error KWXPCOperationNotSupportedError(
    const std::optional<std::string>& operationIdentifier) {
  const KWXPCLogArgument arguments[] = {nullable(operationIdentifier)};
  platform::Error error = described(KWXPCErrorOperationNotSupported, "Operation not supported.");
  error.userInfo()[platform::NSLocalizedFailureReasonErrorKey] =
      KWXPCFormat("Operation '%@' is not supported.", arguments);
  // A name longer than a quote may be is named once, cut, in the reason:
  // an answer never carries a peer's text twice over.
  if (operationIdentifier && operationIdentifier->size() <= platform::kQuotedTextLimit)
    error.userInfo()[KWXPCOperationIdentifierErrorKey] = *operationIdentifier;
  return error;
}
