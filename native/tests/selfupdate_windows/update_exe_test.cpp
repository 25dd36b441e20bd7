// Update.exe on Windows (under Wine here): a package applied by two renames and the new launcher
// started in the installation's root; hostile packages, other compressions and launchers Windows
// cannot run refused with "current" untouched; a replacement refused because a program keeps
// "current" as its working directory, tried again at the next start; a kill at every step of an
// update leaving an installation that "Update.exe start" runs whole; the lock and the markers; the
// start-up hook beside a running launcher. The installation lies in a folder with a non-ASCII
// name, so every text that becomes a path shows.
#include <windows.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "os/files.hpp"
#include "os/windows/command_line.hpp"
#include "os/windows/wide.hpp"
#include "selfupdate/selfupdate.hpp"
#include "selfupdate/system.hpp"
#include "shell/win32/single_instance.hpp"

namespace dovra::selfupdate_windows_test {
namespace {

namespace fs = std::filesystem;
namespace su = platform::selfupdate;
using namespace std::chrono_literals;

fs::path own_folder() {
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return fs::path(std::wstring(buf, n)).parent_path();
}

// The helpers built beside this test program.
fs::path updater_seams() { return own_folder() / L"Update-seams.exe"; }
fs::path fake_launcher() { return own_folder() / L"dovra-fake-launcher.exe"; }

void put_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The file's bytes (a program's too), or what could be read of them.
std::string slurp(const fs::path& p) {
    std::string out;
    auto file = platform::os::file_open_read(p);
    if (!file) return out;
    char buf[65536];
    for (;;) {
        auto n = file->read(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

std::wstring quoted(const std::wstring& arg) {
    std::wstring out;
    dovra::platform::os::win::append_argument(out, arg);
    return out;
}

struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

// Started with the extra environment entries (NAME=VALUE) set only for it, in `cwd` when given.
Child spawn(const std::vector<std::wstring>& argv, const std::vector<std::pair<std::wstring, std::wstring>>& env = {},
            const fs::path& cwd = {}) {
    std::wstring line;
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + quoted(a);
    for (const auto& [k, v] : env) SetEnvironmentVariableW(k.c_str(), v.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Wine now and then refuses a start with ERROR_INTERNAL_ERROR while many of its processes
    // start at once; that says nothing of the program started, so such a start is tried again.
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ok = CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (ok || GetLastError() != ERROR_INTERNAL_ERROR) break;
        Sleep(200);
    }
    for (const auto& e : env) SetEnvironmentVariableW(e.first.c_str(), nullptr);
    EXPECT_TRUE(ok) << GetLastError();
    if (!ok) return {};
    CloseHandle(pi.hThread);
    return {pi.hProcess, pi.dwProcessId};
}

int wait_exit(Child c) {
    if (!c.process) return -1;
    WaitForSingleObject(c.process, 60000);
    DWORD code = 0;
    GetExitCodeProcess(c.process, &code);
    CloseHandle(c.process);
    return static_cast<int>(code);
}

long ended_pid() {
    Child c = spawn({fake_launcher().wstring(), L"noop"});
    const long pid = static_cast<long>(c.pid);
    wait_exit(c);
    return pid;
}

struct RawEntry {
    std::string name;
    int type = AE_IFREG;
    std::string data;  // file content, or a link's target
};

// A tar + zstd archive with exactly these entries, whatever they are.
void write_raw_archive(const fs::path& out, const std::vector<RawEntry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename_w(a, out.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname_utf8(en, e.name.c_str());
        if (e.type == AE_IFLNK) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink_utf8(en, e.data.c_str());
        } else if (e.type == 0) {  // a hard link to e.data
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink_utf8(en, e.data.c_str());
        } else {
            archive_entry_set_filetype(en, static_cast<unsigned>(e.type));
            if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        }
        archive_entry_set_perm(en, 0644);
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class UpdateExe : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t tmp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, tmp);
        dir_ = fs::path(tmp) / (L"dovra-update-exe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(GetTickCount64()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Non-ASCII on purpose: "Dovra é ü".
    fs::path root() const { return dir_ / su::path_from_utf8("Dovra \xC3\xA9 \xC3\xBC"); }
    fs::path current() const { return root() / L"current"; }
    fs::path package() const { return root() / L"packages" / L"dovra-launcher-1.0.2-full.tar.zst"; }
    std::string log() const { return slurp(root() / L"UpdateNix.log"); }

    // A launcher build: the stand-in, its stamp, and a few more files.
    fs::path build(std::string_view version) {
        const fs::path b = dir_ / su::path_from_utf8("build-" + std::string(version));
        fs::create_directories(b);
        fs::copy_file(fake_launcher(), b / L"dovra-launcher.exe", fs::copy_options::overwrite_existing);
        put_file(b / L"stamp.txt", version);
        put_file(b / L"resources" / L"page.bin", std::string(300000, 'p'));
        put_file(b / su::path_from_utf8("resources/d\xC3\xA9j\xC3\xA0/notes.txt"), "notes");
        return b;
    }

    static su::AppManifest app(std::string_view version) {
        return {"dovra-launcher", std::string(version), "windows", "dovra-launcher.exe"};
    }

    // The installation as "Update.exe install" lays it out (the seams build as its Update.exe).
    void install(std::string_view version = "1.0.1") {
        // A launcher started by the run before may still be ending, its program still open.
        ASSERT_TRUE(wait_until([&] {
            std::error_code ec;
            fs::remove_all(root(), ec);
            return !ec;
        }));
        const fs::path p = dir_ / L"install.tar.zst";
        ASSERT_TRUE(su::create_package(build(version), app(version), p));
        ASSERT_EQ(wait_exit(spawn({updater_seams().wstring(), L"install", L"--package", p.wstring(), L"--root",
                                   root().wstring()})),
                  0);
        fs::copy_file(updater_seams(), root() / L"Update.exe", fs::copy_options::overwrite_existing);
    }

    void record(const fs::path& p, std::string_view version = "1.0.2") {
        auto d = su::digest_file(p);
        ASSERT_TRUE(d);
        fs::path sum = p;
        sum += L".sum";
        ASSERT_TRUE(su::write_package_sum(sum, {std::string(version), d->size, d->sha256}));
    }

    void good_package() {
        ASSERT_TRUE(su::create_package(build("1.0.2"), app("1.0.2"), package()));
        record(package());
    }

    int run_updater(std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        return wait_exit(spawn({updater_seams().wstring(), L"apply", L"--package", package().wstring(), L"--waitPid",
                                std::to_wstring(ended_pid()), L"--root", root().wstring(), L"--packageDir",
                                (root() / L"packages").wstring()},
                               env));
    }

    std::string installed_version() {
        auto m = su::read_app_manifest(current() / L"sq.version");
        return m ? m->version : "unreadable: " + m.error();
    }

    fs::path with(const fs::path& p, const wchar_t* suffix) const {
        fs::path out = p;
        out += suffix;
        return out;
    }

    // The working directories the launcher stand-ins were started in, each compared with the
    // root; then forgotten.
    std::vector<bool> take_cwds_in_root() {
        const std::string text = slurp(root() / L"cwd.log");
        std::error_code ec;
        fs::remove(root() / L"cwd.log", ec);
        std::vector<bool> out;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto nl = text.find('\n', start);
            const fs::path dir = su::path_from_utf8(text.substr(start, nl - start));
            out.push_back(fs::equivalent(dir, root(), ec) && !ec);
            start = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }

    // The version of the last start with the argument "probe", or "no line".
    std::string probe_line() {
        std::string text = slurp(root() / L"ran.log");
        std::string found = "no line";
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            if (line.ends_with(" probe")) found = line.substr(0, line.size() - 6);
            start = nl == std::string::npos ? text.size() : nl + 1;
        }
        return found;
    }

    // The installation started as its shortcut starts it: "Update.exe start probe".
    std::string start_installation() {
        const int rc = wait_exit(spawn({(root() / L"Update.exe").wstring(), L"start", L"probe"}));
        if (rc != 0) return "start failed with " + std::to_string(rc) + ": " + log();
        std::string found;
        wait_until([&] { return (found = probe_line()) != "no line"; });
        std::error_code ec;
        fs::remove(root() / L"ran.log", ec);
        return found;
    }

    fs::path dir_;
};

TEST_F(UpdateExe, InstallLaysOutTheInstallation) {
    install("1.0.1");
    EXPECT_TRUE(fs::is_regular_file(root() / L"Update.exe"));
    EXPECT_TRUE(fs::is_directory(root() / L"packages"));
    EXPECT_EQ(installed_version(), "1.0.1");
    EXPECT_EQ(slurp(current() / su::path_from_utf8("resources/d\xC3\xA9j\xC3\xA0/notes.txt")), "notes");
    EXPECT_EQ(start_installation(), "1.0.1");
    // A second install over it is refused.
    const fs::path p = dir_ / L"install.tar.zst";
    EXPECT_EQ(wait_exit(spawn({updater_seams().wstring(), L"install", L"--package", p.wstring(), L"--root", root().wstring()})), 1);
    // So is a package of a launcher that Windows cannot run, before anything is laid out.
    const fs::path linux_build = dir_ / L"linux-build";
    put_file(linux_build / L"dovra-launcher", "#!/bin/sh\n");
    const fs::path linux_package = dir_ / L"linux.tar.zst";
    ASSERT_TRUE(su::create_package(linux_build, {"dovra-launcher", "1.0.1", "linux", "dovra-launcher"}, linux_package));
    const fs::path other = dir_ / L"other-root";
    EXPECT_EQ(wait_exit(spawn({updater_seams().wstring(), L"install", L"--package", linux_package.wstring(), L"--root",
                               other.wstring()})),
              1);
    EXPECT_FALSE(fs::exists(other / L"current"));
    EXPECT_NE(slurp(other / L"UpdateNix.log").find("linux.tar.zst refused: its launcher dovra-launcher is not one this system runs"),
              std::string::npos)
        << slurp(other / L"UpdateNix.log");
}

TEST_F(UpdateExe, AppliesAPackageAndStartsTheNewLauncher) {
    install("1.0.1");
    good_package();
    ASSERT_EQ(run_updater(), 0) << log();
    EXPECT_EQ(installed_version(), "1.0.2");
    EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.2\n"; })) << log();
    EXPECT_EQ(slurp(current() / L"resources" / L"page.bin"), std::string(300000, 'p'));
    for (auto left : {L"current.staging", L"current.next", L"current.old"}) EXPECT_FALSE(fs::exists(root() / left));
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_NE(log().find("installed version 1.0.2"), std::string::npos) << log();
}

TEST_F(UpdateExe, HostilePackagesAreRefusedAndCurrentIsUntouched) {
    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
        const char* want;
    };
    const std::string launcher = slurp(fake_launcher());
    const Case cases[] = {
        {"climbs out", {{"dovra-launcher.exe", AE_IFREG, launcher}, {"../escaped", AE_IFREG, "x"}}, "climbs out"},
        {"climbs out with backslashes", {{"a\\..\\..\\escaped", AE_IFREG, "x"}}, "climbs out"},
        {"absolute", {{"/escaped-absolute", AE_IFREG, "x"}}, "absolute"},
        {"drive", {{"C:\\escaped-drive", AE_IFREG, "x"}}, "absolute"},
        {"drive-relative", {{"C:escaped-drive", AE_IFREG, "x"}}, "absolute"},
        {"stream", {{"dovra-launcher.exe:hidden", AE_IFREG, "x"}}, "absolute"},
        {"symbolic link", {{"dovra-launcher.exe", AE_IFREG, launcher}, {"link", AE_IFLNK, "C:\\"}}, "symbolic link"},
        {"hard link", {{"dovra-launcher.exe", AE_IFREG, launcher}, {"hard", 0, "dovra-launcher.exe"}}, "hard link"},
        {"no launcher", {{"sq.version", AE_IFREG, R"({"id":"dovra-launcher","version":"1.0.2","exe":"dovra-launcher.exe"})"}},
         "holds no launcher"},
        {"a launcher Windows cannot run",
         {{"sq.version", AE_IFREG, R"({"id":"dovra-launcher","version":"1.0.2","exe":"dovra-launcher"})"},
          {"dovra-launcher", AE_IFREG, launcher}},
         "dovra-launcher-1.0.2-full.tar.zst refused: its launcher dovra-launcher is not one this system runs (not a Windows "
         "program (.exe))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install("1.0.1");
        const std::string before = slurp(current() / L"dovra-launcher.exe");
        write_raw_archive(package(), c.entries);
        record(package());
        EXPECT_EQ(run_updater(), 1);
        EXPECT_EQ(installed_version(), "1.0.1");
        EXPECT_EQ(slurp(current() / L"dovra-launcher.exe"), before);
        for (auto left : {L"current.staging", L"current.next", L"current.old"}) EXPECT_FALSE(fs::exists(root() / left));
        EXPECT_FALSE(fs::exists(root() / L"escaped"));
        EXPECT_FALSE(fs::exists(root() / L"packages" / L"escaped"));
        EXPECT_FALSE(fs::exists(L"C:\\escaped-drive"));
        EXPECT_FALSE(fs::exists(L"C:\\escaped-absolute"));
        EXPECT_NE(log().find(c.want), std::string::npos) << log();
        fs::path marker = package();
        marker += L".failed";
        EXPECT_NE(slurp(marker).find(c.want), std::string::npos);
        EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.1\n"; })) << log();
    }
}

// Windows holds a process's working directory open, and the game keeps the launcher's: every start
// of the launcher is in the root, which no update renames.
TEST_F(UpdateExe, EveryStartOfTheLauncherIsInTheInstallationRoot) {
    install("1.0.1");
    good_package();
    ASSERT_EQ(run_updater(), 0) << log();
    ASSERT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.2\n"; })) << log();
    EXPECT_EQ(take_cwds_in_root(), std::vector<bool>{true}) << "after an apply";
    EXPECT_EQ(start_installation(), "1.0.2");
    EXPECT_EQ(take_cwds_in_root(), std::vector<bool>{true}) << "from Update.exe start";
    // A package that fails: the launcher is started again.
    good_package();
    record(package(), "1.0.3");
    {
        std::ofstream out(package(), std::ios::binary | std::ios::app);
        out << "x";
    }
    std::error_code ec;
    fs::remove(root() / L"ran.log", ec);
    EXPECT_EQ(run_updater(), 1);
    ASSERT_TRUE(wait_until([&] { return fs::exists(root() / L"ran.log"); })) << log();
    EXPECT_EQ(take_cwds_in_root(), std::vector<bool>{true}) << "after a failed apply";
}

// A game started by an older launcher keeps "current" as its working directory, so Windows refuses
// to rename it (32 here). That says nothing of the package: the installation stays as it was, the
// package waits for the next start (the launcher started again is told so), which installs it once
// the game has ended.
TEST_F(UpdateExe, ReplacementRefusedAsInUseIsTriedAgainAtTheNextStart) {
    install("1.0.1");
    good_package();
    const std::string before = slurp(current() / L"dovra-launcher.exe");
    Child game = spawn({(current() / L"dovra-launcher.exe").wstring(), L"hold"}, {}, current());
    ASSERT_NE(game.process, nullptr);
    EXPECT_EQ(run_updater(), 1);
    EXPECT_NE(log().find("(os error 32)"), std::string::npos) << log();
    EXPECT_NE(log().find("the package stays for the next start (refused as in use at 1 of 3 starts)"), std::string::npos)
        << log();
    EXPECT_EQ(installed_version(), "1.0.1");
    EXPECT_EQ(slurp(current() / L"dovra-launcher.exe"), before);
    for (auto left : {L"current.staging", L"current.next", L"current.old"}) EXPECT_FALSE(fs::exists(root() / left));
    EXPECT_TRUE(fs::exists(package()));
    EXPECT_TRUE(fs::exists(with(package(), L".sum")));
    EXPECT_FALSE(fs::exists(with(package(), L".failed"))) << slurp(with(package(), L".failed"));
    EXPECT_EQ(slurp(with(package(), L".in-use")), platform::crypto::sha256_hex(slurp(package())) + "\n1\n");
    EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.1 --updatenix-deferred\n"; })) << log();
    EXPECT_EQ(take_cwds_in_root(), std::vector<bool>{true});

    TerminateProcess(game.process, 0);
    wait_exit(game);
    std::error_code ec;
    fs::remove(root() / L"ran.log", ec);
    ASSERT_EQ(run_updater(), 0) << log();
    EXPECT_EQ(installed_version(), "1.0.2");
    EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.2\n"; })) << log();
    for (auto left : {L".in-use", L".sum", L".failed"}) EXPECT_FALSE(fs::exists(with(package(), left))) << left;
    EXPECT_FALSE(fs::exists(package()));
}

// Refused as in use at three starts in a row, the package is held back as failed (so that the
// launcher reports it once and stops offering it) and its bytes are dropped.
TEST_F(UpdateExe, ThreeStartsInARowRefusedAsInUseHoldThePackageBack) {
    install("1.0.1");
    good_package();
    // Held open without FILE_SHARE_DELETE, as a scanner may.
    HANDLE held = CreateFileW(current().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string sha = platform::crypto::sha256_hex(slurp(package()));
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        EXPECT_EQ(run_updater(), 1);
        EXPECT_EQ(installed_version(), "1.0.1");
        if (start < 3) {
            EXPECT_EQ(slurp(with(package(), L".in-use")), sha + "\n" + std::to_string(start) + "\n");
            EXPECT_FALSE(fs::exists(with(package(), L".failed")));
        }
    }
    CloseHandle(held);
    const std::string failed = slurp(with(package(), L".failed"));
    EXPECT_EQ(failed.substr(0, 65), sha + "\n");
    EXPECT_NE(failed.find("(refused as in use at 3 starts in a row)"), std::string::npos) << failed;
    EXPECT_FALSE(fs::exists(with(package(), L".in-use")));
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_TRUE(wait_until([&] {
        return slurp(root() / L"ran.log") == "1.0.1 --updatenix-deferred\n1.0.1 --updatenix-deferred\n1.0.1\n";
    })) << slurp(root() / L"ran.log");
}

// Packages that match their record but are tar archives under another compression (or none):
// libarchive would hand some of them to outside programs. Refused before anything is unpacked.
TEST_F(UpdateExe, PackagesThatAreNotZstdCompressedTarsAreRefused) {
    for (auto kind : {L"gzip", L"lz4", L"tar"}) {
        SCOPED_TRACE(platform::os::win::wide_to_utf8(kind));
        install("1.0.1");
        std::error_code ec;
        fs::remove(root() / L"UpdateNix.log", ec);
        fs::remove(with(package(), L".failed"), ec);
        const std::string before = slurp(current() / L"dovra-launcher.exe");
        fs::copy_file(own_folder() / L"compressed-packages" / (std::wstring(kind) + L".pkg"), package(),
                      fs::copy_options::overwrite_existing);
        record(package());
        EXPECT_EQ(run_updater(), 1);
        EXPECT_EQ(installed_version(), "1.0.1");
        EXPECT_EQ(slurp(current() / L"dovra-launcher.exe"), before);
        EXPECT_FALSE(fs::exists(root() / L"current.staging"));
        EXPECT_NE(log().find("is not a zstd-compressed tar archive"), std::string::npos) << log();
        EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.1\n"; })) << log();
    }
}

// A start while another launcher runs is a second instance, which its guard ends in a moment; the
// running one holds "current". The hook leaves the package for a later start then.
TEST_F(UpdateExe, HookLeavesThePackageWhileAnotherLauncherRuns) {
    install("1.0.1");
    good_package();
    // An updater stand-in: started, it notes "no stamp apply" in the folder above the root.
    fs::copy_file(fake_launcher(), root() / L"Update.exe", fs::copy_options::overwrite_existing);
    const fs::path started = dir_ / L"ran.log";
    std::vector<int> codes;
    su::UpdateOptions o;
    o.exe_path = current() / L"dovra-launcher.exe";
    o.exit_process = [&](int code) { codes.push_back(code); };
    o.instance_identifier = "com.dovra.test-" + std::to_string(GetCurrentProcessId()) + "-hook";
    std::string self = "dovra-launcher";
    char* argv[] = {self.data(), nullptr};
    auto hook = su::update_app_hook_new(1, argv, o);
    {
        platform::shell::win32::InstanceGuard guard;
        std::string error;
        ASSERT_EQ(platform::shell::win32::acquire_instance(o.instance_identifier, "", [](std::string) {}, guard, error),
                  platform::shell::win32::InstanceOutcome::first)
            << error;
        su::update_app_hook_run(hook);
        EXPECT_TRUE(codes.empty());
        EXPECT_TRUE(fs::exists(package()));
        EXPECT_NE(log().find("another launcher runs"), std::string::npos) << log();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(started)) << "the updater was started";
    }
    // Once it has ended, the next start hands the package over.
    su::update_app_hook_run(hook);
    EXPECT_EQ(codes, std::vector<int>{0});
    EXPECT_TRUE(wait_until([&] { return slurp(started) == "no stamp apply\n"; })) << slurp(started);
}

TEST_F(UpdateExe, WrongDigestIsRefused) {
    install("1.0.1");
    good_package();
    {
        std::ofstream out(package(), std::ios::binary | std::ios::app);
        out << "x";
    }
    EXPECT_EQ(run_updater(), 1);
    EXPECT_EQ(installed_version(), "1.0.1");
    EXPECT_NE(log().find("does not match its record"), std::string::npos) << log();
    EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.1\n"; })) << log();
}

TEST_F(UpdateExe, KilledAtEveryStepLeavesAnInstallationThatStarts) {
    // Each run is killed one step later than the one before, until a run gets through.
    bool completed = false;
    int kills = 0;
    for (int step = 1; step < 200 && !completed; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        install("1.0.1");
        good_package();
        const int rc = run_updater({{L"DOVRA_UPDATENIX_KILL_AT", std::to_wstring(step)}});
        ASSERT_TRUE(rc == 137 || rc == 0) << rc << "\n" << log();
        completed = rc == 0;
        if (!completed) ++kills;
        if (completed) wait_until([&] { return fs::exists(root() / L"ran.log"); });
        std::error_code ec;
        fs::remove(root() / L"ran.log", ec);

        const std::string version = start_installation();
        ASSERT_TRUE(version == "1.0.1" || version == "1.0.2") << version;
        EXPECT_EQ(installed_version(), version);
        if (version == "1.0.2") {
            EXPECT_EQ(slurp(current() / L"resources" / L"page.bin").size(), 300000u);
        }
        // The next run finishes the job.
        if (fs::exists(package())) {
            ASSERT_EQ(run_updater(), 0) << log();
            wait_until([&] { return fs::exists(root() / L"ran.log"); });
            fs::remove(root() / L"ran.log", ec);
        }
        EXPECT_EQ(start_installation(), "1.0.2");
        for (auto left : {L"current.staging", L"current.next", L"current.old"}) EXPECT_FALSE(fs::exists(root() / left));
    }
    EXPECT_TRUE(completed) << "the updater never got through";
    EXPECT_GE(kills, 10);
}

TEST_F(UpdateExe, RecoveryAfterAKillBetweenTheRenames) {
    // The state a kill between the two renames leaves: no current, the new one complete at
    // current.next, the previous one at current.old.
    install("1.0.1");
    fs::rename(current(), root() / L"current.old");
    const fs::path next = root() / L"current.next";
    fs::copy(build("1.0.2"), next, fs::copy_options::recursive);
    ASSERT_TRUE(su::write_app_manifest(next / L"sq.version", app("1.0.2")));
    EXPECT_EQ(start_installation(), "1.0.2");
    EXPECT_FALSE(fs::exists(root() / L"current.old"));
    EXPECT_NE(log().find("current.next made current again"), std::string::npos) << log();
}

TEST_F(UpdateExe, LocksArePerHandleAndFailureMarkersAreFresh) {
    install("1.0.1");
    const fs::path lock = root() / L".update.lock";
    auto first = su::sys::try_lock_file(lock);
    ASSERT_TRUE(first);
    // A second handle of the same process, even on another thread, is shut out.
    std::optional<bool> other;
    std::thread([&] {
        auto second = su::sys::try_lock_file(lock);
        other = static_cast<bool>(second);
        if (!second) {
            EXPECT_EQ(second.error().kind(), IoKind::would_block);
        }
    }).join();
    EXPECT_EQ(other, false);
    // The updater waits for it, then gives up and starts the launcher again.
    good_package();
    EXPECT_EQ(run_updater({{L"DOVRA_UPDATENIX_LOCK_WAIT_MS", L"200"}}), 1);
    EXPECT_NE(log().find("the lock is held"), std::string::npos) << log();
    EXPECT_TRUE(wait_until([&] { return slurp(root() / L"ran.log") == "1.0.1\n"; })) << log();
    first = su::sys::FileLock();
    EXPECT_TRUE(su::sys::try_lock_file(lock));

    // CREATE_NEW: exactly once.
    const fs::path noted = root() / L"packages" / L"x.failed.noted";
    EXPECT_TRUE(su::sys::create_new_file(noted));
    EXPECT_FALSE(su::sys::create_new_file(noted));

    // A new failure marker: the hash, a newline, one line of reason; the old note goes.
    fs::path failed = package();
    failed += L".failed";
    fs::path failed_noted = failed;
    failed_noted += L".noted";
    put_file(failed_noted, "");
    {
        std::ofstream out(package(), std::ios::binary | std::ios::app);
        out << "x";
    }
    EXPECT_EQ(run_updater(), 1);
    const std::string text = slurp(failed);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find('\n'), 64u) << text;
    EXPECT_FALSE(fs::exists(failed_noted));
}

}  // namespace
}  // namespace dovra::selfupdate_windows_test
