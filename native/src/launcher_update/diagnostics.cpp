// Why the framework found no installation: the kind from its detail text and what exists of the
// expected layout.
#include <vector>

#include "launcher_update/launcher_update.hpp"
#include "lib/install.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/paths.hpp"

namespace dovra::launcher_update {

namespace os = platform::os;

namespace {

// The Windows updater's name stays in the rules: a detail text from either system is sorted alike.
struct KindRule {
    // Searched as a case-sensitive substring of the framework's detail text.
    std::string_view needle;
    std::string_view kind;
};
// Order matters because the first matching rule wins: a detail containing both "auto-locate" and
// "Update.exe" is "auto-locate-failed".
constexpr KindRule kKindRules[] = {
    {"auto-locate", "auto-locate-failed"},  {"Update.exe", "update-binary-missing"},
    {"UpdateNix", "update-binary-missing"}, {"Manifest file", "manifest-missing"},
    {"sq.version", "manifest-missing"},
};

// Texts of different length are never equal. Only A–Z are folded to lower case, so bytes outside
// ASCII must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
        if (l(static_cast<unsigned char>(a[i])) != l(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// "\\?\C:\" is "C:\", and "\\?\UNC\host\share\" is "\\host\share\".
std::string strip_verbatim(std::string_view s) {
    // "\\?\UNC\" is eight characters. For example, "\\?\UNC\srv\share" becomes "\\srv\share",
    // keeping the two leading backslashes of a UNC path.
    if (s.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(s.substr(8));
    if (s.starts_with("\\\\?\\")) s.remove_prefix(4);
    return std::string(s);
}

// Every component as text: root, ".", "..", names. The empty piece a trailing separator leaves is
// no component. The root is the one the backend reads: the C++ library on Windows splits
// "\\?\C:\" into "\\", "?" and "C:", which no plainly written root would match.
std::vector<std::string> component_texts(const fs::path& p) {
    std::vector<std::string> out;
    const auto [root, rest] = os::path_split_root(p);
    // A relative path has no root, so its list starts with the first name.
    if (!root.empty()) {
        // Either separator ends a root: "C:/" is "C:\".
        std::string t = os::path_display(root);
        for (char& ch : t) {
            if (ch == '/') ch = '\\';
        }
        out.push_back(std::move(t));
    }
    for (const auto& c : rest) {
        std::string t = os::path_display(c);
        // Skips the empty piece a trailing separator leaves, so "C:\Games\" and "C:\Games" give
        // the same components.
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// True for a file or a directory alike. A metadata failure for any reason counts as absent.
bool metadata_ok(const fs::path& p) { return static_cast<bool>(os::file_metadata(p)); }

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

// An empty or unmatched detail gives "other".
std::string_view not_installed_kind(std::string_view detail) {
    for (const auto& r : kKindRules) {
        if (detail.find(r.needle) != std::string_view::npos) return r.kind;
    }
    return "other";
}

bool path_starts_with_ignore_case(const fs::path& path, const fs::path& prefix) {
    const auto want = component_texts(prefix);
    const auto have = component_texts(path);
    // An empty prefix matches every path.
    if (want.empty()) return true;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // A path with fewer components than the prefix cannot start with it. Because components
        // are compared whole, "C:\Gam" does not prefix "C:\Games", while "C:\Games" does prefix
        // "c:\games\current\app.exe".
        if (i >= have.size()) return false;
        if (!ascii_ieq(strip_verbatim(have[i]), strip_verbatim(want[i]))) return false;
    }
    return true;
}

LocatorDiagnostics probe_locator(const Result<fs::path, IoError>& exe, const Result<fs::path, std::string>& root) {
    LocatorDiagnostics d;
    const std::string updater(su::updater_exe_name());
    if (exe) {
        d.current_exe_ok = true;
        for (const auto& c : component_texts(*exe)) {
            // Any component named like CURRENT_DIR counts, wherever it sits, even outside the
            // install root.
            if (ascii_ieq(c, su::CURRENT_DIR)) {
                d.exe_under_current = true;
                break;
            }
        }
        // Looks for the updater beside the executable's own directory. This is independent of
        // where the install root is.
        if (auto parent = os::path_parent(*exe)) d.parent_update_exe_exists = metadata_ok(os::path_join(*parent, os::path_from_utf8(updater)));
    }
    // Without a root, the install flags stay false and the location is "unknown" even when the
    // executable is known.
    if (!root) {
        d.exe_location = "unknown";
        return d;
    }
    d.install_root_ok = true;
    const fs::path current = os::path_join(*root, os::path_from_utf8(su::CURRENT_DIR));
    if (!exe) {
        d.exe_location = "unknown";
    } else if (path_starts_with_ignore_case(*exe, current)) {
        d.exe_location = "install-current";
    } else if (path_starts_with_ignore_case(*exe, *root)) {
        d.exe_location = "install-root";
    } else {
        d.exe_location = "outside-install";
    }
    d.install_root_exists = os::path_is_dir(*root);
    d.install_root_update_exe_exists = metadata_ok(os::path_join(*root, os::path_from_utf8(updater)));
    d.current_dir_exists = os::path_is_dir(current);
    // The manifest is looked for inside CURRENT_DIR, not directly under the root.
    d.install_root_manifest_exists = metadata_ok(os::path_join(current, os::path_from_utf8(su::APP_MANIFEST_FILE)));
    d.packages_dir_exists = os::path_is_dir(os::path_join(*root, os::path_from_utf8(su::PACKAGES_DIR)));
    return d;
}

std::string diagnostics_text(const LocatorDiagnostics& d) {
    // The fields come in a fixed order: current_exe_ok, then exe_location, then the eight flags as
    // declared.
    std::string s = "locator diagnostics: current_exe_ok=";
    s += tf(d.current_exe_ok);
    s += ", exe_location=";
    s += d.exe_location;
    const auto flag = [&s](std::string_view name, bool value) {
        s += ", ";
        s += name;
        s += '=';
        s += tf(value);
    };
    flag("exe_under_current", d.exe_under_current);
    flag("parent_update_exe_exists", d.parent_update_exe_exists);
    flag("install_root_ok", d.install_root_ok);
    flag("install_root_exists", d.install_root_exists);
    flag("install_root_update_exe_exists", d.install_root_update_exe_exists);
    flag("current_dir_exists", d.current_dir_exists);
    flag("install_root_manifest_exists", d.install_root_manifest_exists);
    flag("packages_dir_exists", d.packages_dir_exists);
    return s;
}

std::string not_installed_message(std::string_view detail, const LocatorDiagnostics& d) {
    return "launcher self-update not installed: LAUNCHER_NOT_INSTALLED: kind=" + std::string(not_installed_kind(detail)) +
           "; " + diagnostics_text(d);
}

// The executable path and install root are read afresh on each call. The caller gets whatever text
// report returns.
std::string locator_diagnostics(std::string detail, const ReportErr& report) {
    const auto exe = os::current_exe();
    const auto root = lib::install_root();
    std::string message = not_installed_message(detail, probe_locator(exe, root));
    return report(std::move(message));
}

}  // namespace dovra::launcher_update
