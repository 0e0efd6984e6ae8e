// Finds the clipboard manager (running, else installed) by its bundle
// identifier and reads from its Info.plist the packaged agent's version and
// the archive that holds it.
#pragma once

#include <cstdint>
#include <string>

#include "Update/UpdateCollaborators.h"

namespace agent {

class PindrakeBundleFinder : public UpdateInfoProvider {
 public:
  class Error : public platform::ErrorCases<Error> {
   public:
    enum class Case : std::int64_t { bundleNotFound = 0, updatePackageNotFound = 1 };
    static constexpr const char* domain = "PindrakeBundleFinder.Error";
    static platform::Error make(Case errorCase);
  };

  static constexpr const char* kPackagedAgentVersionKey = "PDPackagedAgentVersion";
  static constexpr const char* kPackagedAgentArchiveNameKey = "PDPackagedAgentArchiveName";

  // VendorIdentifierPrefix followed by ".Pindrake".
  static std::string clipboardManagerBundleIdentifier();

  std::expected<UpdateInfo, platform::Error> findUpdateInfo() override;
};

}  // namespace agent
