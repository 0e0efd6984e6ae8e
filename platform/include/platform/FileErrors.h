// The codes of NSCocoaErrorDomain that file operations answer. Callers and
// peers compare these numbers, so they are the platform's own.
#pragma once

#include <cstdint>

#include "platform/Error.h"

namespace platform {

inline constexpr std::int64_t NSFileNoSuchFileError = 4;
inline constexpr std::int64_t NSFileReadUnknownError = 256;
inline constexpr std::int64_t NSFileReadNoPermissionError = 257;
inline constexpr std::int64_t NSFileReadNoSuchFileError = 260;
inline constexpr std::int64_t NSFileWriteUnknownError = 512;
inline constexpr std::int64_t NSFileWriteNoPermissionError = 513;
inline constexpr std::int64_t NSFileWriteFileExistsError = 516;
inline constexpr std::int64_t NSFileWriteOutOfSpaceError = 640;
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;

enum class FileAccess { reading, writing };

// The Cocoa error for an errno value from a file operation on path: the code
// follows errno and the kind of access, the errno error is the underlying
// error, and the user info names the path ("NSFilePath").
Error fileError(int errnum, FileAccess access, const std::string& path);

}  // namespace platform
