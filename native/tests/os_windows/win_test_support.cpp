#include "win_test_support.hpp"

#include <shellapi.h>
#include <winioctl.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "os/windows/wide.hpp"

namespace dovra::platform::os::test {
namespace {

constexpr const wchar_t* kModeVar = L"DOVRA_TEST_CHILD";
constexpr const wchar_t* kOutVar = L"DOVRA_TEST_CHILD_OUT";

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, static_cast<DWORD>(std::size(buf)));
    return n > 0 && n < std::size(buf) ? std::wstring(buf, n) : std::wstring();
}

void write_all(HANDLE h, const std::string& text) {
    DWORD put = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}

// Runs before the test framework's main: a child started by ChildMode never reaches the tests.
const bool child_mode_ran = [] {
    const std::wstring mode = env(kModeVar);
    if (mode == L"sleep") {
        Sleep(60000);
        ExitProcess(0);
    }
    if (mode == L"args") {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        wchar_t cwd[32768];
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
        std::string text = "cwd=" + win::wide_to_utf8(std::wstring_view(cwd, n)) + "\n";
        for (int i = 1; i < argc; ++i) text += win::wide_to_utf8(argv[i]) + "\n";
        win::Handle out(CreateFileW(env(kOutVar).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        write_all(out.get(), text);
        ExitProcess(kArgsExitCode);
    }
    return true;
}();

// The mount-point layout of a reparse buffer (the SDK keeps it in a driver header).
struct MountPointReparse {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t names[1];
};

// Wine's own Unix name of a path; empty on Windows.
std::string unix_name_of(const fs::path& p) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) return {};
    char* name = unix_name(p.c_str());
    if (!name) return {};
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs a Unix program, which Wine starts as one, and waits until `done` holds for what it changed.
// Wine gives no process to wait on: what it leaves in PROCESS_INFORMATION are stray values, not
// handles of the program, and closing them could close one of this process's own (an I/O
// completion port of a test's server, whose stop then never ends). They are left alone.
template <class Done>
bool run_unix(const wchar_t* program, std::wstring line, Done done) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION ignored{};
    if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &ignored)) {
        return false;
    }
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        Sleep(20);
    }
    return false;
}

// Under Wine neither a junction nor a symbolic link can be made through the API (the calls fail or
// do nothing), but a Unix symbolic link shows as a reparse point: one is made with ln. False on
// Windows and wherever ln cannot run.
bool unix_symlink(const fs::path& link, const fs::path& target) {
    const std::string target_unix = unix_name_of(target);
    const std::string link_unix = unix_name_of(link);
    if (target_unix.empty() || link_unix.empty()) return false;
    return run_unix(L"Z:\\bin\\ln",
                    L"/bin/ln -s \"" + win::utf8_to_wide(target_unix) + L"\" \"" + win::utf8_to_wide(link_unix) + L"\"",
                    [&] {
                        const DWORD a = GetFileAttributesW(link.c_str());
                        return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
                    });
}

// Calls f with the full path of each entry of the folder.
template <class F>
void each_entry(const std::wstring& folder, F f) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const auto& name : names) f(folder + L"\\" + name);
}

// Every link in the tree, none followed.
void remove_links_below(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        remove_link(path);
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        each_entry(path, [](const std::wstring& p) { remove_links_below(p); });
    }
}

// The rest of the tree; a link that could not be removed stays, and is never followed.
void remove_files_and_folders(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        each_entry(path, [](const std::wstring& p) { remove_files_and_folders(p); });
        RemoveDirectoryW(path.c_str());
    } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

}  // namespace

std::string u8(const fs::path& p) { return win::wide_to_utf8(p.native()); }

bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

void TempDir::SetUp() {
    static std::atomic<unsigned> counter{0};
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    const std::wstring name = L"dovra-os-win-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    // The literal form, so that paths past 260 characters below it work everywhere.
    dir = fs::path(L"\\\\?\\" + std::wstring(tmp, n) + name);
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr)) << GetLastError();
}

void TempDir::TearDown() { remove_tree(dir); }

bool remove_link(const fs::path& link) {
    // Under Wine every link here is a Unix one (unix_symlink), and RemoveDirectoryW on one to a
    // folder removes that folder, when it is empty, and keeps the link; DeleteFileW refuses it. rm
    // removes the link itself.
    if (const std::string name = unix_name_of(link); !name.empty()) {
        return run_unix(L"Z:\\bin\\rm", L"/bin/rm -f \"" + win::utf8_to_wide(name) + L"\"",
                        [&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
    }
    return DeleteFileW(link.c_str()) || RemoveDirectoryW(link.c_str());
}

void remove_tree(const fs::path& path) {
    // The links go first, while what they point to is still there: Wine no longer shows a Unix
    // link whose target is gone, and the folder holding it could not be removed then.
    remove_links_below(path.native());
    remove_files_and_folders(path.native());
}

bool make_junction(const fs::path& link, const fs::path& target) {
    if (make_mount_point(link, target)) return true;
    RemoveDirectoryW(link.c_str());
    return unix_symlink(link, target);
}

bool make_symlink(const fs::path& link, const fs::path& target, bool directory) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (directory) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        const DWORD a = GetFileAttributesW(link.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    }
    return unix_symlink(link, target);
}

bool make_mount_point(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    std::wstring print = target.native();
    if (print.starts_with(L"\\\\?\\")) print = print.substr(4);
    const std::wstring substitute = L"\\??\\" + print;
    const std::size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buf(offsetof(MountPointReparse, names) + names_bytes);
    auto* r = reinterpret_cast<MountPointReparse*>(buf.data());
    r->tag = IO_REPARSE_TAG_MOUNT_POINT;
    r->data_length = static_cast<WORD>(buf.size() - offsetof(MountPointReparse, substitute_offset));
    r->substitute_offset = 0;
    r->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    r->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    r->print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::memcpy(r->names, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(r->names + substitute.size() + 1, print.c_str(), (print.size() + 1) * sizeof(wchar_t));
    win::Handle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return false;
    DWORD returned = 0;
    return DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                           &returned, nullptr) != 0;
}

ChildMode::ChildMode(const wchar_t* mode, const fs::path& out) {
    SetEnvironmentVariableW(kModeVar, mode);
    SetEnvironmentVariableW(kOutVar, out.c_str());
}

ChildMode::~ChildMode() {
    SetEnvironmentVariableW(kModeVar, nullptr);
    SetEnvironmentVariableW(kOutVar, nullptr);
}

}  // namespace dovra::platform::os::test
