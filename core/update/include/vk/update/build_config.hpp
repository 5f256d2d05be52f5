// What this build knows about how it was delivered: the package format, which decides the
// platform text of the update calls and whether the program may replace itself.
#pragma once

#include <string_view>

namespace vk::update {

// "linux-deb", "linux-rpm", "linux-appimage", or "linux" for any other format and none.
[[nodiscard]] std::string_view platform_text();
// True when this build was packaged as an AppImage.
[[nodiscard]] bool packaged_as_appimage();

}  // namespace vk::update
