// Holds the desktop of a test run's Wine session (cmake/wine.sh start runs it, detached, with
// /dev/null for its standard handles).
//
// Wine starts "explorer.exe /desktop" when a process first needs the desktop window, and that
// explorer inherits the starting process's standard error; it stays until the desktop has had no
// other user for a second. Started by a test, it held the test's output pipe, which ctest waits on
// until every holder closes it, for as long as any other test of the session ran. Started here,
// the desktop is up before the first test and stays up until the session ends.
//
// Writes "ready" once the desktop window exists. Ends by itself once the session's process list
// has stayed the same for ten minutes, should a run be killed before it stops the session.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

std::vector<DWORD> process_ids() {
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        ids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

int main() {
    if (!GetDesktopWindow()) return 1;
    // Written as bytes: the C runtime's text mode would end the line with CR LF.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);

    constexpr DWORD poll_ms = 10'000;
    constexpr DWORD idle_limit_ms = 600'000;
    std::vector<DWORD> seen = process_ids();
    DWORD idle_ms = 0;
    while (idle_ms < idle_limit_ms) {
        Sleep(poll_ms);
        std::vector<DWORD> now = process_ids();
        idle_ms = now == seen ? idle_ms + poll_ms : 0;
        seen = std::move(now);
    }
    return 0;
}
