// Which job files launchctl reads: a job runs its program as the user at
// every login, so a file that someone else could change, or put in the
// place of the job's, is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JobDefinition.h"
#include "TemporaryDirectory.h"
#include "platform/PropertyList.h"

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;

constexpr unsigned kSelf = ~0U;  // the user running the test
constexpr unsigned kOther = 40001;

TEST(JobFile, OnlyFilesThatNoOtherUserCanChangeAreRead) {
  struct Case {
    const char* name;
    mode_t fileMode;
    unsigned fileGroup;
    mode_t folderMode;
    unsigned folderOwner;
    unsigned fileOwner;
    const char* refusal;  // a part of the message, or none: the job is read
  };
  const std::vector<Case> cases{
      {"the user's, as written", 0644, kSelf, 0755, kSelf, kSelf, nullptr},
      {"private", 0600, kSelf, 0700, kSelf, kSelf, nullptr},
      {"writable by the user's own group", 0664, kSelf, 0775, kSelf, kSelf, nullptr},
      {"in a sticky folder anyone may write", 0644, kSelf, 01777, kSelf, kSelf, nullptr},
      {"writable by others", 0646, kSelf, 0755, kSelf, kSelf, "others can write"},
      {"writable by another group", 0664, kOther, 0755, kSelf, kSelf, "its group can write"},
      {"another user's", 0644, kSelf, 0755, kSelf, kOther, "owned by uid 40001"},
      {"in a folder others may write", 0644, kSelf, 0777, kSelf, kSelf, "others can write"},
      {"in another user's folder", 0644, kSelf, 0755, kOther, kSelf, "owned by uid 40001"},
  };
  relay::testing::TemporaryDirectory scratch;
  const bool root = ::geteuid() == 0;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool needsRoot = c.fileOwner != kSelf || c.folderOwner != kSelf || c.fileGroup != kSelf;
    if (needsRoot && !root) continue;  // only root can give a file away
    auto folder = scratch.path() / std::to_string(index++);
    auto file = folder / "job.plist";
    fs::create_directory(folder);
    PropertyList::Dictionary job{{"Label", "org.example.job"}, {"Program", "/bin/true"}};
    ASSERT_TRUE(platform::writePropertyList(PropertyList(job), file).has_value());
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chown(file.c_str(), c.fileOwner == kSelf ? -1 : c.fileOwner,
                      c.fileGroup == kSelf ? -1 : c.fileGroup),
              0);
    if (c.folderOwner != kSelf) {
      ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, -1), 0);
    }

    // A link from a folder of the user's own is judged by what it points to.
    auto link = scratch.path() / ("link" + std::to_string(index) + ".plist");
    fs::create_symlink(file, link);

    auto direct = launchctl::readJob(file);
    auto linked = launchctl::readJob(link);
    if (!c.refusal) {
      EXPECT_TRUE(direct.has_value()) << direct.error();
      EXPECT_TRUE(linked.has_value()) << linked.error();
    } else {
      ASSERT_FALSE(direct.has_value());
      EXPECT_NE(direct.error().find(file.string()), std::string::npos) << direct.error();
      EXPECT_NE(direct.error().find(c.refusal), std::string::npos) << direct.error();
      EXPECT_FALSE(linked.has_value()) << "through a link";
    }
    ::chmod(folder.c_str(), 0700);  // for the removal at the end
  }
}

// The file judged is the file read. A name can lead to one file when it is
// resolved and another when it is opened: a link that is swapped in between,
// or, without any timing, the link of an open descriptor of a deleted file,
// which opens that file but reads as "<its old name> (deleted)".
TEST(JobFile, TheFileJudgedIsTheFileRead) {
  struct Case {
    const char* name;
    mode_t deletedFileMode;
    bool fileOfTheUserAtTheName;  // "<old name> (deleted)" is a job file of the user's
    const char* refusal;
  };
  const std::vector<Case> cases{
      {"others can write the file read", 0646, false, "others can write"},
      {"others can write the file read, the name leads to one they cannot", 0646, true,
       "others can write"},
      {"the name leads to another file than the one read", 0644, true, "moved or replaced"},
  };
  relay::testing::TemporaryDirectory scratch;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = scratch.path() / std::to_string(index++);
    fs::create_directory(folder);
    auto file = folder / "job.plist";
    PropertyList::Dictionary job{{"Label", "org.example.deleted"}, {"Program", "/bin/true"}};
    ASSERT_TRUE(platform::writePropertyList(PropertyList(job), file).has_value());
    ASSERT_EQ(::chmod(file.c_str(), c.deletedFileMode), 0);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    if (c.fileOfTheUserAtTheName) {
      PropertyList::Dictionary other{{"Label", "org.example.named"}, {"Program", "/bin/true"}};
      auto named = folder / "job.plist (deleted)";
      ASSERT_TRUE(platform::writePropertyList(PropertyList(other), named).has_value());
      ASSERT_EQ(::chmod(named.c_str(), 0644), 0);
    }

    auto read = launchctl::readJob("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (read) {
      ADD_FAILURE() << "read the job " << read->label;
      continue;
    }
    EXPECT_NE(read.error().find(c.refusal), std::string::npos) << read.error();
  }
}

}  // namespace
