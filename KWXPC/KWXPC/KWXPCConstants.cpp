/*
 * Defines the key strings and version values of the messaging format; a changed spelling no longer
 * matches a peer that uses the old one.
 */
#include "KWXPC/KWXPCConstants.h"

// Const objects at namespace scope are local to their file by default; the header's extern
// declarations make these visible elsewhere.
const char* const KWXPCProviderIdentifierKey = "ProviderId";
const char* const KWXPCNotificationNameKey = "NotificationName";
const char* const KWXPCServiceObjectUserDataKey = "UserData";
const char* const KWXPCOperationIdentifierKey = "KWXPCOperationIdentifier";

const char* const KWXPCMessageVersionKey = "MsgVersion";
const char* const KWXPCMessageIdentifierKey = "MsgId";
const char* const KWXPCOriginalMessageIdentifierKey = "ResponseToMsgId";
const char* const KWXPCMessageTypeKey = "MsgType";
const char* const KWXPCMessageContentKey = "Content";
const char* const KWXPCMessageKeyErrorDomain = "ErrorDomain";
const char* const KWXPCMessageKeyErrorCode = "ErrorCode";
const char* const KWXPCMessageKeyErrorUserInfo = "ErrorUserInfo";

const char* const KWXPCMessageVersion = "1.0";

const double KWXPCVersionNumber = 1.0;
const char KWXPCVersionString[] = "@(#)PROGRAM:KWXPC  PROJECT:KWXPC-1\n";
