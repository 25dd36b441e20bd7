// The platform pieces behind game launch: starting a program directly, the running processes'
// names from a process table, and the first graphics adapter's vendor id from sysfs.

#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib_fixture.hpp"
#include "os/graphics.hpp"
#include "os/process.hpp"

namespace dovra::lib_test {
namespace {

namespace os = platform::os;
using testing::UnorderedElementsAre;

// Adds nothing to HomeTest, whose dir_ folder each test below uses as its scratch space.
class ProcessTest : public HomeTest {};

// ---------------------------------------------------------------------------------------------
// Process names from a process table

TEST_F(ProcessTest, NamesAreTheLastPieceOfArgvZero) {
    // Each folder named by a number stands for one process, and its cmdline file holds argv as
    // NUL-terminated pieces.
    const fs::path proc = dir_ / "proc";
    using namespace std::string_literals;
    // The s suffix makes std::string literals, which keep the embedded NULs that a plain char
    // array would end at.
    put_file(proc / "1" / "cmdline", "/usr/lib/systemd/systemd\0--user\0"s);
    // A program under a Windows compatibility layer keeps its Windows path in argv[0].
    put_file(proc / "22" / "cmdline", "C:\\Games\\Dovra\\Binaries\\Win64\\DovraClient-Win64-Shipping.exe\0-x\0"s);
    put_file(proc / "23" / "cmdline", "relative-name"s);             // no NUL at all
    put_file(proc / "24" / "cmdline", "mixed/dir\\and/last.exe\0"s);  // both separators
    put_file(proc / "25" / "cmdline", "/opt/\xff\xfegame\0"s);        // bytes that are not UTF-8
    put_file(proc / "30" / "cmdline", ""s);                           // kernel thread or zombie
    put_file(proc / "31" / "cmdline", "/ends/with/slash/\0"s);        // nothing after the last separator
    fs::create_directories(proc / "32");                              // ended between listing and read
    fs::create_directories(proc / "33" / "cmdline");                  // unreadable as a file
    put_file(proc / "self" / "cmdline", "not-a-process\0"s);          // not a process id
    put_file(proc / "4a" / "cmdline", "not-a-process-either\0"s);

    // Only five names come back. The empty cmdline, the one ending in a separator, the missing
    // cmdline, the directory cmdline and the folders not named by a number yield no name, and none
    // of them fails the whole listing.
    auto names = os::running_process_names_in(proc);
    ASSERT_TRUE(names.ok()) << names.error().to_string();
    // A name is the text after the last '/' or '\\' in argv[0], so the Windows path gives its file
    // name and the mixed one gives last.exe. The two bytes that are not UTF-8 each come back as
    // one U+FFFD replacement character.
    EXPECT_THAT(*names, UnorderedElementsAre("systemd", "DovraClient-Win64-Shipping.exe", "relative-name", "last.exe",
                                             "\xEF\xBF\xBD\xEF\xBF\xBDgame"));
}

TEST_F(ProcessTest, MissingProcessTableIsAnError) {
    // An absent table is an error that carries ENOENT, not an empty list.
    auto names = os::running_process_names_in(dir_ / "no-proc");
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().os_code(), ENOENT);
}

// program_invocation_name is glibc's copy of argv[0], and the live listing must hold its file
// name.
TEST(RealProcessTable, ListsThisTestsOwnName) {
    auto names = os::running_process_names();
    ASSERT_TRUE(names.ok()) << names.error().to_string();
    const std::string own = fs::path(program_invocation_name).filename().string();
    EXPECT_THAT(*names, testing::Contains(own));
}

// ---------------------------------------------------------------------------------------------
// Starting a program

// A program that records what it was started with, then exits with 7.
void write_recorder(const fs::path& script, const fs::path& out) {
    // out is placed inside single quotes in the script, so it must not contain one itself. Each
    // argument is printed in brackets so an empty or spaced one stays visible. Exiting with 7 lets
    // the caller tell the child's own code from a default 0.
    put_file(script,
             "#!/bin/sh\n"
             "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done;\n"
             "  printf 'cwd=%s\\n' \"$(pwd)\"; printf 'mark=%s\\n' \"$DOVRA_TEST_MARK\";\n"
             "  grep -E '^Sig(Blk|Ign):' /proc/self/status; } > '" + out.string() + "'\n"
             "exit 7\n");
    make_executable(script);
}

// The hexadecimal signal mask of a "SigBlk:" or "SigIgn:" line has bit (signal - 1) set.
bool mask_has(const std::string& record, std::string_view line, int sig) {
    // strtoull starts right after the colon, skips the whitespace there and reads hex digits up to
    // the newline.
    const auto at = record.find(std::string(line) + ":");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(record.c_str() + at + line.size() + 1, nullptr, 16);
    // Example: a mask of 0x1 has bit 0 set, so SIGHUP (signal 1) gives true and signal 2 gives
    // false. A record without the line also gives false, so callers first assert that the line is
    // present.
    return (mask >> (sig - 1)) & 1u;
}

TEST_F(ProcessTest, SpawnPassesArgumentsVerbatimAndInheritsDirectoryAndEnvironment) {
    const fs::path script = dir_ / "bin" / "recorder";
    const fs::path out = dir_ / "record.txt";
    write_recorder(script, out);
    fs::create_directories(dir_ / "work");
    const fs::path before = fs::current_path();
    // The child should inherit this folder and the variable set next. Both are put back right
    // after the spawn, before any assertion could return early and leave them changed.
    fs::current_path(dir_ / "work");
    ::setenv("DOVRA_TEST_MARK", "inherited", 1);

    auto cmd = os::process_command_new(script);
    // A space, shell metacharacters and an empty string reach the recorder unchanged only if each
    // is passed as its own argv entry and no shell reinterprets it.
    os::process_command_arg(cmd, "two words");
    os::process_command_arg(cmd, "$HOME;`id`|*");
    os::process_command_arg(cmd, "");
    auto child = os::process_spawn(cmd);
    fs::current_path(before);
    ::unsetenv("DOVRA_TEST_MARK");
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    EXPECT_GT(child->id(), 0);

    auto code = os::process_wait(*child);
    ASSERT_TRUE(code.ok()) << code.error().to_string();
    EXPECT_EQ(*code, 7);
    const std::string record = slurp(out);
    // argc=3 shows that the program path is not counted among the arguments and that the empty
    // argument is not dropped.
    EXPECT_THAT(record, testing::HasSubstr("argc=3\narg=[two words]\narg=[$HOME;`id`|*]\narg=[]\n"));
    EXPECT_THAT(record, testing::HasSubstr("cwd=" + (dir_ / "work").string() + "\n"));
    EXPECT_THAT(record, testing::HasSubstr("mark=inherited\n"));
}

// Whatever this process blocks or ignores, the child starts with a clean signal state.
TEST_F(ProcessTest, SpawnedChildStartsWithDefaultSignals) {
    const fs::path script = dir_ / "recorder";
    const fs::path out = dir_ / "record.txt";
    write_recorder(script, out);

    struct sigaction ignore {}, old_pipe {};
    ignore.sa_handler = SIG_IGN;
    // SIGPIPE is ignored for the whole process, but SIGUSR1 is blocked only in this thread, which
    // is the one that spawns. Both are undone right after the spawn.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
    auto child = os::process_spawn(os::process_command_new(script));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    ASSERT_TRUE(os::process_wait(*child).ok());

    const std::string record = slurp(out);
    // mask_has returns false for a missing line, so without this the checks below could pass
    // without looking at anything.
    ASSERT_THAT(record, testing::HasSubstr("SigBlk:"));
    EXPECT_FALSE(mask_has(record, "SigBlk", SIGUSR1)) << record;
    EXPECT_FALSE(mask_has(record, "SigIgn", SIGPIPE)) << record;
}

// A detached child (the updater, the launcher it starts again) must not hold this process's open
// files or die with its terminal; a plain child keeps both, as the game launch always had it.
TEST_F(ProcessTest, DetachedChildHasItsOwnSessionDirectoryAndNoInheritedFiles) {
    fs::create_directories(dir_ / "work");
    // With 'sh -c script out', out becomes $0, and exec sends all further output there. The
    // session id is the sixth field of /proc stat.
    const std::string script =
        "exec >\"$0\" 2>&1; ls /proc/$$/fd; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo \"cwd=$(pwd)\"; "
        "grep '^SigIgn:' /proc/$$/status";
    // Without O_CLOEXEC a plain child inherits this descriptor. Being at least 3 keeps it apart
    // from the standard streams in the listing.
    const int kept = ::open(dir_.c_str(), O_RDONLY);  // no O_CLOEXEC: inherited unless detached
    ASSERT_GE(kept, 3);
    struct sigaction ignore {}, old_hup {};
    ignore.sa_handler = SIG_IGN;
    // The detached child must come back to the default for SIGHUP. The plain child's SigIgn line
    // is not checked.
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);

    // A failed spawn returns empty text and -1, so the later expectations fail instead of reading
    // an error as a child.
    const auto run = [&](bool detached, const fs::path& out) {
        auto cmd = os::process_command_new("/bin/sh");
        for (const std::string& a : {std::string("-c"), script, out.string()}) os::process_command_arg(cmd, a);
        if (detached) {
            // Only the detached child gets its own folder; the plain one inherits this process's
            // current folder.
            os::process_command_current_dir(cmd, dir_ / "work");
            os::process_command_detach(cmd);
        }
        auto child = os::process_spawn(cmd);
        EXPECT_TRUE(child.ok()) << child.error().to_string();
        if (!child.ok()) return std::make_pair(std::string(), -1L);
        const long pid = child->id();
        auto code = os::process_wait(*child);
        EXPECT_TRUE(code.ok() && *code == 0);
        return std::make_pair(slurp(out), pid);
    };
    const auto [detached, detached_pid] = run(true, dir_ / "detached.txt");
    const std::string plain = run(false, dir_ / "plain.txt").first;
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::close(kept);

    // The number is wrapped in newlines so it is not matched inside a longer descriptor number.
    const std::string fd_line = "\n" + std::to_string(kept) + "\n";
    // The listing must be exactly 0, 1 and 2 followed by the sid line, so kept is absent. A
    // session id equal to the child's own pid makes it the leader of a new session.
    EXPECT_THAT(detached, testing::StartsWith("0\n1\n2\nsid=" + std::to_string(detached_pid) + "\n")) << detached;
    EXPECT_THAT(detached, testing::HasSubstr("cwd=" + (dir_ / "work").string() + "\n"));
    EXPECT_FALSE(mask_has(detached, "SigIgn", SIGHUP)) << detached;

    EXPECT_THAT(plain, testing::HasSubstr(fd_line)) << plain;
    // The plain child stays in this process's session and working folder.
    EXPECT_THAT(plain, testing::HasSubstr("sid=" + std::to_string(::getsid(0)) + "\n"));
    EXPECT_THAT(plain, testing::HasSubstr("cwd=" + fs::current_path().string() + "\n"));
}

// Each failure keeps the system errno as os_code, and its text ends with ' (os error N)'. A folder
// is refused with EACCES, like a file without execute permission.
TEST_F(ProcessTest, SpawnFailuresCarryTheSystemError) {
    put_file(dir_ / "not-executable", "#!/bin/sh\nexit 0\n");
    struct Case {
        fs::path program;
        int code;
    } cases[] = {
        {dir_ / "missing", ENOENT},
        {dir_ / "not-executable", EACCES},
        {dir_, EACCES},  // a folder
    };
    for (const auto& c : cases) {
        auto child = os::process_spawn(os::process_command_new(c.program));
        ASSERT_FALSE(child.ok()) << c.program;
        EXPECT_EQ(child.error().os_code(), c.code) << c.program;
        EXPECT_THAT(child.error().to_string(), testing::EndsWith(" (os error " + std::to_string(c.code) + ")"));
    }
}

// ---------------------------------------------------------------------------------------------
// First graphics adapter

struct Card {
    std::string name;                   // entry under class/drm
    std::optional<std::string> vendor;  // content of device/vendor; none: no such file
};

struct VendorCase {
    const char* name;
    std::vector<Card> cards;
    std::optional<std::uint32_t> expected;
};

class AdapterVendor : public HomeTest, public testing::WithParamInterface<VendorCase> {};

// Every card gets a device folder, but a vendor file only when the case gives one.
TEST_P(AdapterVendor, LowestNumberedCardWithAVendorDecides) {
    const fs::path sys = dir_ / "sys";
    fs::create_directories(sys / "class" / "drm");
    for (const auto& card : GetParam().cards) {
        const fs::path at = sys / "class" / "drm" / card.name;
        fs::create_directories(at / "device");
        if (card.vendor) put_file(at / "device" / "vendor", *card.vendor);
    }
    EXPECT_EQ(os::first_graphics_adapter_vendor_id_in(sys), GetParam().expected);
}

// Card order is numeric, so card2 beats card10, and the lowest card decides even when a later one
// is Intel. Connector entries and render nodes are ignored. A trailing newline and upper-case hex
// are accepted, but the value must carry 0x and fit in 32 bits, or the result is none.
INSTANTIATE_TEST_SUITE_P(
    Sysfs, AdapterVendor,
    testing::Values(
        VendorCase{"Intel", {{"card0", "0x8086\n"}}, 0x8086},
        VendorCase{"IntelListedSecond", {{"card0", "0x10de\n"}, {"card1", "0x8086\n"}}, 0x10DE},
        VendorCase{"NumericOrderNotText", {{"card10", "0x8086\n"}, {"card2", "0x1002\n"}}, 0x1002},
        VendorCase{"ConnectorsAndRenderNodesAreNoCards",
                   {{"card0-HDMI-A-1", "0x8086\n"}, {"renderD128", "0x8086\n"}, {"card1", "0x1414\n"}}, 0x1414},
        VendorCase{"CardWithoutPciDeviceSkipped", {{"card0", std::nullopt}, {"card1", "0x10DE\n"}}, 0x10DE},
        VendorCase{"NoCard", {}, std::nullopt},
        VendorCase{"OnlyCardsWithoutVendor", {{"card0", std::nullopt}}, std::nullopt},
        VendorCase{"Garbage", {{"card0", "intel\n"}}, std::nullopt},
        VendorCase{"NoHexPrefix", {{"card0", "8086\n"}}, std::nullopt},
        VendorCase{"TooLarge", {{"card0", "0x123456789\n"}}, std::nullopt},
        VendorCase{"Empty", {{"card0", ""}}, std::nullopt}),
    [](const testing::TestParamInfo<VendorCase>& p) { return std::string(p.param.name); });

// A missing drm folder gives none. So does a vendor entry that is a folder: a read failure yields
// no answer rather than an error.
TEST_F(ProcessTest, AdapterVendorWithoutDrmFolderOrUnreadable) {
    EXPECT_EQ(os::first_graphics_adapter_vendor_id_in(dir_ / "no-sys"), std::nullopt);
    // A vendor entry that cannot be read as a file.
    fs::create_directories(dir_ / "sys" / "class" / "drm" / "card0" / "device" / "vendor");
    EXPECT_EQ(os::first_graphics_adapter_vendor_id_in(dir_ / "sys"), std::nullopt);
}

}  // namespace
}  // namespace dovra::lib_test
