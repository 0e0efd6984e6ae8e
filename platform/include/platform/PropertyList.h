// Property lists: the value type read from and written to Info.plist files,
// launch-job descriptions and preference files.
//
// Reading takes XML and binary property lists; writing produces XML. A write
// to a file can be atomic (a temporary file in the same folder, then a rename)
// so that a crash leaves either the old file or the new one, never half of one.
// Values are plain data: copy them freely and use them from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace platform {

class PropertyList {
 public:
  using String = std::string;
  using Integer = std::int64_t;
  using Real = double;
  using Boolean = bool;
  using Date = std::chrono::system_clock::time_point;
  using Data = std::vector<std::uint8_t>;
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList>;

  enum class Type { string, integer, real, boolean, date, data, array, dictionary };

  // An empty dictionary.
  PropertyList();
  PropertyList(String value);
  PropertyList(const char* value);
  PropertyList(std::string_view value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  PropertyList(T value) : value_(static_cast<Integer>(value)) {}
  PropertyList(Real value);
  PropertyList(Boolean value);
  PropertyList(Date value);
  PropertyList(Data value);
  PropertyList(Array value);
  PropertyList(Dictionary value);

  Type type() const;
  bool isString() const { return type() == Type::string; }
  bool isInteger() const { return type() == Type::integer; }
  bool isReal() const { return type() == Type::real; }
  bool isBoolean() const { return type() == Type::boolean; }
  bool isDate() const { return type() == Type::date; }
  bool isData() const { return type() == Type::data; }
  bool isArray() const { return type() == Type::array; }
  bool isDictionary() const { return type() == Type::dictionary; }

  // Each accessor answers null (or none) when the value has another type.
  // No conversion is made: an integer is not a real, a string is not a number.
  const String* stringValue() const;
  std::optional<Integer> integerValue() const;
  std::optional<Real> realValue() const;
  std::optional<Boolean> booleanValue() const;
  std::optional<Date> dateValue() const;
  const Data* dataValue() const;
  const Array* arrayValue() const;
  Array* arrayValue();
  const Dictionary* dictionaryValue() const;
  Dictionary* dictionaryValue();

  // The entry for key when this is a dictionary that has it, otherwise null.
  const PropertyList* find(std::string_view key) const;

  friend bool operator==(const PropertyList& a, const PropertyList& b);

 private:
  std::variant<String, Integer, Real, Boolean, Date, Data, Array, Dictionary> value_;
};

// Reads a property list in XML or binary form. A failure is an Error of
// NSCocoaErrorDomain: NSFileReadNoSuchFileError (260) for a missing file,
// NSFileReadUnknownError (256) for another read failure (with the errno error
// as underlying error), NSPropertyListReadCorruptError (3840) for bytes that
// are no property list.
std::expected<PropertyList, Error> readPropertyList(const std::filesystem::path& file);
std::expected<PropertyList, Error> parsePropertyList(std::span<const std::uint8_t> bytes);
std::expected<PropertyList, Error> parsePropertyList(std::string_view bytes);

// Property list files read again only when they change: a read looks at the
// file's identity (device, inode, size, modification and change times to the
// nanosecond) and parses it again unless it matches the last read's. A file
// changed within `settle` of the read is not kept, so that a second change
// within one tick of the file system's clock (which may leave every time
// field as it was) is still read. For files read often that rarely change;
// a read that must go to the disk every time uses readPropertyList.
class PropertyListFileCache {
 public:
  explicit PropertyListFileCache(std::chrono::nanoseconds settle = std::chrono::seconds(2));
  // What readPropertyList(file) would answer now.
  std::expected<PropertyList, Error> read(const std::filesystem::path& file);
  // The process's cache, for bundles' Info.plist and the defaults files.
  static PropertyListFileCache& shared();

 private:
  struct Entry;
  std::chrono::nanoseconds settle_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const Entry>> entries_;
};

// The XML form.
std::string writePropertyListXML(const PropertyList& value);

// Writes the XML form to file. Atomically: through a temporary file in the
// same folder that is renamed over the destination, so readers see the old or
// the new content. A failure is an Error of NSCocoaErrorDomain
// (NSFileWriteNoPermissionError 513, NSFileWriteOutOfSpaceError 640, or
// NSFileWriteUnknownError 512) with the errno error as underlying error.
// The new file has mode 0666 less the process's umask.
std::expected<void, Error> writePropertyList(const PropertyList& value,
                                             const std::filesystem::path& file,
                                             bool atomically = true);

}  // namespace platform
