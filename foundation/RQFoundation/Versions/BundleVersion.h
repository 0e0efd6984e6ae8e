// Bundle information read from the bundle's Info.plist on disk at every call,
// never from the bundle's cached dictionary, so that a bundle replaced while
// the process runs reports its new version. Any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "RQFoundation/Versions/SemanticVersion.h"

namespace RQFoundation {

// The Info.plist beside the resource folder (Contents/Info.plist); none for
// a bundle without a resource folder.
std::optional<std::filesystem::path> infoDictionaryURL(const platform::Bundle& bundle);
// The Info.plist read now; none when it is missing, unreadable or no dictionary.
std::optional<platform::PropertyList::Dictionary> uncachedInfoDictionary(
    const platform::Bundle& bundle);
// "CFBundleShortVersionString" of uncachedInfoDictionary when it is a string
// that reads as a version.
std::optional<SemanticVersion> version(const platform::Bundle& bundle);

}  // namespace RQFoundation
