// The readable name of a C++ type, for descriptions and log lines.
#pragma once

#include <string>
#include <typeinfo>

namespace platform {

// The demangled name without its namespaces and enclosing classes:
// "ns::Outer::Inner<ns::T>" gives "Inner<ns::T>" (template arguments stay as
// they are). The mangled name when it cannot be demangled. Any thread may call.
std::string unqualifiedTypeName(const std::type_info& type);

}  // namespace platform
