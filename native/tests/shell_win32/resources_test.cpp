// The launcher's resources, read back from this test program, which carries them the way the
// launcher does: the icon group 32512 and the window icon taken from it, the version block and
// the application manifest.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "config/build_config.hpp"
#include "icon.hpp"
#include "shell/win32/window_icon.hpp"

namespace w32 = dovra::platform::shell::win32;

// The version this program's resources were made with: the launcher's own unless the build says.
#ifndef DOVRA_RESOURCES_VERSION
#define DOVRA_RESOURCES_VERSION dovra::config::LAUNCHER_VERSION
#endif

namespace {

// Returns this program's own path: a buffer of MAX_PATH wide characters is cut to the length
// GetModuleFileNameW reports, which leaves out the closing null, so a failed call yields an empty
// string.
std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Reads a resource of this executable (a null module means the running program) as raw bytes,
// giving an empty string when the resource is not found or cannot be locked.
std::string resource_text(LPCWSTR name, LPCWSTR type) {
    HRSRC r = FindResourceW(nullptr, name, type);
    if (!r) return {};
    const void* p = LockResource(LoadResource(nullptr, r));
    return p ? std::string(static_cast<const char*>(p), SizeofResource(nullptr, r)) : std::string();
}

}  // namespace

TEST(Win32Resources, IconRowsBecomeRgbaTopToBottom) {
    // 3 x 2, bottom row first: each pixel's bytes are B, G, R, A.
    const std::uint8_t bgra[] = {
        1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,         // bottom row
        13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24  // top row
    };
    // Rows swap and each pixel's first and third bytes swap: the top row's first pixel 13, 14, 15,
    // 16 (B, G, R, A) becomes 15, 14, 13, 16 at the start of the result.
    const std::vector<std::uint8_t> rgba = {15, 14, 13, 16, 19, 18, 17, 20, 23, 22, 21, 24,
                                            3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12};
    EXPECT_EQ(w32::icon_bgra_bottom_up_to_rgba(bgra, 3, 2), rgba);
}

TEST(Win32Resources, IconGroupHolds48And32And16AndItsLargestIsTheWindowIcon) {
    // Each size must come from the icon group as a square image of size * size * 4 RGBA bytes, and
    // the system loader must also produce an icon of that exact size from the same group.
    for (int size : {48, 32, 16}) {
        auto image = w32::executable_icon_image(size);
        ASSERT_TRUE(image) << size;
        EXPECT_EQ(image->width, size);
        EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(size * size * 4));
        HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(w32::EXECUTABLE_ICON_GROUP), IMAGE_ICON,
                                 size, size, 0);
        EXPECT_NE(icon, nullptr) << size;
        if (icon) DestroyIcon(static_cast<HICON>(icon));
    }
    // Sizes the group does not hold give no image rather than a scaled one.
    for (int absent : {24, 64, 256}) EXPECT_FALSE(w32::executable_icon_image(absent)) << absent;

    auto window = w32::executable_icon_image(48);
    ASSERT_TRUE(window);
    const auto built_in = dovra::icons::window_icon_rgba();
    // 48 * 48 * 4 = 9216 bytes, the size of the 48-pixel image compared next.
    ASSERT_EQ(built_in.size(), 9216u);
    EXPECT_TRUE(std::equal(window->rgba.begin(), window->rgba.end(), built_in.begin(), built_in.end()));
}

TEST(Win32Resources, VersionBlockNamesTheProductAndFollowsTheLauncherVersion) {
    const std::wstring path = own_path();
    DWORD ignored = 0;
    // A size of zero means the file has no version block, which leaves the vector empty and fails
    // here.
    std::vector<std::uint8_t> block(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    const std::string version = DOVRA_RESOURCES_VERSION;
    const std::wstring wversion(version.begin(), version.end());
    const std::pair<const wchar_t*, std::wstring> strings[] = {
        {L"CompanyName", L"dovra"},     {L"FileDescription", L"Dovra"},  {L"ProductName", L"Dovra"},
        {L"FileVersion", wversion},     {L"ProductVersion", wversion},
    };
    for (const auto& [key, want] : strings) {
        // 040904b0 selects the string table for US English in Unicode, the one the version block
        // is expected to hold.
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
        wchar_t* value = nullptr;
        UINT len = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &len)) << version;
        // The reported length may count the closing null; it is dropped once so the text compares
        // equal to the expected value.
        EXPECT_EQ(std::wstring(value, len && value[len - 1] == 0 ? len - 1 : len), want);
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch), 3);
    // Each 32-bit field packs two 16-bit parts: version 1.2.3 gives 0x00010002 here and 0x00030000
    // below, the fourth part being zero.
    EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(Win32Resources, ManifestAsksForCommonControls6PerMonitorDpiAndUtf8) {
    // Manifest resource 1 is the one Windows applies when it starts an executable.
    const std::string manifest = resource_text(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "publicKeyToken=\"6595b64144ccf1df\"", ">PerMonitorV2</dpiAwareness>",
                             ">true/pm</dpiAware>", ">UTF-8</activeCodePage>"}) {
        // Line breaks are dropped and runs of spaces become one, so a part still matches when the
        // manifest splits or indents it.
        std::string flat;  // attributes may wrap over lines
        for (char c : manifest) {
            if (c == '\n' || c == '\r') continue;
            if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
            flat += c;
        }
        EXPECT_NE(flat.find(part), std::string::npos) << part;
    }
    // Windows reads the manifest when it starts the program: the code page is UTF-8 and the
    // program sees each monitor's own DPI.
    EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
    // Per-monitor awareness here shows the dpiAwareness entry took effect, not merely that it is
    // present in the text.
    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}
