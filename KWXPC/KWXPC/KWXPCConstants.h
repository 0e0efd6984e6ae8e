// The messaging framework's exported constants: the JSON keys of messages and
// their payloads, the message version, and the framework's version symbols.
#pragma once

// Payload keys (the objects under "Content").
extern const char* const KWXPCProviderIdentifierKey;     // "ProviderId"
extern const char* const KWXPCNotificationNameKey;       // "NotificationName"
extern const char* const KWXPCServiceObjectUserDataKey;  // "UserData"
extern const char* const KWXPCOperationIdentifierKey;    // "KWXPCOperationIdentifier"

// Message keys.
extern const char* const KWXPCMessageVersionKey;             // "MsgVersion"
extern const char* const KWXPCMessageIdentifierKey;          // "MsgId"
extern const char* const KWXPCOriginalMessageIdentifierKey;  // "ResponseToMsgId"
extern const char* const KWXPCMessageTypeKey;                // "MsgType"
extern const char* const KWXPCMessageContentKey;             // "Content"
extern const char* const KWXPCMessageKeyErrorDomain;         // "ErrorDomain"
extern const char* const KWXPCMessageKeyErrorCode;           // "ErrorCode"
extern const char* const KWXPCMessageKeyErrorUserInfo;       // "ErrorUserInfo"

// The version every message is written with.
extern const char* const KWXPCMessageVersion;  // "1.0"

extern const double KWXPCVersionNumber;
// The framework's what-string, newline included.
extern const char KWXPCVersionString[];
