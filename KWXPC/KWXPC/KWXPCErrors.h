// The framework's error domain, its codes, and the errors with the user info
// that each code carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.h"

extern const char* const KWXPCErrorDomain;  // "KWXPCErrorDomain"

enum KWXPCErrorCode : std::int64_t {
  KWXPCErrorSocketCreationFailed = 2,
  KWXPCErrorIPv4BindFailed = 3,
  KWXPCErrorIPv6BindFailed = 4,
  KWXPCErrorCantConnect = 100,
  KWXPCErrorConnectionClosing = 101,
  KWXPCErrorConnectionNotOpen = 102,
  KWXPCErrorUnsupportedMessageVersion = 1000,
  KWXPCErrorUnknownServiceProvider = 1100,
  KWXPCErrorOperationNotSupported = 1101,
};

// The user-info key of the socket layer's result code in errors 3 and 4.
extern const char* const KWXPCCFSocketErrorKey;  // "CFSocketError"
// The user-info key of the refused operation in error 1101.
extern const char* const KWXPCOperationIdentifierErrorKey;  // "OperationIdentifier"

// 2: "Failed to create socket".
platform::Error KWXPCSocketCreationFailedError();
// 3 or 4: "Failed to bind IPv4 socket" / "Failed to bind IPv6 socket", with
// "CFSocketError" = socketError.
platform::Error KWXPCBindFailedError(bool ipv6, std::int64_t socketError);
// 100: "Connection could not be established"; the stream error, when there
// is one, becomes the underlying error (it stays local and never travels).
platform::Error KWXPCCantConnectError(std::optional<platform::Error> streamError = std::nullopt);
// 101: "Request terminated because connection is being closed".
platform::Error KWXPCConnectionClosingError();
// 102: no user info.
platform::Error KWXPCConnectionNotOpenError();
// 1000: "Unsupported message version: <version>" ("(null)" when there is none).
platform::Error KWXPCUnsupportedMessageVersionError(const std::optional<std::string>& version);
// 1100: "Unknown service provider.".
platform::Error KWXPCUnknownServiceProviderError();
// 1101: "Operation not supported.", failure reason "Operation '<op>' is not
// supported." and "OperationIdentifier" = op (absent when there is no op).
platform::Error KWXPCOperationNotSupportedError(
    const std::optional<std::string>& operationIdentifier);
