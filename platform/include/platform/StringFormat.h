// Format strings in the platform's style ("%@" for an object's text), as log
// formats and localized texts use them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// One placeholder: "%" ["N$"] flags-and-width [length modifier] conversion.
struct FormatPlaceholder {
  std::size_t argument = 0;  // the index of the argument it shows
  std::string_view flags;    // what stood before the length modifier ("08", ".2", "-4")
  char conversion = '@';     // '@', 'd', 'f', ...
};

// Copies format with "%%" as "%" and every placeholder whose conversion is
// one of `conversions` replaced by render(placeholder). Placeholders take the
// arguments in order; "%N$…" (N from 1 to 9) takes the Nth. A placeholder
// without an argument (index past argumentCount) is kept as it stands; any
// other "%" is copied. What render returns is inserted as it stands, never
// read as a format. Any thread may call.
std::string formatString(std::string_view format, std::size_t argumentCount,
                         std::string_view conversions,
                         const std::function<std::string(const FormatPlaceholder&)>& render);

}  // namespace platform
