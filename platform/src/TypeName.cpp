/*
 * Turns a type's runtime name into readable text without its enclosing scopes, or keeps the raw
 * name's text when demangling fails.
 */
#include "platform/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>

namespace platform {

std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  const std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  // The last "::" outside template arguments and parameter lists.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      // For "a::B<c::D>" the result is "B<c::D>", because the inner "::" sits at depth 1 and is
      // passed over.
      start = i + 2;
      ++i;
    }
  }
  return name.substr(start);
}

}  // namespace platform
