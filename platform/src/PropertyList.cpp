#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "platform/FileErrors.h"
#include "FileSupport.h"

namespace platform {

// A default-made value is an empty dictionary, not an empty string or a null.
PropertyList::PropertyList() : value_(Dictionary{}) {}
PropertyList::PropertyList(String value) : value_(std::move(value)) {}
// A pointer converts to bool more readily than to a string class, so without this overload a
// string literal would select the Boolean constructor. The pointer must not be null.
PropertyList::PropertyList(const char* value) : value_(String(value)) {}
PropertyList::PropertyList(std::string_view value) : value_(String(value)) {}
PropertyList::PropertyList(Real value) : value_(value) {}
PropertyList::PropertyList(Boolean value) : value_(value) {}
PropertyList::PropertyList(Date value) : value_(value) {}
PropertyList::PropertyList(Data value) : value_(std::move(value)) {}
PropertyList::PropertyList(Array value) : value_(std::move(value)) {}
PropertyList::PropertyList(Dictionary value) : value_(std::move(value)) {}

// The enumerators of Type must stand in the same order as the alternatives of the variant, since
// the index is cast directly.
PropertyList::Type PropertyList::type() const { return static_cast<Type>(value_.index()); }

const PropertyList::String* PropertyList::stringValue() const { return std::get_if<String>(&value_); }
// The typed getters don't convert: asking an integer value for its real value gives nullopt, and
// the pointer getters return null on a mismatch.
std::optional<PropertyList::Integer> PropertyList::integerValue() const {
  if (auto v = std::get_if<Integer>(&value_)) return *v;
  return std::nullopt;
}
std::optional<PropertyList::Real> PropertyList::realValue() const {
  if (auto v = std::get_if<Real>(&value_)) return *v;
  return std::nullopt;
}
std::optional<PropertyList::Boolean> PropertyList::booleanValue() const {
  if (auto v = std::get_if<Boolean>(&value_)) return *v;
  return std::nullopt;
}
std::optional<PropertyList::Date> PropertyList::dateValue() const {
  if (auto v = std::get_if<Date>(&value_)) return *v;
  return std::nullopt;
}
const PropertyList::Data* PropertyList::dataValue() const { return std::get_if<Data>(&value_); }
const PropertyList::Array* PropertyList::arrayValue() const { return std::get_if<Array>(&value_); }
PropertyList::Array* PropertyList::arrayValue() { return std::get_if<Array>(&value_); }
const PropertyList::Dictionary* PropertyList::dictionaryValue() const {
  return std::get_if<Dictionary>(&value_);
}
PropertyList::Dictionary* PropertyList::dictionaryValue() { return std::get_if<Dictionary>(&value_); }

// Null means either a missing key or a value that isn't a dictionary. The result points into this
// value, so it lasts until the entry is removed or the value goes away.
const PropertyList* PropertyList::find(std::string_view key) const {
  auto dictionary = dictionaryValue();
  if (!dictionary) return nullptr;
  auto it = dictionary->find(std::string(key));
  return it == dictionary->end() ? nullptr : &it->second;
}

bool operator==(const PropertyList& a, const PropertyList& b) { return a.value_ == b.value_; }

namespace {

// libplist counts dates in seconds from 2001-01-01 00:00:00 UTC, the
// platform's reference date.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Nesting deeper than this is refused when reading: converting such a value
// would recurse without bound.
constexpr int kMaximumDepth = 512;

// The root is depth 0, so values down to level 512 are accepted and level 513 is refused. One item
// that can't be converted fails the whole list, so a caller doesn't get a tree with silent gaps.
std::optional<PropertyList> fromNode(plist_t node, int depth) {
  if (!node || depth > kMaximumDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PropertyList(value != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 bits; negative ones are stored in
      // two's complement, which the cast restores.
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // For example, 0xFFFFFFFFFFFFFFFF comes back as -1.
      return PropertyList(static_cast<PropertyList::Integer>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PropertyList(value);
    }
    case PLIST_STRING: {
      // By pointer and length: a binary list may hold a string with a zero
      // byte inside, which the copying accessor refuses with an assertion.
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return PropertyList(std::string(text ? text : "", text ? length : 0));
    }
    case PLIST_KEY: {
      char* text = nullptr;
      plist_get_key_val(node, &text);
      PropertyList value(std::string(text ? text : ""));
      // The key accessor hands out a copy that the caller must free.
      std::free(text);
      return value;
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      // The value keeps the number but not its kind, so a UID that is read and written again comes
      // out as an integer.
      return PropertyList(static_cast<PropertyList::Integer>(value));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      // With null bytes both ends of the range are null, which gives empty data whatever the
      // length says.
      PropertyList::Data data(reinterpret_cast<std::uint8_t*>(bytes),
                              reinterpret_cast<std::uint8_t*>(bytes) + (bytes ? length : 0));
      std::free(bytes);
      return PropertyList(std::move(data));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // The sum is made in 64 bits, so no stored value overflows it: 0 seconds gives 978307200,
      // the start of 2001, and -978307200 gives 1970-01-01.
      auto since = std::chrono::seconds(kReferenceDateUnixSeconds + seconds) +
                   std::chrono::microseconds(microseconds);
      return PropertyList(PropertyList::Date(
          std::chrono::duration_cast<PropertyList::Date::duration>(since)));
    }
    case PLIST_ARRAY: {
      PropertyList::Array array;
      std::uint32_t count = plist_array_get_size(node);
      array.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
      PropertyList::Dictionary dictionary;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      while (it) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // The iterator signals the end of the dictionary with a null key.
        if (!key) break;
        std::string name(key);
        std::free(key);
        auto value = fromNode(item, depth + 1);
        if (!value) {
          // Leaves the loop instead of returning, so that the iterator is freed below.
          ok = false;
          break;
        }
        // If a key occurs twice, the later item replaces the earlier one.
        dictionary.insert_or_assign(std::move(name), std::move(*value));
      }
      std::free(it);
      if (!ok) return std::nullopt;
      return PropertyList(std::move(dictionary));
    }
    default:
      return std::nullopt;
  }
}

// The caller owns the returned node until it is added to an array or dictionary, which then frees
// it along with itself.
plist_t toNode(const PropertyList& value) {
  switch (value.type()) {
    case PropertyList::Type::string:
      return plist_new_string(value.stringValue()->c_str());
    case PropertyList::Type::integer:
      return plist_new_uint(static_cast<std::uint64_t>(*value.integerValue()));
    case PropertyList::Type::real:
      return plist_new_real(*value.realValue());
    case PropertyList::Type::boolean:
      return plist_new_bool(*value.booleanValue() ? 1 : 0);
    case PropertyList::Type::date: {
      auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                       value.dateValue()->time_since_epoch()) -
                   std::chrono::seconds(kReferenceDateUnixSeconds);
      // Rounding down keeps the microseconds from going negative: 1.5 s before the reference date
      // becomes -2 s and 500000 µs, where truncation would give -1 s and -500000 µs.
      auto seconds = std::chrono::floor<std::chrono::seconds>(since);
      auto micro = since - seconds;
      // The stored form has 32-bit seconds (years 1933 to 2069); clamp
      // rather than wrap to a date on the far side of the range.
      auto count = std::clamp<std::int64_t>(seconds.count(), INT32_MIN, INT32_MAX);
      return plist_new_date(static_cast<std::int32_t>(count),
                            static_cast<std::int32_t>(micro.count()));
    }
    case PropertyList::Type::data: {
      const auto& data = *value.dataValue();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case PropertyList::Type::array: {
      plist_t array = plist_new_array();
      for (const auto& item : *value.arrayValue()) plist_array_append_item(array, toNode(item));
      return array;
    }
    case PropertyList::Type::dictionary: {
      plist_t dictionary = plist_new_dict();
      for (const auto& [key, item] : *value.dictionaryValue()) {
        plist_dict_set_item(dictionary, key.c_str(), toNode(item));
      }
      return dictionary;
    }
  }
  // Reached if type() matches no case; callers still get a valid node to add or print.
  return plist_new_dict();
}

Error corrupt(std::string description) {
  return Error::withDescription(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                                std::move(description));
}

// Sharing may add at most this many values to those a binary list holds.
constexpr std::uint64_t kMaximumSharedExpansion = 1'000'000;

// Why a binary property list must not reach the library, if it must not.
// - A UTF-16 string (or dictionary key) with a U+0000 in it: the library
//   reads it into a text whose length disagrees with its C length, and its
//   accessors then stop the process with an assertion.
// - A length written as an integer object of other than 1, 2, 4 or 8 bytes:
//   the library takes 16-byte ones too, which would hide such a string.
// - Shared references: an object referred to twice is copied out twice, so
//   a few hundred bytes of arrays holding the next one twice become
//   billions of values. The expanded count is worked out once per object.
// - An object that contains itself, which could not be copied out at all.
// Every object is reached through the offset table. Whatever else is wrong
// with the list is left to the library, which refuses it.
std::optional<std::string> binaryListRefusal(std::string_view bytes) {
  constexpr std::string_view kMagic = "bplist00";
  constexpr std::size_t kTrailerSize = 32;
  if (bytes.size() < kMagic.size() + kTrailerSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return std::nullopt;
  }
  auto byteAt = [&](std::size_t offset) { return static_cast<std::uint8_t>(bytes[offset]); };
  auto bigEndian = [&](std::size_t offset, std::size_t size, std::uint64_t& value) {
    if (size == 0 || size > 8 || offset > bytes.size() || bytes.size() - offset < size) return false;
    value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byteAt(offset + i);
    return true;
  };
  const std::size_t trailer = bytes.size() - kTrailerSize;
  const std::size_t offsetSize = byteAt(trailer + 6);
  const std::size_t referenceSize = byteAt(trailer + 7);
  std::uint64_t objectCount = 0, topObject = 0, tableOffset = 0;
  if (!bigEndian(trailer + 8, 8, objectCount) || !bigEndian(trailer + 16, 8, topObject) ||
      !bigEndian(trailer + 24, 8, tableOffset)) {
    return std::nullopt;
  }
  if (offsetSize == 0 || offsetSize > 8 || tableOffset > trailer ||
      objectCount > (trailer - tableOffset) / offsetSize) {
    return std::nullopt;  // the library refuses such a list itself
  }

  // An object's marker, where its content starts and its length (in
  // characters, entries or bytes, as the marker says).
  struct Object {
    std::uint8_t marker = 0;
    std::uint64_t start = 0, length = 0;
  };
  bool oddLength = false;
  auto objectAt = [&](std::uint64_t index) -> std::optional<Object> {
    std::uint64_t offset = 0;
    if (!bigEndian(tableOffset + index * offsetSize, offsetSize, offset) || offset >= trailer) {
      return std::nullopt;
    }
    Object object{byteAt(offset), offset + 1, std::uint64_t(byteAt(offset) & 0x0F)};
    const std::uint8_t kind = object.marker >> 4;
    const bool counted = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC ||
                         kind == 0xD;
    if (counted && object.length == 0x0F) {
      // The length follows as an integer object: 0x1N and 2^N bytes.
      if (object.start >= trailer || (byteAt(object.start) >> 4) != 0x1 ||
          (byteAt(object.start) & 0x0F) > 3) {
        oddLength = true;
        return std::nullopt;
      }
      const std::size_t size = std::size_t(1) << (byteAt(object.start) & 0x0F);
      if (!bigEndian(object.start + 1, size, object.length)) return std::nullopt;
      object.start += 1 + size;
    }
    if (object.start > trailer) return std::nullopt;
    return object;
  };

  std::vector<std::optional<Object>> objects(objectCount);
  for (std::uint64_t index = 0; index < objectCount; ++index) {
    objects[index] = objectAt(index);
    if (oddLength) return "The property list holds a length the reader does not take.";
    if (!objects[index] || (objects[index]->marker >> 4) != 0x6) continue;
    const auto [marker, start, length] = *objects[index];
    if (length > (trailer - start) / 2) continue;
    for (std::uint64_t unit = 0; unit < length; ++unit) {
      if (byteAt(start + 2 * unit) == 0 && byteAt(start + 2 * unit + 1) == 0) {
        return "The property list holds a string with a zero character.";
      }
    }
  }

  // The references of a container: a dictionary's keys, then its values.
  auto references = [&](std::uint64_t index, std::vector<std::uint64_t>& into) {
    into.clear();
    const auto& object = objects[index];
    if (!object || referenceSize == 0 || referenceSize > 8) return;
    const std::uint8_t kind = object->marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return;
    const std::uint64_t room = (trailer - object->start) / referenceSize;
    if (object->length > room) return;  // runs past the objects: the library refuses it
    const std::uint64_t count = kind == 0xD ? 2 * object->length : object->length;
    if (count > room) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t reference = 0;
      bigEndian(object->start + i * referenceSize, referenceSize, reference);
      if (reference < objectCount) into.push_back(reference);
    }
  };
  // Values the library would make, counted depth first without recursion;
  // counts stop growing once past the limit.
  const std::uint64_t cap = objectCount + kMaximumSharedExpansion;
  enum : std::uint8_t { unseen, open, counted };
  std::vector<std::uint8_t> state(objectCount, unseen);
  std::vector<std::uint64_t> expanded(objectCount, 0);
  std::vector<std::uint64_t> stack;
  std::vector<std::uint64_t> children;
  if (topObject >= objectCount) return std::nullopt;
  stack.push_back(topObject);
  while (!stack.empty()) {
    const std::uint64_t index = stack.back();
    references(index, children);
    if (state[index] == unseen) {
      state[index] = open;
      for (auto child : children) {
        if (state[child] == open) return "The property list holds a value that contains itself.";
        if (state[child] == unseen) stack.push_back(child);
      }
      continue;
    }
    stack.pop_back();
    if (state[index] == counted) continue;
    std::uint64_t total = 1;
    for (auto child : children) total = std::min(cap + 1, total + expanded[child]);
    expanded[index] = total;
    state[index] = counted;
  }
  if (expanded[topObject] > cap) {
    return "The property list refers to shared values too often.";
  }
  return std::nullopt;
}

}  // namespace

std::expected<PropertyList, Error> parsePropertyList(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(corrupt("The property list is empty."));
  if (bytes.size() > UINT32_MAX) return std::unexpected(corrupt("The property list is too large."));
  if (auto refusal = binaryListRefusal(bytes)) return std::unexpected(corrupt(std::move(*refusal)));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  PlistPtr owner(root);
  if (!root) {
    return std::unexpected(corrupt("The data couldn't be read because it isn't in the correct format."));
  }
  auto value = fromNode(root, 0);
  if (!value) {
    return std::unexpected(corrupt("The property list holds an unsupported or too deeply nested value."));
  }
  return std::move(*value);
}

std::expected<PropertyList, Error> parsePropertyList(std::span<const std::uint8_t> bytes) {
  return parsePropertyList(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<PropertyList, Error> readPropertyList(const std::filesystem::path& file) {
  auto bytes = detail::readWholeFile(file);
  // A read error is passed on unchanged, so callers can tell an unreadable file from one with
  // corrupt content.
  if (!bytes) return std::unexpected(bytes.error());
  return parsePropertyList(std::string_view(*bytes));
}

struct PropertyListFileCache::Entry {
  detail::FileIdentity identity;
  PropertyList value;
};

PropertyListFileCache::PropertyListFileCache(std::chrono::nanoseconds settle) : settle_(settle) {}

PropertyListFileCache& PropertyListFileCache::shared() {
  static PropertyListFileCache* cache = new PropertyListFileCache();
  return *cache;
}

std::expected<PropertyList, Error> PropertyListFileCache::read(const std::filesystem::path& file) {
  if (auto identity = detail::fileIdentity(file)) {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mutex_);
      if (auto it = entries_.find(file); it != entries_.end()) entry = it->second;
    }
    if (entry && entry->identity == *identity) return entry->value;
  }
  const auto readAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto bytes = detail::readWholeFileAndIdentity(file);
  std::expected<PropertyList, Error> value =
      bytes ? parsePropertyList(std::string_view(bytes->first))
            : std::expected<PropertyList, Error>(std::unexpected(bytes.error()));
  std::lock_guard lock(mutex_);
  const auto& identity = bytes ? bytes->second : detail::FileIdentity{};
  const bool settled = std::max(identity.modifiedNanoseconds, identity.changedNanoseconds) <
                       readAt - settle_.count();
  if (!value || !settled) {
    entries_.erase(file);
    return value;
  }
  // Only a few files are read through here; a path that does not stay
  // (a bundle looked at once) must not make the cache grow without end.
  constexpr std::size_t kMostEntries = 64;
  if (entries_.size() >= kMostEntries && !entries_.contains(file)) entries_.clear();
  entries_[file] = std::make_shared<const Entry>(Entry{identity, *value});
  return value;
}

std::string writePropertyListXML(const PropertyList& value) {
  PlistPtr root(toNode(value));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  // If the library produced no text, the result is an empty string.
  std::string text(xml ? xml : "", xml ? length : 0);
  // The library allocated the text, so its own function releases it, after the copy above.
  plist_to_xml_free(xml);
  return text;
}

std::expected<void, Error> writePropertyList(const PropertyList& value,
                                             const std::filesystem::path& file, bool atomically) {
  // The output is XML whatever form the value was read from, so a binary list that is read and
  // saved changes format.
  return detail::writeWholeFile(file, writePropertyListXML(value), atomically);
}

}  // namespace platform
