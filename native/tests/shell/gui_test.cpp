// The real window under a real X server: each test starts its own Xvfb and its own copies of
// shell_demo with private HOME and XDG folders, and stops them by their process ids.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One running copy of the demo. `out` and `in` are the test's ends of its stdout and stdin pipes.
// `seen` holds output read but not yet consumed by line().
struct Child {
    pid_t pid = -1;
    int out = -1;  // its stdout
    int in = -1;   // its stdin
    std::string seen;
};

// Starts argv[0] with posix_spawnp, which looks the name up on the test process's own PATH, not
// the PATH in `env`. The child gets `env` as its whole environment. A descriptor of -1 leaves that
// standard stream as inherited, and passing the same pipe for out and err merges stderr into
// stdout.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
            const std::string& cwd = {}, int err_fd = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    // posix_spawn_file_actions_addchdir_np is a glibc extension. The child starts in `cwd`, which
    // is what the demo reports as its working folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> a, e;
    // The spawn API takes char* arrays. The strings stay alive in argv and env until the call
    // returns.
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    // Returns -1 if the spawn failed. Callers test for a pid above 0.
    return rc == 0 ? pid : -1;
}

// Polls every 10 ms without blocking. A normal exit gives its status, and a signal gives 128 plus
// its number, so SIGKILL gives 137. It returns nullopt if the child is still running at the limit,
// and in that case the child has not been reaped.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// Each test gets its own Xvfb, its own temporary root with home, run, data, bin and cwd folders,
// and an X connection for inspecting windows. TearDown kills every child and removes the root.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dovra-shell-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root_ = tmpl;
        for (auto d : {"home", "run", "data", "bin", "cwd"}) fs::create_directories(root_ / d);
        // The run folder serves as XDG_RUNTIME_DIR. The launcher only puts its lock in a private
        // folder, as the last guard test shows, so it is made 0700.
        chmod((root_ / "run").c_str(), 0700);
        // Xvfb's output goes to /dev/null. O_CLOEXEC keeps this descriptor out of children except
        // where spawn duplicates it onto a standard stream.
        devnull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        int p[2];
        // With -displayfd, Xvfb picks a free display and writes its number and a newline to the
        // given descriptor. p[1] is not close-on-exec, so Xvfb inherits it under the same number.
        ASSERT_EQ(pipe(p), 0);
        xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                       "-noreset"},
                      {"PATH=/usr/bin:/bin"}, -1, devnull_);
        // The test closes its copy of the write end, so the read below sees end of file if Xvfb
        // exits without writing.
        close(p[1]);
        ASSERT_GT(xvfb_, 0);
        // Reads one byte at a time until a newline, end of file, or 10 seconds without data. For
        // example, "1\n" gives display ":1".
        std::string num;
        char ch;
        pollfd pfd{p[0], POLLIN, 0};
        while (poll(&pfd, 1, 10000) > 0 && read(p[0], &ch, 1) == 1 && ch != '\n') num += ch;
        close(p[0]);
        ASSERT_FALSE(num.empty()) << "Xvfb did not start";
        display_ = ":" + num;
        dpy_ = XOpenDisplay(display_.c_str());
        ASSERT_TRUE(dpy_);
    }

    // Every child still holding a pid is killed and reaped. Tests set pid to -1 for children they
    // already reaped, so those are not waited on twice. Xvfb gets SIGTERM and 3 seconds to exit
    // before SIGKILL.
    void TearDown() override {
        for (auto& c : children_) {
            if (c.pid > 0) {
                kill(c.pid, SIGKILL);
                waitpid(c.pid, nullptr, 0);
            }
            if (c.out >= 0) close(c.out);
            if (c.in >= 0) close(c.in);
        }
        if (dpy_) XCloseDisplay(dpy_);
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            if (!wait_exit(xvfb_, 3000ms)) {
                kill(xvfb_, SIGKILL);
                waitpid(xvfb_, nullptr, 0);
            }
        }
        if (devnull_ >= 0) close(devnull_);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // The children's environment; an entry of `extra` replaces the one of its name, and "-NAME"
    // removes it.
    std::vector<std::string> env(const std::vector<std::string>& extra) const {
        // Built from nothing: no variable of the test's own environment reaches a child unless it
        // is listed here. The root's bin folder comes first on PATH, so the stub xdg-open is found
        // before the system's.
        std::vector<std::string> e = {
            "DISPLAY=" + display_,
            "HOME=" + (root_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(),
            "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
            "PATH=" + (root_ / "bin").string() + ":/usr/bin:/bin",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "NO_AT_BRIDGE=1",
            "ASAN_OPTIONS=detect_leaks=0",
        };
        // Examples: "DISPLAY=:9" drops the DISPLAY entry above and adds the new one,
        // "-XDG_RUNTIME_DIR" only drops that entry, and a new name is simply added.
        for (const auto& x : extra) {
            const bool remove = x.starts_with("-");
            const std::string name = remove ? x.substr(1) : x.substr(0, x.find('='));
            std::erase_if(e, [&](const std::string& v) { return v.starts_with(name + "="); });
            if (!remove) e.push_back(x);
        }
        return e;
    }

    // Starts shell_demo; `script` (page JavaScript with `bridge` in scope) runs once the page is up.
    // With `with_stderr` its stderr joins its stdout.
    Child& start_demo(const std::string& script = {}, std::vector<std::string> extra = {},
                      std::vector<std::string> args = {}, bool with_stderr = false) {
        // Each script is written to a file named after the child's index and passed to the demo as
        // DEMO_SCRIPT.
        if (!script.empty()) {
            auto path = root_ / ("script" + std::to_string(children_.size()) + ".js");
            std::ofstream(path) << script;
            extra.push_back("DEMO_SCRIPT=" + path.string());
        }
        // Both pipes are close-on-exec. The child gets only the duplicates on its descriptors 0
        // and 1, because dup2 clears that flag on the copy.
        int o[2], i[2];
        EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(i, O_CLOEXEC), 0);
        std::vector<std::string> argv = {SHELL_DEMO};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c;
        // Every copy starts in root/cwd. The later-start lines therefore begin with that path.
        c.pid = spawn(argv, env(extra), i[0], o[1], (root_ / "cwd").string(), with_stderr ? o[1] : -1);
        // The test closes its copies of the child's ends, so a read on `out` reaches end of file
        // once the child exits and line() stops waiting.
        close(o[1]);
        close(i[0]);
        c.out = o[0];
        c.in = i[1];
        // The reference returned points into the deque and stays valid while later copies are
        // added.
        children_.push_back(c);
        return children_.back();
    }

    // The first line of the child's output that starts with `prefix`, waiting at most `limit`.
    static std::optional<std::string> line(Child& c, const std::string& prefix, std::chrono::milliseconds limit = 45s) {
        // Scans only complete lines from the start of `seen`. On a match, that line and every line
        // before it are removed, so earlier lines cannot be matched by a later call. A partial
        // last line is kept for the next read. It returns nullopt on timeout, end of file, or a
        // read error.
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            std::size_t pos = 0;
            while (true) {
                auto nl = c.seen.find('\n', pos);
                if (nl == std::string::npos) break;
                std::string l = c.seen.substr(pos, nl - pos);
                // rfind with position 0 only matches at the start, so this is a prefix test.
                if (l.rfind(prefix, 0) == 0) {
                    c.seen.erase(0, nl + 1);
                    return l;
                }
                pos = nl + 1;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{c.out, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = read(c.out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            c.seen.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Top-level windows titled "Dovra", found through the root's tree.
    std::vector<Window> dovra_windows() {
        // Walks the whole window tree from the root, not only the root's direct children,
        // collecting every window whose WM_NAME is exactly "Dovra".
        std::vector<Window> found;
        std::vector<Window> todo{DefaultRootWindow(dpy_)};
        while (!todo.empty()) {
            Window w = todo.back();
            todo.pop_back();
            char* name = nullptr;
            if (XFetchName(dpy_, w, &name) && name) {
                if (std::strcmp(name, "Dovra") == 0) found.push_back(w);
                XFree(name);
            }
            Window r, parent, *kids = nullptr;
            unsigned n = 0;
            if (XQueryTree(dpy_, w, &r, &parent, &kids, &n)) {
                for (unsigned k = 0; k < n; ++k) todo.push_back(kids[k]);
                if (kids) XFree(kids);
            }
        }
        return found;
    }

    // A stand-in for the system's URL handler on the children's PATH; it notes "argc|argv[1]" a line.
    fs::path stub_xdg_open() {
        // The script appends one line per call: the argument count, a bar, and the first argument.
        // A count of 1 shows that the URL arrived as one single argument.
        auto calls = root_ / "calls.txt";
        {
            std::ofstream f(root_ / "bin/xdg-open");
            f << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << calls.string() << "'\n";
        }
        chmod((root_ / "bin/xdg-open").c_str(), 0755);
        return calls;
    }

    // The stand-in's lines, sorted (handlers run side by side), once it has noted `want` of them;
    // a while longer, so that a late extra call shows too.
    static std::vector<std::string> handler_calls(const fs::path& calls, std::size_t want) {
        // Rereads the file up to 1000 times, 10 ms apart, about 10 seconds in all, until `want`
        // lines are present. It then waits 200 ms and reads once more, so an extra call made late
        // is counted too.
        std::string got;
        auto read_all = [&] {
            std::ifstream in(calls);
            got.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        for (int i = 0; i < 1000; ++i) {
            read_all();
            if (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) >= want) break;
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        read_all();
        std::vector<std::string> lines;
        for (std::size_t pos = 0, nl; (nl = got.find('\n', pos)) != std::string::npos; pos = nl + 1)
            lines.push_back(got.substr(pos, nl - pos));
        // Sorted because handlers run side by side. Callers sort what they expect the same way.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // IsViewable requires the window and all its ancestors to be mapped.
    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }

    fs::path root_;
    std::string display_;
    pid_t xvfb_ = -1;
    int devnull_ = -1;
    Display* dpy_ = nullptr;
    std::deque<Child> children_;  // references to its elements stay valid as it grows
};

// Drops the 7 characters of "REPORT ", leaving the JSON the page sent to demo_report.
std::string report_of(const std::string& line) { return line.substr(std::strlen("REPORT ")); }

// The window stays unmapped until the show requested through stdin. Exactly one Dovra window
// becomes viewable, at 480 by 280, centred, undecorated, with a fixed size, and showing the page's
// dark background.
TEST_F(GuiTest, WindowAppearsOnceOnlyAfterShowFramelessCentredAndDark) {
    Child& demo = start_demo({}, {"DEMO_SHOW_ON_STDIN=1"});
    // The demo prints SETUP when its setup hook runs. With DEMO_SHOW_ON_STDIN it waits for a line
    // on stdin before showing the window.
    ASSERT_TRUE(line(demo, "SETUP"));
    std::this_thread::sleep_for(300ms);  // let the page load while the window is still hidden
    for (Window w : dovra_windows()) EXPECT_FALSE(viewable(w)) << "visible before show";
    ASSERT_EQ(write(demo.in, "\n", 1), 1);
    auto shown = line(demo, "SHOWN");
    ASSERT_TRUE(shown);
    // Skips "SHOWN " (6 characters). The rest is the X window id in decimal.
    Window win = static_cast<Window>(std::stoull(shown->substr(6)));
    ASSERT_NE(win, 0u);
    // Waits up to 200 × 10 ms for the map to take effect.
    for (int i = 0; i < 200 && !viewable(win); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(viewable(win));
    int visible = 0;
    for (Window w : dovra_windows()) visible += viewable(w) ? 1 : 0;
    EXPECT_EQ(visible, 1);

    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(dpy_, win, &a));
    EXPECT_EQ(a.width, 480);
    EXPECT_EQ(a.height, 280);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, win, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    // Centred on the 1024 by 768 screen: (1024 − 480) / 2 = 272 and (768 − 280) / 2 = 244.
    EXPECT_EQ(x, (1024 - 480) / 2);
    EXPECT_EQ(y, (768 - 280) / 2);

    // No frame: the toolkit asks the window manager for no decorations.
    Atom motif = XInternAtom(dpy_, "_MOTIF_WM_HINTS", True);
    // With True for only-if-exists, XInternAtom returns None when no client has created the atom,
    // so None would mean no decoration hints were ever set.
    ASSERT_NE(motif, static_cast<Atom>(None));
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Reads up to 5 longs of the hints. Element 0 is the flags word and element 2 is the
    // decorations.
    ASSERT_EQ(XGetWindowProperty(dpy_, win, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data),
              Success);
    ASSERT_TRUE(data);
    ASSERT_GE(count, 3u);
    auto* hints = reinterpret_cast<unsigned long*>(data);
    EXPECT_TRUE(hints[0] & 2u);  // decorations field set
    EXPECT_EQ(hints[2], 0u);     // and empty
    XFree(data);
    // Not resizable: minimum and maximum size are the window's size.
    XSizeHints sh{};
    long supplied = 0;
    // Equal minimum and maximum sizes are how the toolkit tells the window manager the window
    // cannot be resized.
    ASSERT_TRUE(XGetWMNormalHints(dpy_, win, &sh, &supplied));
    EXPECT_TRUE((sh.flags & PMinSize) && (sh.flags & PMaxSize));
    EXPECT_EQ(sh.min_width, 480);
    EXPECT_EQ(sh.max_width, 480);
    EXPECT_EQ(sh.max_height, 280);

    // Dark from the first frame on: sample the screen over the window until the page has drawn.
    std::this_thread::sleep_for(500ms);
    // Grabs the screen area at the window's translated position. On the 24-bit screen, a pixel
    // holds red, green and blue in bits 16–23, 8–15 and 0–7.
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 480, 280, AllPlanes, ZPixmap);
    ASSERT_TRUE(img);
    int bright = 0, background = 0, total = 0;
    // Samples every second pixel in both directions: 240 × 140 = 33600 samples.
    for (int py = 0; py < 280; py += 2) {
        for (int px = 0; px < 480; px += 2) {
            unsigned long p = XGetPixel(img, px, py);
            unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            ++total;
            if (r > 200 && g > 200 && b > 200) ++bright;
            if (r == 10 && g == 13 && b == 20) ++background;
        }
    }
    XDestroyImage(img);
    // Fewer than 1 sample in 20 may be near-white, and more than half must match the page's
    // background colour exactly.
    EXPECT_LT(bright * 20, total) << "too much white";
    EXPECT_GT(background * 2, total) << "background is not the page's dark colour";
}

TEST_F(GuiTest, BridgeAnswersRejectsAndDeliversWorkerEventsInOrder) {
    // The script runs in the page with `bridge` in scope. It collects every result into `r`, and
    // any thrown error is reported as { error } so the test fails with a reason instead of timing
    // out.
    Child& demo = start_demo(R"JS(
(async () => {
  const r = {};
  r.version = await bridge.app.getVersion();
  r.info = await bridge.core.invoke('local_info');
  r.state = [await bridge.core.invoke('demo_state'), await bridge.core.invoke('demo_state')];
  try { await bridge.core.invoke('demo_fail'); } catch (e) { r.fail = e; }
  try { await bridge.core.invoke('Local_info'); } catch (e) { r.unknown = e; }
  try { await bridge.core.invoke('demo_missing_state'); } catch (e) { r.missing = e; }
  r.dropped = await bridge.core.invoke('demo_drop').then(() => 'resolved', (e) => e);
  const got = [], other = [];
  const unlisten = await bridge.event.listen('demo:tick', (ev) => got.push(ev.payload.n));
  await bridge.event.listen('demo:tick', (ev) => other.push(ev.payload.n));
  r.emitted = await bridge.core.invoke('demo_emit', { count: 200 });
  for (let i = 0; i < 100 && (got.length < 200 || other.length < 200); ++i) await new Promise((s) => setTimeout(s, 20));
  r.got = got.length; r.inOrder = got.every((v, i) => v === i) && other.every((v, i) => v === i);
  await unlisten();
  await bridge.core.invoke('demo_emit', { count: 3 });
  await new Promise((s) => setTimeout(s, 200));
  r.afterUnlisten = got.length; r.otherAfter = other.length;
  await bridge.core.invoke('demo_report', r);
})().catch((e) => bridge.core.invoke('demo_report', { error: String(e) }));
)JS");
    auto rep = line(demo, "REPORT");
    ASSERT_TRUE(rep);
    std::string r = report_of(*rep);
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"version\":\"1.0.1\""), std::string::npos) << r;
    // The demo's own local_info handler also answers a "version" member, unlike the core test's
    // handler.
    EXPECT_NE(r.find("\"info\":{\"installed\":false,\"version\":\"\"}"), std::string::npos) << r;
    EXPECT_NE(r.find("\"state\":[1,2]"), std::string::npos) << r;
    EXPECT_NE(r.find("\"fail\":\"BOOM: it failed\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"unknown\":\"command Local_info not found\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"missing\":\"state not managed for argument `nothing` of command `demo_missing_state`\""),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("\"dropped\":\"command demo_drop ended without an answer\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"emitted\":200"), std::string::npos) << r;
    EXPECT_NE(r.find("\"got\":200"), std::string::npos) << r;
    EXPECT_NE(r.find("\"inOrder\":true"), std::string::npos) << r;
    // After unlisten, the three extra events reach only the second listener: `got` stays at 200
    // and `other` rises to 203.
    EXPECT_NE(r.find("\"afterUnlisten\":200"), std::string::npos) << r;
    EXPECT_NE(r.find("\"otherAfter\":203"), std::string::npos) << r;
}

TEST_F(GuiTest, DocumentsCarryThePolicyAssetsServeByExactPath) {
    Child& demo = start_demo(R"JS(
(async () => {
  const r = {};
  const doc = await fetch('/index.html');
  r.csp = doc.headers.get('content-security-policy'); r.docType = doc.headers.get('content-type');
  const css = await fetch('/styles.css');
  r.cssType = css.headers.get('content-type'); r.cssCsp = css.headers.get('content-security-policy');
  r.cssLen = (await css.text()).length;
  r.jsType = (await fetch('/main.js')).headers.get('content-type');
  r.missing = [(await fetch('/nope.js')).status, (await fetch('/Index.html')).status, (await fetch('/')).status];
  r.secure = window.isSecureContext; r.origin = location.origin;
  // Hash sources switch 'unsafe-inline' off for scripts: an inline handler never runs.
  const b = document.createElement('button');
  b.setAttribute('onclick', 'window.__inlineRan = true');
  document.body.appendChild(b); b.click();
  const s = document.createElement('script'); s.textContent = 'window.__inlineScript = true';
  document.body.appendChild(s);
  r.inlineRan = window.__inlineRan === true || window.__inlineScript === true;
  await bridge.core.invoke('demo_report', r);
})().catch((e) => bridge.core.invoke('demo_report', { error: String(e) }));
)JS");
    auto rep = line(demo, "REPORT");
    ASSERT_TRUE(rep);
    std::string r = report_of(*rep);
    EXPECT_EQ(r.find("\"error\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"csp\":\"default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'sha256-"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("style-src 'self' 'unsafe-inline'; img-src 'self' data:\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"docType\":\"text/html\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"cssType\":\"text/css\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"cssCsp\":null"), std::string::npos) << r;
    EXPECT_NE(r.find("\"jsType\":\"text/javascript\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"missing\":[404,404,404]"), std::string::npos) << r;
    EXPECT_NE(r.find("\"secure\":true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"origin\":\"dovra://app\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"inlineRan\":false"), std::string::npos) << r;
    // The page's styles.css is read from DOVRA_PAGE_DIR and its size compared with the length the
    // page fetched, so the asset was served whole.
    std::ifstream css(std::string(DOVRA_PAGE_DIR) + "/styles.css", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(css)), std::istreambuf_iterator<char>());
    EXPECT_NE(r.find("\"cssLen\":" + std::to_string(text.size())), std::string::npos) << r;
}

TEST_F(GuiTest, RefusedOperationsRejectAndChangeNothing) {
    // The hide, set_size and open_path calls are refused. Afterwards the window is still visible
    // at 480 by 280, so they changed nothing, while an allowed progress update still works.
    Child& demo = start_demo(R"JS(
(async () => {
  const r = {};
  const w = bridge.window.getCurrentWindow();
  try { await w.hide(); r.hide = 'ran'; } catch (e) { r.hide = e; }
  try { await w.setSize({ width: 200, height: 100 }); r.size = 'ran'; } catch (e) { r.size = e; }
  try { await bridge.opener.openPath('/etc'); r.path = 'ran'; } catch (e) { r.path = e; }
  await new Promise((s) => setTimeout(s, 200));
  r.visible = await w.isVisible(); r.inner = await w.innerSize();
  try { await w.setProgressBar({ status: 'normal', progress: 40 }); r.progress = 'ok'; } catch (e) { r.progress = e; }
  try { await w.setProgressBar({ status: 'bogus' }); } catch (e) { r.badStatus = e; }
  await bridge.core.invoke('demo_report', r);
})().catch((e) => bridge.core.invoke('demo_report', { error: String(e) }));
)JS");
    auto rep = line(demo, "REPORT");
    ASSERT_TRUE(rep);
    std::string r = report_of(*rep);
    EXPECT_NE(r.find("\"hide\":\"plugin:window|hide not allowed on window \\\"main\\\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"size\":\"plugin:window|set_size not allowed"), std::string::npos) << r;
    EXPECT_NE(r.find("\"path\":\"plugin:opener|open_path not allowed"), std::string::npos) << r;
    EXPECT_NE(r.find("\"visible\":true"), std::string::npos) << r;
    EXPECT_NE(r.find("\"inner\":{\"width\":480,\"height\":280}"), std::string::npos) << r;
    EXPECT_NE(r.find("\"progress\":\"ok\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"badStatus\":\"unknown progress status: bogus\""), std::string::npos) << r;
}

TEST_F(GuiTest, OpenerStartsXdgOpenDirectlyForListedUrlsOnly) {
    auto calls = stub_xdg_open();
    // Three URLs close to the listed one are refused: the site root, the listed URL with a query,
    // and the listed URL with shell text after it. The listed community URL and the installer URL
    // are opened.
    Child& demo = start_demo(std::string(R"JS(
(async () => {
  const r = {};
  const site = ')JS") + PAGE_URLS_COMMUNITY + R"JS(';
  for (const [k, u] of [['root', site.replace('/discord', '/')], ['lookalike', site + '?x=1'], ['shell', site + ' ; touch /tmp/x']]) {
    try { await bridge.opener.openUrl(u); r[k] = 'opened'; } catch (e) { r[k] = e; }
  }
  r.listed = await bridge.opener.openUrl(site).then(() => 'opened', (e) => e);
  r.installer = await bridge.opener.openUrl(')JS" + PAGE_URLS_LINUX + R"JS(').then(() => 'opened', (e) => e);
  await bridge.core.invoke('demo_report', r);
})().catch((e) => bridge.core.invoke('demo_report', { error: String(e) }));
)JS");
    auto rep = line(demo, "REPORT");
    ASSERT_TRUE(rep);
    std::string r = report_of(*rep);
    EXPECT_NE(r.find("\"root\":\"url not allowed to be opened: "), std::string::npos) << r;
    EXPECT_NE(r.find("\"lookalike\":\"url not allowed"), std::string::npos) << r;
    EXPECT_NE(r.find("\"shell\":\"url not allowed"), std::string::npos) << r;
    EXPECT_NE(r.find("\"listed\":\"opened\""), std::string::npos) << r;
    EXPECT_NE(r.find("\"installer\":\"opened\""), std::string::npos) << r;
    // Each opened URL must reach the stub as exactly one argument, and nothing else may reach it.
    std::vector<std::string> want = {std::string("1|") + PAGE_URLS_COMMUNITY, std::string("1|") + PAGE_URLS_LINUX};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(handler_calls(calls, 2), want);
}

TEST_F(GuiTest, NamesUrlsAndEventNamesAreTakenWholeNeverCutAtANul) {
    auto calls = stub_xdg_open();
    // One line of text per call, in order: the shell does not keep the key order of the page's
    // objects, so the report is a list.
    Child& demo = start_demo(std::string(R"JS(
(async () => {
  const site = ')JS") + PAGE_URLS_COMMUNITY + R"JS(';
  const LONE = String.fromCharCode(0xD800);
  const rows = [];
  const settle = (p) => p.then((v) => 'ok ' + JSON.stringify(v === undefined ? null : v), (e) => 'rejected ' + e);
  for (const n of ['local_info\0', 'local\0_info', 'local_info\0x', '\0local_info', 'local_info' + LONE,
                   LONE + 'local_info', 'plugin:app|version\0', 'plugin:app|version' + LONE, 'local_info'])
    rows.push(await settle(bridge.core.invoke(n)));
  for (const u of [site + '\0', site + '\0 --evil', site + LONE, site])
    rows.push(await settle(bridge.opener.openUrl(u)));
  // A listener hears its own name only: one with a NUL is a name of its own.
  const heard = [];
  await bridge.event.listen('demo:nul', (ev) => heard.push('plain ' + ev.payload));
  await bridge.event.listen('demo:nul\0', (ev) => heard.push('nul ' + ev.payload));
  rows.push(await settle(bridge.event.listen('demo:nul' + LONE, () => heard.push('lone'))));
  await bridge.event.emit('demo:nul', 1);
  await bridge.event.emit('demo:nul\0', 2);
  rows.push(await settle(bridge.event.emit('demo:nul' + LONE, 3)));
  await new Promise((s) => setTimeout(s, 200));
  rows.push('heard ' + heard.join(', '));
  const w = bridge.window.getCurrentWindow();
  rows.push(await settle(w.setProgressBar({ status: 'normal\0' })), await settle(w.setProgressBar({ status: 'normal' })));
  await bridge.core.invoke('demo_report', { rows });
})().catch((e) => bridge.core.invoke('demo_report', { error: String(e) }));
)JS");
    auto rep = line(demo, "REPORT");
    ASSERT_TRUE(rep);
    const std::string site = PAGE_URLS_COMMUNITY;
    const std::string not_unicode = "\"rejected `name` of the call is not valid Unicode text\"";
    const std::string not_allowed = " not allowed on window \\\"main\\\": no permission grants it\"";
    const std::string unlisted = "\"rejected url not allowed to be opened: " + site;
    const std::string bad_event = "\"rejected `event` of the call is not valid Unicode text\"";
    const std::vector<std::string> want = {
        "\"rejected command local_info\\u0000 not found\"",
        "\"rejected command local\\u0000_info not found\"",
        "\"rejected command local_info\\u0000x not found\"",
        "\"rejected command \\u0000local_info not found\"",
        not_unicode,
        not_unicode,
        "\"rejected plugin:app|version\\u0000" + not_allowed,
        not_unicode,
        "\"ok {\\\"installed\\\":false,\\\"version\\\":\\\"\\\"}\"",
        unlisted + "\\u0000\"",
        unlisted + "\\u0000 --evil\"",
        "\"rejected `url` of the call is not valid Unicode text\"",
        "\"ok null\"",
        bad_event,
        bad_event,
        "\"heard plain 1, nul 2\"",
        "\"rejected unknown progress status: normal\\u0000\"",
        "\"ok null\"",
    };
    std::string joined;
    for (const auto& w : want) joined += (joined.empty() ? "" : ",") + w;
    EXPECT_EQ(report_of(*rep), "{\"rows\":[" + joined + "]}");
    // Of the four URLs, only the plain listed one reached the URL handler.
    EXPECT_EQ(handler_calls(calls, 1), std::vector<std::string>{"1|" + site});
}

// A second start hands its folder and arguments to the first copy and exits with 0 without
// reaching setup. After the first copy is killed, its socket file remains, yet a third copy starts
// and takes over, and a fourth hands over to the third.
TEST_F(GuiTest, SecondStartHandsOverAndExitsAndAKilledFirstNeverBlocks) {
    Child& first = start_demo();
    ASSERT_TRUE(line(first, "SHOWN"));
    Child& second = start_demo({}, {}, {"alpha", "b c"});
    auto code = wait_exit(second.pid, 30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // Already reaped by wait_exit, so TearDown must not kill or wait on this pid.
    second.pid = -1;
    // The second copy must never have printed SETUP. 100 ms is enough, because it has already
    // exited.
    EXPECT_FALSE(line(second, "SETUP", 100ms));
    auto got = line(first, "SECOND");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "SECOND " + (root_ / "cwd").string() + "|alpha|b c");

    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;
    // The killed copy's socket is still on disk. The third copy's start below shows that this file
    // does not block a new start.
    EXPECT_TRUE(fs::exists(root_ / "run/com.dovra.launcher.sock"));
    Child& third = start_demo();
    EXPECT_TRUE(line(third, "SHOWN"));
    Child& fourth = start_demo();
    auto c4 = wait_exit(fourth.pid, 30s);
    ASSERT_TRUE(c4);
    EXPECT_EQ(*c4, 0);
    fourth.pid = -1;
    EXPECT_TRUE(line(third, "SECOND"));
}

// Without XDG_RUNTIME_DIR and with the temporary folder's private folder unusable, the guard lives
// in the user's cache; with no usable folder at all the launcher still starts, unguarded, and says
// why on stderr.
TEST_F(GuiTest, WithoutARuntimeFolderTheGuardMovesToTheCacheOrIsLeftOut) {
    // Handing a folder to another uid needs root, so the "owned by another user" case runs only as
    // root.
    const bool root_user = geteuid() == 0;
    const std::string uid = std::to_string(getuid());
    // The folder under TMPDIR named after the uid, which this test spoils so the guard has to move
    // to the cache.
    const fs::path tmp_dir = root_ / "tmp" / ("dovra-" + uid);
    const fs::path cache_dir = root_ / "home/.cache/dovra-instance";
    // Removes XDG_RUNTIME_DIR from the children's environment and points TMPDIR into the test
    // root.
    const std::vector<std::string> no_runtime = {"-XDG_RUNTIME_DIR", "TMPDIR=" + (root_ / "tmp").string()};
    // Someone else's folder (made by root, handed to another uid) or one open to others.
    auto spoil = [&](const fs::path& dir, bool other_user) {
        fs::create_directories(dir);
        if (other_user) {
            ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        } else {
            ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        }
    };
    auto end_child = [](Child& c) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
    };
    struct Case {
        const char* what;
        bool other_user;
    };
    for (const Case& c : {Case{"owned by another user", true}, Case{"open to others", false}}) {
        SCOPED_TRACE(c.what);
        if (c.other_user && !root_user) continue;  // only root can hand a folder to another uid
        std::error_code ec;
        // Each case starts from a fresh temporary folder and cache folder, so the first case's
        // socket does not carry into the second.
        fs::remove_all(root_ / "tmp", ec);
        fs::remove_all(cache_dir, ec);
        spoil(tmp_dir, c.other_user);
        Child& first = start_demo({}, no_runtime);
        ASSERT_TRUE(line(first, "SHOWN"));
        // With the temporary folder spoiled, the socket is made in the cache folder and not in the
        // spoiled one.
        EXPECT_TRUE(fs::exists(cache_dir / "com.dovra.launcher.sock"));
        EXPECT_FALSE(fs::exists(tmp_dir / "com.dovra.launcher.sock"));
        Child& second = start_demo({}, no_runtime, {"again"});
        auto code = wait_exit(second.pid, 30s);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        second.pid = -1;
        auto got = line(first, "SECOND");
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "SECOND " + (root_ / "cwd").string() + "|again");
        // The first copy is ended before the next case, so that case's copies find no running
        // copy.
        end_child(first);
    }

    // No folder will do: both copies run.
    std::error_code ec;
    fs::remove_all(root_ / "tmp", ec);
    fs::remove_all(cache_dir, ec);
    spoil(tmp_dir, false);
    // The cache folder is spoiled as well: handed to another user when running as root, or opened
    // to everyone otherwise.
    spoil(cache_dir, root_user);
    // Started with stderr joined to stdout, so line() can find the warning.
    Child& a = start_demo({}, no_runtime, {}, true);
    // The single warning line names every folder tried and why it was refused, then says the
    // launcher is starting without the guard.
    auto why = line(a, "dovra: single instance: no folder for the lock (");
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("XDG_RUNTIME_DIR is not set"), std::string::npos) << *why;
    EXPECT_NE(why->find(tmp_dir.string() + " is not a private folder of this user"), std::string::npos) << *why;
    EXPECT_NE(why->find(cache_dir.string() + " is not a private folder of this user"), std::string::npos) << *why;
    EXPECT_NE(why->find("starting without it"), std::string::npos) << *why;
    EXPECT_TRUE(line(a, "SHOWN"));
    Child& b = start_demo({}, no_runtime);
    EXPECT_TRUE(line(b, "SHOWN"));
    // With no guard, the second copy runs on its own and never hands its start to the first.
    EXPECT_FALSE(line(a, "SECOND", 200ms));
}

TEST_F(GuiTest, ExitCodesOfAppExitAndOfClosingTheWindow) {
    // demo_exit asks the shell to exit with code 7, and the process must end with that code.
    // Closing the window from the page must end it with 0.
    Child& a = start_demo("bridge.core.invoke('demo_exit', { code: 7 });");
    auto ca = wait_exit(a.pid, 45s);
    ASSERT_TRUE(ca);
    EXPECT_EQ(*ca, 7);
    a.pid = -1;
    Child& b = start_demo("bridge.window.getCurrentWindow().close();");
    auto cb = wait_exit(b.pid, 45s);
    ASSERT_TRUE(cb);
    EXPECT_EQ(*cb, 0);
    b.pid = -1;
}

}  // namespace
