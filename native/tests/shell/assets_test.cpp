// The generated page table and the page policy, without a display.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "shell/assets.hpp"
#include "shell/policy.hpp"

namespace sh = dovra::platform::shell;

namespace {

// Appends the asset path, which starts with a slash, to the page directory and reads the whole
// file as bytes; a file that cannot be opened yields an empty string, which the caller rejects.
std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(DOVRA_PAGE_DIR) + rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Each listed path must decode to exactly its file on disk, and the table must hold the three
// pages the shell loads first.
TEST(AssetTable, EveryEntryServesItsSourceFileExactly) {
    sh::EmbeddedAssets assets(sh::asset_table());
    auto paths = assets.paths();
    ASSERT_FALSE(paths.empty());
    for (const auto& p : paths) {
        auto a = assets.get(p);
        ASSERT_TRUE(a) << p;
        std::string src = read_source(p);
        ASSERT_FALSE(src.empty()) << p;
        EXPECT_EQ(std::string(a->bytes.begin(), a->bytes.end()), src) << p;
    }
    // Each stored stream must be smaller than its unpacked size plus 16 bytes, so packing never
    // inflates an entry by more than that margin.
    for (const auto& e : sh::asset_table()) EXPECT_LT(e.data.size(), e.original_size + 16) << e.path;
    std::set<std::string> have(paths.begin(), paths.end());
    for (const char* required : {"/index.html", "/main.js", "/styles.css"}) EXPECT_TRUE(have.count(required)) << required;
}

// Lookup does no normalisation: a bare slash does not map to the index page, and query strings,
// case, extra or trailing slashes and dot segments all miss.
TEST(AssetTable, LookupIsExactAndCaseSensitive) {
    sh::EmbeddedAssets assets(sh::asset_table());
    for (const char* miss : {"/", "index.html", "/INDEX.html", "/index.html/", "/index.htm", "//index.html",
                             "/index.html?x=1", "/../src/index.html", ""}) {
        EXPECT_FALSE(assets.get(miss)) << miss;
    }
}

TEST(AssetTable, MimeTypesByExtension) {
    const std::pair<const char*, const char*> rows[] = {
        {"/index.html", "text/html"},   {"/main.js", "text/javascript"},   {"/styles.css", "text/css"},
        {"/logo.png", "image/png"},     {"/fonts/Outfit-VariableFont_wght.ttf", "font/ttf"},
        {"/a.svg", "image/svg+xml"},    {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
        {"/x.HTML", "application/octet-stream"},
    };
    // The type comes from the extension of the last path segment only, matched case-sensitively,
    // so "/dir.js/file" and "/x.HTML" both fall back to the generic binary type.
    for (auto [path, mime] : rows) EXPECT_EQ(sh::mime_type_for(path), mime) << path;
    sh::EmbeddedAssets assets(sh::asset_table());
    EXPECT_EQ(assets.get("/index.html")->mime_type, "text/html");
}

// Decoding checks the unpacked length exactly, so a size one too large or one too small is refused
// just as a cut-short stream is.
TEST(AssetTable, DamagedOrMisSizedStreamsAreRefused) {
    static const std::uint8_t text[] = "hello hello hello";
    // A stream packed by the generator's encoder is not at hand here; a truncated copy of a real
    // entry and a wrong size are what the decoder must refuse.
    auto entry = sh::asset_table().front();
    EXPECT_TRUE(sh::brotli_decode(entry.data, entry.original_size));
    EXPECT_FALSE(sh::brotli_decode(entry.data, entry.original_size + 1));
    EXPECT_FALSE(sh::brotli_decode(entry.data, entry.original_size - 1));
    EXPECT_FALSE(sh::brotli_decode(entry.data.first(entry.data.size() / 2), entry.original_size));
    // Plain text is not a valid stream; sizeof counts the trailing null, so 18 bytes are passed.
    EXPECT_FALSE(sh::brotli_decode(std::span<const std::uint8_t>(text, sizeof text), 5));
}

TEST(PagePolicy, PolicyTextAndScriptHashes) {
    auto csp = sh::content_security_policy("http://ipc.localhost", "https://o1.ingest.example");
    EXPECT_EQ(csp,
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; connect-src 'self' ipc: "
              "http://ipc.localhost https://o1.ingest.example; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    auto h = sh::script_hash_source("abc");
    // SHA-256("abc") in Base64.
    EXPECT_EQ(h, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // 53 characters: "'sha256-" is 8, the 32-byte digest is 44 in Base64 with one padding sign,
    // and the closing quote is 1.
    EXPECT_EQ(h.size(), 53u);
    // Hashes are appended in the given order at the end of the script-src directive, each preceded
    // by a space, and every other directive is left unchanged.
    EXPECT_EQ(sh::csp_with_script_hashes(csp, {h, "'sha256-x'"}),
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' " + h +
                  " 'sha256-x'; connect-src 'self' ipc: http://ipc.localhost https://o1.ingest.example; style-src "
                  "'self' 'unsafe-inline'; img-src 'self' data:");
}

// Grants are tied to the "main" window label, and operation names must match exactly, so a
// trailing space is refused.
TEST(PagePolicy, PermissionsGrantOnlyTheListedOperationsToMain) {
    auto p = sh::launcher_page_permissions();
    for (auto op : {sh::op::window_close, sh::op::window_minimize, sh::op::window_start_dragging,
                    sh::op::window_set_progress_bar, sh::op::app_version, sh::op::event_listen,
                    sh::op::event_unlisten, sh::op::opener_open_url}) {
        EXPECT_TRUE(sh::permission_allows(p, "main", op)) << op;
        EXPECT_FALSE(sh::permission_allows(p, "other", op)) << op;
    }
    for (auto op : {sh::op::window_hide, sh::op::window_set_size, std::string_view("plugin:opener|open_path"),
                    std::string_view("plugin:window|set_position"), std::string_view("plugin:window|close ")}) {
        EXPECT_FALSE(sh::permission_allows(p, "main", op)) << op;
    }
    // The three allowed URLs are the community link and the two installer links.
    EXPECT_EQ(p.opener_urls.size(), 3u);
    for (const auto& u : p.opener_urls) EXPECT_TRUE(sh::opener_url_allowed(p, u));
    EXPECT_TRUE(sh::opener_url_allowed(p, sh::community_url()));
    EXPECT_TRUE(sh::community_url().starts_with("https://") && sh::community_url().ends_with("/discord"));
    EXPECT_TRUE(sh::linux_installer_url().ends_with("/launcher/Dovra-Linux-x86_64.AppImage"));
    EXPECT_TRUE(sh::windows_installer_url().ends_with("/launcher/Dovra-Windows-x86_64.exe"));
    // Dropping the last 8 characters removes "/discord" and leaves the site root.
    auto root = sh::community_url().substr(0, sh::community_url().size() - 8);
    // URL checks are exact string matches: the root, trailing slashes, queries, an upper-case
    // scheme and the empty string are all refused.
    for (const auto& bad : {root, root + "/", sh::community_url() + "/", sh::community_url() + "?x",
                            std::string("HTTPS") + sh::community_url().substr(5), std::string()}) {
        EXPECT_FALSE(sh::opener_url_allowed(p, bad)) << bad;
    }
}
