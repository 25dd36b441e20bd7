#pragma once
// The machine's graphics adapters.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace dovra::platform::os {

namespace fs = std::filesystem;

// The PCI vendor id of the first graphics adapter the system lists (0x8086 Intel, 0x10DE NVIDIA,
// 0x1002 AMD, ...); none when there is none or it cannot be queried.
std::optional<std::uint32_t> first_graphics_adapter_vendor_id();

// Linux backend: the same under a sysfs root ("/sys" in production): the lowest-numbered
// class/drm/cardN whose device has a vendor file.
std::optional<std::uint32_t> first_graphics_adapter_vendor_id_in(const fs::path& sys_root);

}  // namespace dovra::platform::os
