#pragma once
// How this client names itself to the service.

#include <string_view>

namespace dovra::platform::tracker {

inline constexpr std::string_view kSdkName = "dovra.native";
inline constexpr std::string_view kSdkVersion = "1.0.1";

}  // namespace dovra::platform::tracker
