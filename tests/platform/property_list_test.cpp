/*
 * Checks that property lists survive parsing and writing, first as bytes in memory and then as
 * real files in a temporary folder. The parse tests turn bytes into a value or an error, and the
 * round trip turns a value into XML text and back. The file tests write through writePropertyList,
 * read back through readPropertyList and then look at the folder, the mode bits or the error. One
 * test runs a reader thread against a writer, and the last one drives the caching reader with
 * changes that size and modification time do not show.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "TemporaryDirectory.h"
#include "platform/FileErrors.h"
#include "platform/PropertyList.h"

namespace {

using platform::PropertyList;
using relay::testing::TemporaryDirectory;

// A binary property list (bplist00) holding every scalar type, an array and
// a negative integer, made by an independent writer.
const unsigned char kBinaryInfo[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x14, 0x15, 0x53, 0x42, 0x69, 0x67, 0x54,
    0x42, 0x6c, 0x6f, 0x62, 0x5f, 0x10, 0x12, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x49,
    0x64, 0x65, 0x6e, 0x74, 0x69, 0x66, 0x69, 0x65, 0x72, 0x5f, 0x10, 0x1a, 0x43, 0x46, 0x42, 0x75,
    0x6e, 0x64, 0x6c, 0x65, 0x53, 0x68, 0x6f, 0x72, 0x74, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e,
    0x53, 0x74, 0x72, 0x69, 0x6e, 0x67, 0x55, 0x43, 0x6f, 0x75, 0x6e, 0x74, 0x54, 0x46, 0x6c, 0x61,
    0x67, 0x54, 0x4c, 0x69, 0x73, 0x74, 0x55, 0x52, 0x61, 0x74, 0x69, 0x6f, 0x54, 0x57, 0x68, 0x65,
    0x6e, 0x13, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x01, 0xff, 0x5f, 0x10,
    0x12, 0x6f, 0x72, 0x67, 0x2e, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x62, 0x69, 0x6e,
    0x61, 0x72, 0x79, 0x55, 0x33, 0x2e, 0x31, 0x2e, 0x34, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xf9, 0x09, 0xa3, 0x11, 0x12, 0x13, 0x51, 0x61, 0x10, 0x01, 0x08, 0x23, 0x3f, 0xe0, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x41, 0xc1, 0xde, 0xca, 0x92, 0x80, 0x00, 0x00, 0x08, 0x1b,
    0x1f, 0x24, 0x39, 0x56, 0x5c, 0x61, 0x66, 0x6c, 0x71, 0x7a, 0x7e, 0x93, 0x99, 0xa2, 0xa3, 0xa7,
    0xa9, 0xab, 0xac, 0xb5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xbe};

PropertyList::Date unixSeconds(std::int64_t seconds) {
  return PropertyList::Date(std::chrono::seconds(seconds));
}

TEST(PropertyListTest, ReadsBinaryFormWithEveryType) {
  // The span takes its length from the array type, so zero bytes inside the list count as input
  // and do not end it.
  auto list = platform::parsePropertyList(std::span<const std::uint8_t>(kBinaryInfo));
  ASSERT_TRUE(list) << list.error().description();
  ASSERT_TRUE(list->isDictionary());
  EXPECT_EQ(*list->find("CFBundleIdentifier")->stringValue(), "org.example.binary");
  EXPECT_EQ(list->find("Count")->integerValue(), -7);
  // The left operand is 64 bits wide because shifting a plain int by 40 would be undefined. The
  // value, 1099511627776, does not fit in 32 bits.
  EXPECT_EQ(list->find("Big")->integerValue(), std::int64_t{1} << 40);
  EXPECT_EQ(list->find("Ratio")->realValue(), 0.5);
  EXPECT_EQ(list->find("Flag")->booleanValue(), true);
  EXPECT_EQ(*list->find("Blob")->dataValue(), (PropertyList::Data{0x00, 0x01, 0xff}));
  // Binary lists count dates from the start of 2001, so the reader must add 978307200 seconds to
  // the stored 599627045 to reach this Unix time.
  EXPECT_EQ(list->find("When")->dateValue(), unixSeconds(1577934245));  // 2020-01-02T03:04:05Z
  EXPECT_EQ(*list->find("List"), PropertyList(PropertyList::Array{"a", 1, false}));
  // No conversions between types.
  EXPECT_EQ(list->find("Count")->realValue(), std::nullopt);
  EXPECT_EQ(list->find("Ratio")->integerValue(), std::nullopt);
  // A string is handed out by pointer, so a wrong type shows as null, where the numeric accessors
  // answer with an empty optional.
  EXPECT_EQ(list->find("Flag")->stringValue(), nullptr);
}

TEST(PropertyListTest, XMLRoundTripKeepsEveryValue) {
  // Values are picked for what XML text can lose. The minimum integer has a magnitude one above
  // the largest int64, so reading the digits first and negating afterwards would overflow. The
  // text needs escaping and holds a non-ASCII letter, the data ends in a zero byte, and the
  // innermost array is empty.
  PropertyList::Dictionary dictionary{
      {"Label", "org.example.job"},
      {"Negative", -42},
      {"Minimum", std::numeric_limits<std::int64_t>::min()},
      {"Real", 2.25},
      {"False", false},
      {"Date", unixSeconds(1700000000)},
      {"Data", PropertyList::Data{1, 2, 3, 0}},
      {"Text", "quotes \" and <angle> & ampersand, caf\u00e9"},
      {"Arguments", PropertyList::Array{"/bin/x", "-w", PropertyList::Array{}}},
      {"Nested", PropertyList::Dictionary{{"KeepAlive", true}}},
  };
  PropertyList original(dictionary);
  std::string xml = platform::writePropertyListXML(original);
  // The parser reads the binary form too, so equality after the round trip would not prove that
  // XML was written.
  EXPECT_NE(xml.find("<?xml"), std::string::npos);
  auto parsed = platform::parsePropertyList(std::string_view(xml));
  ASSERT_TRUE(parsed) << parsed.error().description();
  EXPECT_EQ(*parsed, original) << xml;
}

TEST(PropertyListTest, RefusesBytesThatAreNoPropertyList) {
  // The inputs are nothing at all, plain text, XML cut off inside a key, and a binary header with
  // 2 bytes after its 8 characters, too short for the 32-byte trailer that ends a binary list. All
  // four must give the same error code.
  for (std::string_view bytes : {std::string_view(""), std::string_view("not a plist"),
                                 std::string_view("<?xml version=\"1.0\"?><plist><dict><key>a"),
                                 std::string_view("bplist00\x01\x02", 10)}) {
    auto parsed = platform::parsePropertyList(bytes);
    ASSERT_FALSE(parsed) << bytes;
    EXPECT_EQ(parsed.error().domain(), platform::NSCocoaErrorDomain);
    EXPECT_EQ(parsed.error().code(), platform::NSPropertyListReadCorruptError);
  }
}

TEST(PropertyListTest, MissingFileIsReadNoSuchFileError) {
  TemporaryDirectory folder;
  auto read = platform::readPropertyList(folder.path() / "absent.plist");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().domain(), platform::NSCocoaErrorDomain);
  EXPECT_EQ(read.error().code(), platform::NSFileReadNoSuchFileError);
  // The outer error carries the Cocoa code and the inner one the errno of the failed call. The
  // assertion comes first because the next line dereferences the inner error.
  ASSERT_TRUE(read.error().underlyingError());
  EXPECT_EQ(read.error().underlyingError()->code(), ENOENT);
}

TEST(PropertyListTest, AtomicWriteReplacesFileAndLeavesNoTemporaryFile) {
  TemporaryDirectory folder;
  auto file = folder.path() / "job.plist";
  // The file has to exist beforehand, so that the write replaces something rather than creating
  // it.
  folder.write("job.plist", "old content");
  ASSERT_TRUE(platform::writePropertyList(PropertyList::Dictionary{{"Label", "new"}}, file));
  auto read = platform::readPropertyList(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->find("Label")->stringValue(), "new");
  // A temporary file left beside the target would make this count 2.
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 1);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Readable by launch tools running as other users, as a file written by
  // the umask-default rules would be; never group- or world-writable here.
  EXPECT_EQ(info.st_mode & 0600, 0600u);
  // The mask joins group write (0020) and other write (0002): mode 0644 gives 0 here, while 0664
  // would give 0020 and fail.
  EXPECT_EQ(info.st_mode & 0022, 0u);
}

TEST(PropertyListTest, ConcurrentReadersNeverSeeHalfWrittenFile) {
  TemporaryDirectory folder;
  auto file = folder.path() / "prefs.plist";
  // 2000 strings of 42 characters make 84000 characters before any markup, which gives the reader
  // time to meet a write in progress.
  PropertyList::Array big(2000, PropertyList("a value long enough to need several writes"));
  PropertyList small = PropertyList::Dictionary{{"Size", "small"}};
  PropertyList large = PropertyList::Dictionary{{"Size", "large"}, {"Items", big}};
  // The first write comes before the reader starts, since a missing file would count as a bad
  // read.
  ASSERT_TRUE(platform::writePropertyList(small, file));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto read = platform::readPropertyList(file);
      // A failed read is as bad as a mixed one: at each moment the file must parse and equal one
      // of the two lists in full.
      if (!read || !(*read == small || *read == large)) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(platform::writePropertyList(i % 2 ? small : large, file));
  }
  // The reader loops until this flag is set, so joining before the store would wait forever.
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(PropertyListTest, WriteIntoMissingFolderFailsWithCocoaError) {
  TemporaryDirectory folder;
  for (bool atomically : {true, false}) {
    auto written = platform::writePropertyList(PropertyList(), folder.path() / "no/such.plist", atomically);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().domain(), platform::NSCocoaErrorDomain);
    // Writing has its own code for a missing path, different from the NSFileReadNoSuchFileError
    // that reading reports. Both write modes must agree on it.
    EXPECT_EQ(written.error().code(), platform::NSFileNoSuchFileError);
  }
}

}  // namespace

// A cached read must answer what a read from the disk answers now, whatever
// changed the file: each change keeps the size and puts the modification
// time back, so only the inode or the change time tells it.
TEST(PropertyListFileCacheTest, SeesEveryChangeOfAReadFile) {
  using namespace std::chrono_literals;
  // The cases use values of four letters each, which keeps the size of the written file the same.
  const auto xml = [](const std::string& value) {
    return platform::writePropertyListXML(PropertyList::Dictionary{{"Key", PropertyList(value)}});
  };
  // Puts the modification time back to what it was before the change.
  const auto keepModified = [](const std::filesystem::path& file, const struct stat& before) {
    // Both times go back with their nanoseconds. The call itself moves the change time, which
    // cannot be set this way, and that leaves the trace the cache has to notice.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(TemporaryDirectory&, const std::filesystem::path&, const struct stat&)> change;
    std::optional<std::string> expected;  // none: the read fails
  };
  const std::vector<Case> cases = {
      {"rewritten in place",
       [&](TemporaryDirectory& folder, const std::filesystem::path& file, const struct stat& before) {
         folder.write(file.filename().string(), xml("bbbb"));
         keepModified(file, before);
       },
       "bbbb"},
      {"replaced by a rename",
       [&](TemporaryDirectory& folder, const std::filesystem::path& file, const struct stat& before) {
         // The second file has an inode of its own, and its time is set before the rename, so the
         // path switches to it with the old modification time already in place.
         auto other = folder.write("other.plist", xml("cccc"));
         keepModified(other, before);
         std::filesystem::rename(other, file);
       },
       "cccc"},
      {"removed",
       [](TemporaryDirectory&, const std::filesystem::path& file, const struct stat&) {
         std::filesystem::remove(file);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    const auto file = folder.write("info.plist", xml("aaaa"));
    // A file changed just before a read is never kept: wait that out.
    platform::PropertyListFileCache cache(20ms);
    // Waiting 60 ms, three times the 20 ms given to the cache, makes the file old enough to be
    // kept at the first read.
    std::this_thread::sleep_for(60ms);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    for (int i = 0; i < 2; ++i) {  // the second read is the cached one
      auto first = cache.read(file);
      ASSERT_TRUE(first);
      EXPECT_EQ(*first->find("Key")->stringValue(), "aaaa");
    }
    c.change(folder, file, before);
    auto after = cache.read(file);
    if (!c.expected) {
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().code(), platform::NSFileReadNoSuchFileError);
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(*after->find("Key")->stringValue(), *c.expected);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    // These two checks guard the premise: had the size or time moved, a cache that looks at
    // nothing else would pass as well.
    EXPECT_EQ(now.st_size, before.st_size);
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}
