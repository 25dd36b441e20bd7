// Known folders and volumes on Windows.
#include "os/windows/handle.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include "os/folders.hpp"
#include "os/windows/win_path.hpp"

namespace dovra::platform::os {

Result<fs::path, IoError> current_exe() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return fail(IoError::last_os_error());
        // A full buffer means the name was cut short.
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(std::move(buf));
        }
        buf.resize(buf.size() * 2);
    }
}

Result<fs::path, IoError> known_folder_local_app_data() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    // The buffer is the caller's to free, also when the call fails.
    fs::path out = SUCCEEDED(hr) && raw ? fs::path(raw) : fs::path();
    CoTaskMemFree(raw);
    if (FAILED(hr)) return fail(IoError::from_os(static_cast<int>(hr)));
    if (out.empty()) return fail(IoError::with_kind(IoKind::not_found, "no local application-data folder"));
    return out;
}

Result<std::uint64_t, IoError> volume_free_space(const fs::path& path) {
    std::wstring wide = win::api_path(path);
    // A folder is asked for; a share's root needs its trailing backslash.
    if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/') wide.push_back(L'\\');
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr)) return fail(IoError::last_os_error());
    return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace dovra::platform::os
