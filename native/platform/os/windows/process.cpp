// Processes on Windows: CreateProcessW for starting (no shell), a Toolhelp snapshot for the list of
// running ones.
#include "os/windows/handle.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <cwchar>
#include <vector>

#include "os/process.hpp"
#include "os/windows/command_line.hpp"
#include "os/windows/wide.hpp"

namespace dovra::platform::os {

void stderr_write(std::string_view text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(err, text.data(), piece, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

void process_exit(int code) { ExitProcess(static_cast<UINT>(code)); }

namespace win {

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it back: quoted when it is
// empty or holds blanks or quotes; backslashes doubled only where a quote follows them.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(arg);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// The program's own name goes first and always quoted: the parser takes argv[0] up to the next
// quote, without escapes, and a path holds no quote.
Result<std::wstring, IoError> command_line(const ChildCommand& command) {
    const std::wstring& program = command.program.native();
    if (program.find_first_of(L"\"") != std::wstring::npos || program.find(L'\0') != std::wstring::npos) {
        return fail(IoError::with_kind(IoKind::invalid_input, "program path holds a quote or NUL"));
    }
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& arg : command.args) {
        if (arg.find('\0') != std::string::npos) {
            return fail(IoError::with_kind(IoKind::invalid_input, "nul byte found in provided data"));
        }
        line.push_back(L' ');
        append_argument(line, utf8_to_wide(arg));
    }
    return line;
}

}  // namespace win

void ChildProcess::release() {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = 0;
}

namespace {

// The caller's standard handles, duplicated as inheritable so that exactly these (and no other
// handle of this process: locks, sockets, files) reach the child.
struct InheritedStd {
    win::Handle in, out, err;
    std::vector<HANDLE> list;
    std::vector<unsigned char> attribute_buffer;
    bool attributes_ready = false;

    ~InheritedStd() {
        if (attributes_ready) DeleteProcThreadAttributeList(attributes());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    }

    static win::Handle duplicate(DWORD which) {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
        return win::Handle(dup);
    }

    // False when nothing can be handed on; the child then starts with no inherited handle.
    bool prepare() {
        in = duplicate(STD_INPUT_HANDLE);
        out = duplicate(STD_OUTPUT_HANDLE);
        err = duplicate(STD_ERROR_HANDLE);
        for (const win::Handle* h : {&in, &out, &err}) {
            if (h->valid()) list.push_back(h->get());
        }
        if (list.empty()) return false;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_buffer.resize(size);
        if (!InitializeProcThreadAttributeList(attributes(), 1, 0, &size)) return false;
        attributes_ready = true;
        return UpdateProcThreadAttribute(attributes(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                         list.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    }
};

}  // namespace

Result<ChildProcess, IoError> process_spawn(const ChildCommand& command) {
    auto line = win::command_line(command);
    if (!line) return fail(std::move(line).error());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    DWORD flags = 0;
    BOOL inherit = FALSE;
    InheritedStd std_handles;
    if (command.detached) {
        // No console and no process group of the caller's: a console closing or a Ctrl+C there
        // does not reach it, and it inherits nothing.
        flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    } else if (std_handles.prepare()) {
        si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = std_handles.in.get();
        si.StartupInfo.hStdOutput = std_handles.out.get();
        si.StartupInfo.hStdError = std_handles.err.get();
        si.lpAttributeList = std_handles.attributes();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    const std::wstring& program = command.program.native();
    const wchar_t* cwd = command.working_dir.empty() ? nullptr : command.working_dir.c_str();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, inherit, flags, nullptr, cwd, &si.StartupInfo,
                        &pi)) {
        return fail(IoError::last_os_error());
    }
    // The main thread's handle is of no use here; the process handle goes with the ChildProcess,
    // whose drop closes it.
    CloseHandle(pi.hThread);
    return ChildProcess(static_cast<long>(pi.dwProcessId), reinterpret_cast<ChildProcess::NativeHandle>(pi.hProcess));
}

Result<int, IoError> process_wait(ChildProcess& child) {
    if (child.native_handle() == 0) return fail(IoError::with_kind(IoKind::invalid_input, "no child process to wait for"));
    HANDLE h = reinterpret_cast<HANDLE>(child.native_handle());
    if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return fail(IoError::last_os_error());
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code)) return fail(IoError::last_os_error());
    return static_cast<int>(code);
}

Result<std::vector<std::string>, IoError> running_process_names() {
    win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return fail(IoError::last_os_error());
    std::vector<std::string> names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    // The end of the list and a failed step both end the walk.
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
        const std::size_t len = wcsnlen(entry.szExeFile, std::size(entry.szExeFile));
        names.push_back(win::wide_to_utf8(std::wstring_view(entry.szExeFile, len)));
    }
    return names;
}

// The process heap keeps freed blocks for reuse already.
void keep_freed_memory_for_reuse() {}

}  // namespace dovra::platform::os
