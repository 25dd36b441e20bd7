// The real updater program on real files: a package is installed in one swap (or two renames, as
// on Windows), a package that holds links or climbs out of its folder or does not match its record
// is refused with "current" untouched, and a kill at any step boundary leaves an installation whose
// launcher starts; the mending of a replacement cut short, state by state.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "crypto/sha256.hpp"
#include "selfupdate/system.hpp"
#include "selfupdate_fixture.hpp"

extern char** environ;

namespace dovra::selfupdate_test {
namespace {

struct RawEntry {
    std::string name;
    int type = AE_IFREG;
    std::string data;          // file content, or a link's target
    unsigned mode = 0644;
};

// A package the updater must refuse, and what its log then says.
struct RefusedPackage {
    const char* what;
    std::vector<RawEntry> entries;
    const char* want;
};

// A tar + zstd archive with exactly these entries, whatever they are.
void write_raw_archive(const fs::path& out, const std::vector<RawEntry>& entries) {
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (e.type == AE_IFLNK) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.data.c_str());
        } else if (e.type == 0) {  // a hard link to e.data
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.data.c_str());
        } else {
            archive_entry_set_filetype(en, static_cast<unsigned>(e.type));
            if (e.type == AE_IFREG) archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        }
        archive_entry_set_perm(en, e.mode);
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

pid_t spawn(const std::vector<std::string>& argv_text, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto s : argv_text) argv.push_back(strdup(s.c_str()));
    argv.push_back(nullptr);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    for (char* p : argv) free(p);
    return pid;
}

// Exit code, or 128 + signal.
int wait_exit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// A pid that belonged to a process which has ended.
long ended_pid() {
    pid_t pid = spawn({"/bin/true"});
    wait_exit(pid);
    return pid;
}

class Updater : public HomeTest {
protected:
    fs::path package() const { return root() / "packages" / "dovra-launcher-1.0.2-full.tar.zst"; }

    void record(const fs::path& p, std::string_view version = "1.0.2") {
        auto d = su::digest_file(p);
        ASSERT_TRUE(d);
        ASSERT_TRUE(su::write_package_sum(fs::path(p.string() + ".sum"), {std::string(version), d->size, d->sha256}));
    }

    // The 1.0.2 launcher with a few more files, packed as the studio's tool packs it.
    void good_package() {
        const fs::path build = dir_ / "build-1.0.2";
        put_file(build / "dovra-launcher", fake_launcher("1.0.2"), true);
        put_file(build / "resources" / "page.bin", std::string(300000, 'p'));
        put_file(build / "resources" / "deep" / "notes.txt", "notes");
        put_file(build / "helper", "#!/bin/sh\n", true);
        su::AppManifest app{"dovra-launcher", "1.0.2", "linux", "dovra-launcher"};
        auto p = su::create_package(build, app, package());
        ASSERT_TRUE(p) << p.error();
        record(package());
    }

    // The real updater at ROOT/UpdateNix, as an installation has it.
    void real_updater() { fs::copy_file(UPDATENIX_PATH, root() / "UpdateNix", fs::copy_options::overwrite_existing); }

    // The installation started as its shortcut starts it ("UpdateNix start"); the version its
    // launcher notes, as start_current gives it.
    std::string start_installation() {
        const int rc = wait_exit(spawn({(root() / "UpdateNix").string(), "start", "probe"}));
        if (rc != 0) return "start failed with " + std::to_string(rc) + ": " + log();
        std::string found;
        wait_until([&] { return (found = probe_line()) != "no line"; });
        fs::remove(root() / "ran.log");
        return found;
    }

    int run_updater(std::vector<std::string> extra_env = {}) {
        pid_t pid = spawn({UPDATENIX_PATH, "apply", "--package", package().string(), "--waitPid",
                           std::to_string(ended_pid()), "--root", root().string(), "--packageDir",
                           (root() / "packages").string()},
                          std::move(extra_env));
        return wait_exit(pid);
    }

    std::string installed_version() {
        auto m = su::read_app_manifest(current() / "sq.version");
        return m ? m->version : "unreadable: " + m.error();
    }

    // Starts current's launcher as sq.version names it; the version it notes. A launcher that the
    // updater started may note its own line meanwhile: this run is told apart by its argument.
    std::string start_current() {
        auto m = su::read_app_manifest(current() / "sq.version");
        if (!m) return "no manifest";
        pid_t pid = spawn({(current() / m->exe).string(), "probe"});
        if (wait_exit(pid) != 0) return "did not start";
        std::string found = probe_line();
        fs::remove(root() / "ran.log");
        return found;
    }

    // The version of the last launcher start with the argument "probe", or "no line".
    std::string probe_line() {
        std::string text = slurp(root() / "ran.log");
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

    std::string log() { return slurp(root() / "UpdateNix.log"); }

    // The working directories the launcher stand-ins were started in, one a line, and then
    // forgotten.
    std::string take_cwds() {
        std::string text = slurp(root() / "cwd.log");
        fs::remove(root() / "cwd.log");
        return text;
    }
};

TEST_F(Updater, InstallsThePackageInOneSwapAndStartsTheNewLauncher) {
    install("1.0.1");
    good_package();
    ASSERT_EQ(run_updater(), 0) << log();
    EXPECT_EQ(installed_version(), "1.0.2");
    EXPECT_TRUE(wait_until([&] { return slurp(root() / "ran.log") == "1.0.2\n"; })) << log();
    EXPECT_EQ(slurp(current() / "resources" / "page.bin"), std::string(300000, 'p'));
    EXPECT_EQ(slurp(current() / "resources" / "deep" / "notes.txt"), "notes");
    const auto perms = fs::status(current() / "helper").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(current() / "resources" / "deep" / "notes.txt").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_FALSE(fs::exists(root() / "current.staging"));
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_FALSE(fs::exists(package().string() + ".sum"));
    EXPECT_NE(log().find("installed version 1.0.2"), std::string::npos) << log();
}

TEST_F(Updater, SqVersionIsMadeToCarryThePackagesVersion) {
    install("1.0.1");
    const fs::path build = dir_ / "build";
    put_file(build / "dovra-launcher", fake_launcher("1.0.2"), true);
    // Packed with a stale version in its sq.version.
    ASSERT_TRUE(su::create_package(build, {"dovra-launcher", "1.0.0", "linux", "dovra-launcher"}, package()));
    record(package(), "1.0.2");
    ASSERT_EQ(run_updater(), 0) << log();
    EXPECT_EQ(installed_version(), "1.0.2");
}

TEST_F(Updater, UnsafePackagesAreRefusedAndCurrentIsUntouched) {
    const std::string launcher = fake_launcher("1.0.2");
    const RefusedPackage cases[] = {
        {"climbs out", {{"dovra-launcher", AE_IFREG, launcher, 0755}, {"../escaped", AE_IFREG, "x"}}, "climbs out"},
        {"climbs out deeper", {{"a/../../escaped", AE_IFREG, "x"}}, "climbs out"},
        {"absolute", {{"/tmp/dovra-absolute-entry", AE_IFREG, "x"}}, "absolute"},
        {"symbolic link", {{"dovra-launcher", AE_IFREG, launcher, 0755}, {"link", AE_IFLNK, "/etc"}}, "symbolic link"},
        {"through a link", {{"link", AE_IFLNK, ".."}, {"link/escaped", AE_IFREG, "x"}}, "symbolic link"},
        {"hard link", {{"dovra-launcher", AE_IFREG, launcher, 0755}, {"hard", 0, "/etc/passwd"}}, "hard link"},
        {"device", {{"dev", AE_IFCHR, ""}}, "neither file nor folder"},
        {"no launcher", {{"sq.version", AE_IFREG, R"({"id":"dovra-launcher","version":"1.0.2","exe":"dovra-launcher"})"}},
         "holds no launcher"},
        {"a Windows launcher",
         {{"sq.version", AE_IFREG, R"({"id":"dovra-launcher","version":"1.0.2","exe":"dovra-launcher.exe"})"},
          {"dovra-launcher.exe", AE_IFREG, "MZ", 0755}},
         "is not one this system runs (a Windows program)"},
        {"a launcher that cannot be run", {{"dovra-launcher", AE_IFREG, launcher, 0644}}, "is not one this system runs (not executable)"},
    };
    for (const auto& c : cases) {
        install("1.0.1");
        fs::remove(root() / "UpdateNix.log");
        fs::remove(root() / "ran.log");
        const std::string before = slurp(launcher_exe());
        write_raw_archive(package(), c.entries);
        record(package());
        EXPECT_EQ(run_updater(), 1) << c.what;
        EXPECT_EQ(installed_version(), "1.0.1") << c.what;
        EXPECT_EQ(slurp(launcher_exe()), before) << c.what;
        EXPECT_FALSE(fs::exists(root() / "current.staging")) << c.what;
        EXPECT_FALSE(fs::exists(root() / "packages" / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists(root() / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/dovra-absolute-entry")) << c.what;
        EXPECT_NE(log().find(c.want), std::string::npos) << c.what << ": " << log();
        // Not tried again at the next start (the reason noted for the report), and the old
        // launcher is back.
        EXPECT_NE(slurp(package().string() + ".failed").find(c.want), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(package())) << c.what;
        EXPECT_TRUE(wait_until([&] { return slurp(root() / "ran.log") == "1.0.1\n"; })) << c.what;
        fs::remove(package().string() + ".failed");
    }
}

// "install" lays out a new installation from a package; one it cannot use leaves nothing
// behind, not even its half-made folder.
TEST_F(Updater, InstallOfAPackageItCannotUseLeavesNoFolder) {
    const std::string launcher = fake_launcher("1.0.2");
    const RefusedPackage cases[] = {
        {"no sq.version", {{"dovra-launcher", AE_IFREG, launcher, 0755}}, "sq.version"},
        {"sq.version not JSON", {{"dovra-launcher", AE_IFREG, launcher, 0755}, {"sq.version", AE_IFREG, "{not json"}},
         "sq.version"},
        {"no launcher", {{"sq.version", AE_IFREG, R"({"id":"dovra-launcher","version":"1.0.2","exe":"dovra-launcher"})"}},
         "holds no launcher"},
        {"climbs out", {{"dovra-launcher", AE_IFREG, launcher, 0755}, {"../escaped", AE_IFREG, "x"}}, "climbs out"},
    };
    const fs::path target = dir_ / "new-root";
    const fs::path p = dir_ / "install.tar.zst";
    for (const auto& c : cases) {
        fs::remove_all(target);
        write_raw_archive(p, c.entries);
        EXPECT_EQ(wait_exit(spawn({UPDATENIX_PATH, "install", "--package", p.string(), "--root", target.string()})), 1)
            << c.what;
        EXPECT_FALSE(fs::exists(target / "current")) << c.what;
        EXPECT_FALSE(fs::exists(target / "current.staging")) << c.what;
        EXPECT_NE(slurp(target / "UpdateNix.log").find(c.want), std::string::npos) << c.what << ": " << slurp(target / "UpdateNix.log");
    }
}

// Only tar + zstd is unpacked: other compressions (which libarchive may hand to outside programs)
// and a bare tar are refused before anything is written, however well they match their record.
// The packages are made with the system's tar, gzip and lz4.
TEST_F(Updater, PackagesThatAreNotZstdCompressedTarsAreRefused) {
    struct Case {
        const char* what;
        const char* compress;  // the command the tar stream goes through
    };
    const Case cases[] = {{"gzip", "gzip -c"}, {"lz4", "lz4 -c"}, {"no compression", "cat"}};
    const fs::path build = dir_ / "build-1.0.2";
    put_file(build / "dovra-launcher", fake_launcher("1.0.2"), true);
    put_file(build / "sq.version", su::serialize_app_manifest({"dovra-launcher", "1.0.2", "linux", "dovra-launcher"}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install("1.0.1");
        fs::remove(root() / "UpdateNix.log");
        fs::remove(root() / "ran.log");
        fs::remove(package().string() + ".failed");
        const std::string before = slurp(launcher_exe());
        const std::string pack = "tar -C '" + build.string() + "' -cf - . | " + c.compress + " >'" + package().string() + "'";
        ASSERT_EQ(wait_exit(spawn({"/bin/sh", "-c", pack})), 0);
        record(package());
        EXPECT_EQ(run_updater(), 1) << log();
        EXPECT_EQ(installed_version(), "1.0.1");
        EXPECT_EQ(slurp(launcher_exe()), before);
        EXPECT_FALSE(fs::exists(root() / "current.staging"));
        EXPECT_NE(log().find("package refused: " + package().string() + " is not a zstd-compressed tar archive"),
                  std::string::npos)
            << log();
        EXPECT_TRUE(wait_until([&] { return slurp(root() / "ran.log") == "1.0.1\n"; })) << log();
    }
}

TEST_F(Updater, PackageChangedAfterItsDownloadIsRefused) {
    install("1.0.1");
    good_package();
    {
        std::ofstream out(package(), std::ios::binary | std::ios::app);
        out << "x";
    }
    EXPECT_EQ(run_updater(), 1);
    EXPECT_EQ(installed_version(), "1.0.1");
    EXPECT_NE(log().find("does not match its record"), std::string::npos) << log();
}

TEST_F(Updater, KilledAtEveryStepLeavesACurrentThatStarts) {
    // Each run is killed one step later than the one before, until a run gets through; once with
    // the one-step swap, once with the two renames that Windows has instead.
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "one swap" : "two renames");
        bool completed = false;
        int kills = 0;
        std::vector<std::string> env;
        if (!exchange) env.push_back("DOVRA_UPDATENIX_NO_EXCHANGE=1");
        for (int step = 1; step < 200 && !completed; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            std::error_code ec;
            fs::remove_all(root(), ec);
            install("1.0.1");
            real_updater();
            good_package();
            auto run_env = env;
            run_env.push_back("DOVRA_UPDATENIX_KILL_AT=" + std::to_string(step));
            const int rc = run_updater(run_env);
            ASSERT_TRUE(rc == 128 + SIGKILL || rc == 0) << rc << "\n" << log();
            completed = rc == 0;
            if (!completed) ++kills;
            if (completed) wait_until([&] { return fs::exists(root() / "ran.log"); });
            fs::remove(root() / "ran.log");

            // Started as the installation is started, the launcher runs one whole version.
            const std::string version = start_installation();
            ASSERT_TRUE(version == "1.0.1" || version == "1.0.2") << version;
            EXPECT_EQ(installed_version(), version) << "the launcher in current belongs to its sq.version";
            if (version == "1.0.2") {
                EXPECT_EQ(slurp(current() / "resources" / "page.bin").size(), 300000u);
            }
            if (exchange) {
                EXPECT_EQ(start_current(), version) << "with the swap, current itself is always whole";
            }

            // The next run finishes the job and removes what was left.
            if (fs::exists(package())) {
                ASSERT_EQ(run_updater(env), 0) << log();
                wait_until([&] { return fs::exists(root() / "ran.log"); });
            }
            EXPECT_EQ(installed_version(), "1.0.2");
            EXPECT_EQ(start_current(), "1.0.2");
            for (auto left : {"current.staging", "current.next", "current.old"}) EXPECT_FALSE(fs::exists(root() / left)) << left;
            EXPECT_EQ(slurp(current() / "resources" / "page.bin").size(), 300000u);
        }
        EXPECT_TRUE(completed) << "the updater never got through";
        // Waiting, verifying, one step per entry, the swap (or each rename) and the clean-up: each
        // was a kill point.
        EXPECT_GE(kills, exchange ? 14 : 15);
    }
}

// What each state of a replacement cut short becomes: "current" is always a complete folder
// afterwards, and only what is left beside it is removed. Each folder holds a file naming it.
TEST_F(Updater, RecoveryPutsACompleteCurrentBack) {
    struct Case {
        const char* what;
        std::vector<std::string> present;
        const char* want_current;  // which folder "current" is afterwards; "" for none
        std::vector<std::string> want_left;
    };
    const Case cases[] = {
        {"whole", {"current"}, "current", {}},
        {"unpacking cut short", {"current", "current.staging"}, "current", {}},
        {"killed before the first rename", {"current", "current.next"}, "current", {}},
        {"killed between the renames", {"current.next", "current.old"}, "current.next", {}},
        {"killed before the clean-up", {"current", "current.old"}, "current", {}},
        {"only the previous one", {"current.old"}, "current.old", {}},
        {"an unfinished unpack is never used", {"current.staging"}, "", {"current.staging"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(root(), ec);
        fs::create_directories(root());
        for (const auto& dir : c.present) put_file(root() / dir / "who", dir);
        su::recover_current(root());
        if (*c.want_current) {
            EXPECT_EQ(slurp(current() / "who"), c.want_current);
        } else {
            EXPECT_FALSE(fs::exists(current()));
        }
        for (auto name : {"current.staging", "current.next", "current.old"}) {
            const bool want = std::find(c.want_left.begin(), c.want_left.end(), name) != c.want_left.end();
            EXPECT_EQ(fs::exists(root() / name), want) << name;
        }
    }
}

// Windows holds a process's working directory open, and the game keeps the launcher's: every start
// of the launcher is in the root, which no update renames.
TEST_F(Updater, EveryStartOfTheLauncherIsInTheInstallationRoot) {
    install("1.0.1");
    real_updater();
    const std::string want = fs::canonical(root()).string() + "\n";
    good_package();
    ASSERT_EQ(run_updater(), 0) << log();
    ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "ran.log"); })) << log();
    EXPECT_EQ(take_cwds(), want) << "after an apply";
    fs::remove(root() / "ran.log");
    EXPECT_EQ(start_installation(), "1.0.2");
    EXPECT_EQ(take_cwds(), want) << "from UpdateNix start";
    // A package that fails: the launcher is started again.
    good_package();
    record(package(), "1.0.3");
    {
        std::ofstream out(package(), std::ios::binary | std::ios::app);
        out << "x";
    }
    EXPECT_EQ(run_updater(), 1);
    ASSERT_TRUE(wait_until([&] { return fs::exists(root() / "ran.log"); })) << log();
    EXPECT_EQ(take_cwds(), want) << "after a failed apply";
}

TEST_F(Updater, StartRunsTheLauncherWithItsArguments) {
    install("1.0.1");
    real_updater();
    EXPECT_EQ(start_installation(), "1.0.1");
    // No sq.version: nothing to start, and the log says why.
    fs::remove(current() / "sq.version");
    EXPECT_EQ(wait_exit(spawn({(root() / "UpdateNix").string(), "start"})), 1);
    EXPECT_NE(log().find("start: Manifest file"), std::string::npos) << log();
}

TEST_F(Updater, FailuresBeforeTheInstallStartTheLauncherAgain) {
    struct Case {
        const char* what;
        int want_code;
        const char* want_log;
    };
    const Case cases[] = {
        {"lock held by another updater", 1, "failed: lock .update.lock: the lock is held"},
        {"lock cannot be opened", 1, "failed: lock .update.lock: Is a directory"},
        {"arguments without a package", 2, "failed: --package and --root are required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(root(), ec);
        install("1.0.1");
        good_package();
        std::optional<su::sys::FileLock> held;
        std::vector<std::string> argv{UPDATENIX_PATH, "apply", "--package", package().string(), "--waitPid",
                                      std::to_string(ended_pid()), "--root", root().string()};
        if (c.want_code == 2) argv.erase(argv.begin() + 2, argv.begin() + 4);
        if (std::string_view(c.what).starts_with("lock held")) {
            auto lock = su::sys::try_lock_file(root() / ".update.lock");
            ASSERT_TRUE(lock);
            held.emplace(std::move(lock).value());
        } else if (std::string_view(c.what).starts_with("lock cannot")) {
            fs::create_directories(root() / ".update.lock");
        }
        EXPECT_EQ(wait_exit(spawn(argv, {"DOVRA_UPDATENIX_LOCK_WAIT_MS=200"})), c.want_code);
        EXPECT_NE(log().find(c.want_log), std::string::npos) << log();
        EXPECT_TRUE(wait_until([&] { return slurp(root() / "ran.log") == "1.0.1\n"; })) << log();
        EXPECT_EQ(installed_version(), "1.0.1");
        EXPECT_TRUE(fs::exists(package())) << "a package that was not tried stays for the next start";
    }
}

TEST_F(Updater, WaitsForTheLauncherToEnd) {
    install("1.0.1");
    good_package();
    pid_t launcher = spawn({"/bin/sleep", "0.5"});
    pid_t updater = spawn({UPDATENIX_PATH, "apply", "--package", package().string(), "--waitPid",
                           std::to_string(launcher), "--root", root().string()});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(installed_version(), "1.0.1") << "nothing may change while the launcher runs";
    EXPECT_EQ(wait_exit(launcher), 0);
    EXPECT_EQ(wait_exit(updater), 0) << log();
    EXPECT_EQ(installed_version(), "1.0.2");
}

}  // namespace
}  // namespace dovra::selfupdate_test
