// Unpacks the update archive into its destination folder (removed and
// created afresh by the agent, so that nothing planted there is used) and
// checks that it held the updater and an agent with a version. The folder
// lies in the private temporary folder, which can vanish and come back as
// someone else's while the agent runs, so the whole path is checked at every
// extraction and again before the updater is handed on; the updater must be
// the user's own and hold no link leading out of the folder.
#pragma once

#include <cstdint>
#include <filesystem>

#include "Update/UpdateCollaborators.h"

namespace agent {

class PindrakeAgentArchiveExtractor : public ArchiveExtracting {
 public:
  class Error : public platform::ErrorCases<Error> {
   public:
    enum class Case : std::int64_t {
      updaterNotFound = 0,
      agentNotFound = 1,
      // The destination was not created fresh by the agent (something else
      // put a folder or a link there first).
      destinationNotOwned = 2,
      // Something in the updater belongs to another user.
      updaterNotOwned = 3,
      // A link in the updater leads out of the destination (or nowhere).
      updaterLinksOutside = 4,
    };
    static constexpr const char* domain = "PindrakeAgentArchiveExtractor.Error";
    static platform::Error make(Case errorCase);
  };

  static constexpr const char* kUpdaterBundleName = "Pindrake Agent Updater.app";
  static constexpr const char* kAgentBundleName = "Pindrake Agent.app";
  static constexpr const char* kDestinationFolderName = "PindrakeAgentUpdate";

  explicit PindrakeAgentArchiveExtractor(std::filesystem::path destination);

  const std::filesystem::path& destination() const { return destination_; }

  // Works on the global queue and completes there.
  void extractArchive(const std::filesystem::path& at, Completion completion) override;

  // The work itself, on the calling thread.
  std::expected<UpdateArchiveExtractionInfo, platform::Error> extractNow(
      const std::filesystem::path& at) const;

 private:
  std::expected<void, platform::Error> checkUpdaterContents(
      const std::filesystem::path& updaterURL) const;

  const std::filesystem::path destination_;
};

}  // namespace agent
