/*
 * Finds, in the executable's icon group, the 32-bit entry of a given size, reads that icon image's
 * header and pixel block from the module's resources, and turns the bottom-up BGRA pixels into
 * top-down RGBA rows for a WindowIcon. The packed structs mirror the resource layout byte for
 * byte, and each one is copied out with memcpy after a size check.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "shell/win32/window_icon.hpp"

#include <cstring>

namespace dovra::platform::shell::win32 {

namespace {

// The icon group resource as the resource compiler lays it out (MinGW's headers lack it).
#pragma pack(push, 2)
struct GroupHeader {
    WORD reserved, type, count;
};
struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)
// RT_GROUP_ICON and RT_ICON, as wide names whether or not UNICODE is defined.
const LPCWSTR GROUP_ICON_TYPE = MAKEINTRESOURCEW(14);
const LPCWSTR ICON_TYPE = MAKEINTRESOURCEW(3);
// Packing to 2 keeps the entry at 14 bytes, the stride between entries in the group.
static_assert(sizeof(GroupEntry) == 14);

// An empty span stands for any failure: no such resource, or it could not be loaded or locked.
std::span<const std::uint8_t> resource_bytes(LPCWSTR name, LPCWSTR type) {
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) return {};
    return {static_cast<const std::uint8_t*>(data), SizeofResource(module, found)};
}

}  // namespace

std::vector<std::uint8_t> icon_bgra_bottom_up_to_rgba(std::span<const std::uint8_t> bgra, int width, int height) {
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> rgba(w * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
        // Rows are read from the last stored row backwards: with h = 3, output row 0 comes from
        // stored row 2.
        const std::uint8_t* src = bgra.data() + (h - 1 - y) * w * 4;
        std::uint8_t* dst = rgba.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, src += 4, dst += 4) {
            // Blue and red swap; green and alpha keep their places.
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = src[3];
        }
    }
    return rgba;
}

std::optional<WindowIcon> executable_icon_image(int size) {
    auto group = resource_bytes(MAKEINTRESOURCEW(EXECUTABLE_ICON_GROUP), GROUP_ICON_TYPE);
    if (group.size() < sizeof(GroupHeader)) return std::nullopt;
    GroupHeader head;
    std::memcpy(&head, group.data(), sizeof head);
    // Every entry the header counts must lie inside the resource before any is read.
    if (group.size() < sizeof head + head.count * sizeof(GroupEntry)) return std::nullopt;
    for (WORD i = 0; i < head.count; ++i) {
        GroupEntry e;
        std::memcpy(&e, group.data() + sizeof head + i * sizeof e, sizeof e);
        // A width byte of 0 means 256. Only the first entry with the asked size and 32 bits is
        // tried, and a failure on it ends the search.
        if ((e.width == 0 ? 256 : e.width) != size || e.bit_count != 32) continue;
        auto image = resource_bytes(MAKEINTRESOURCEW(e.id), ICON_TYPE);
        BITMAPINFOHEADER bih;
        if (image.size() < sizeof bih) return std::nullopt;
        std::memcpy(&bih, image.data(), sizeof bih);
        // A DIB of colour rows and mask rows; a PNG-compressed image is not one.
        const auto pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4;
        // The height counts colour and mask rows together, hence 2 x size; only the colour block
        // is taken, for size 32 the first 32 x 32 x 4 = 4096 bytes after the header.
        if (bih.biSize != sizeof bih || bih.biWidth != size || bih.biHeight != 2 * size || bih.biBitCount != 32 ||
            bih.biCompression != BI_RGB || image.size() < sizeof bih + pixels)
            return std::nullopt;
        return WindowIcon{size, size, icon_bgra_bottom_up_to_rgba(image.subspan(sizeof bih, pixels), size, size)};
    }
    return std::nullopt;
}

}  // namespace dovra::platform::shell::win32
