// The error codes of the messaging domain and the user info each carries.
#include <gtest/gtest.h>

#include <cerrno>

#include "KWXPC/KWXPCErrors.h"

// Builds each messaging error through its factory function and compares domain, code and the whole
// user info, so an added, missing or reworded entry fails as much as a wrong code. The second test
// covers an error that wraps another, which is reached through an accessor and not through the
// user info.
TEST(KWXPCErrors, CodesCarryTheirExactUserInfo) {
  struct Case {
    platform::Error error;
    std::int64_t code;
    nlohmann::json userInfo;
  };
  // The flag of the bind error picks both code and wording: false gives 3 and IPv4, true gives 4
  // and IPv6. The version "%@%d" must come out unchanged, which would fail if the text were used
  // as a format.
  const Case cases[] = {
      {KWXPCSocketCreationFailedError(),
       2,
       {{"NSLocalizedDescription", "Failed to create socket"}}},
      {KWXPCBindFailedError(false, -1),
       3,
       {{"NSLocalizedDescription", "Failed to bind IPv4 socket"}, {"CFSocketError", -1}}},
      {KWXPCBindFailedError(true, -2),
       4,
       {{"NSLocalizedDescription", "Failed to bind IPv6 socket"}, {"CFSocketError", -2}}},
      {KWXPCCantConnectError(),
       100,
       {{"NSLocalizedDescription", "Connection could not be established"}}},
      {KWXPCConnectionClosingError(),
       101,
       {{"NSLocalizedDescription", "Request terminated because connection is being closed"}}},
      {KWXPCConnectionNotOpenError(), 102, nlohmann::json::object()},
      {KWXPCUnsupportedMessageVersionError(std::string("2.0")),
       1000,
       {{"NSLocalizedDescription", "Unsupported message version: 2.0"}}},
      {KWXPCUnsupportedMessageVersionError(std::string("%@%d")),
       1000,
       {{"NSLocalizedDescription", "Unsupported message version: %@%d"}}},
      {KWXPCUnknownServiceProviderError(),
       1100,
       {{"NSLocalizedDescription", "Unknown service provider."}}},
      {KWXPCOperationNotSupportedError(std::string("copy")),
       1101,
       {{"NSLocalizedDescription", "Operation not supported."},
        {"NSLocalizedFailureReason", "Operation 'copy' is not supported."},
        {"OperationIdentifier", "copy"}}},
  };
  for (const auto& c : cases) {
    // Two rows share code 1000, so for them the trace alone does not tell which one failed.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.domain(), "KWXPCErrorDomain");
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.userInfo(), c.userInfo);
  }
}

TEST(KWXPCErrors, StreamErrorIsKeptAsUnderlyingError) {
  auto error = KWXPCCantConnectError(platform::Error::posix(ECONNREFUSED));
  // Stops here when nothing is stored, since the next line dereferences it.
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), ECONNREFUSED);
  EXPECT_FALSE(error.userInfo().contains("NSUnderlyingError"));
}
