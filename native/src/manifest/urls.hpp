#pragma once
// URLs of the manifest and of game files on the update server.

#include <string>
#include <string_view>

#include "config/build_config.hpp"

namespace dovra::manifest {

inline constexpr std::string_view CDN_BASE = config::CDN_BASE;
inline constexpr std::string_view MANIFEST_URL = config::MANIFEST_URL;

// The URL of a manifest path in the "base" or "patch" set of a release: the base, then "client",
// "windows", the label, the version and the path's components, each one percent-encoded segment.
// A base that is not an absolute URL with a path is a programming error and panics.
std::string cdn_url(std::string_view path, std::string_view label, std::string_view version);
std::string cdn_url_with_base(std::string_view base, std::string_view path, std::string_view label,
                              std::string_view version);

std::string manifest_url_with_base(std::string_view base);

}  // namespace dovra::manifest
