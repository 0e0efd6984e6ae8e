#include "platform/FileURL.h"

#include <string_view>
#include <system_error>

namespace platform {

std::string fileURLString(const std::filesystem::path& path) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  std::string text = "file://";
  for (unsigned char c : (error ? path : absolute).lexically_normal().string()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 0xF];
    }
  }
  return text;
}

}  // namespace platform
