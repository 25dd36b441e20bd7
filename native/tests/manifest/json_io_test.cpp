/*
 * Checks the manifest and local version JSON code against exact inputs and exact error texts.
 * parse_manifest must give one Manifest whether records are objects with members in any order and
 * unknown members, positional arrays, or a mix of both, read from text or from bytes. Each refusal
 * carries a message with a line and column, which the cases pin by counting from a marker. Small
 * builders assemble compact one-line manifests so that a case changes one piece.
 * write_local_version and parse_local_version must round-trip any text, and read_local_version
 * turns version.json in a folder into a pair or none.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "manifest/json_io.hpp"
#include "manifest/rules.hpp"

namespace dovra::manifest {
namespace {

// A 64-character lowercase hex digest; the cases below refuse it shortened or with a non-hex first
// letter.
const std::string D(64, 'a');

// One file record in compact form. size is spliced in raw, so cases can put strings, floats or
// null in its place.
std::string file(std::string_view path, std::string_view sha = D, std::string_view size = "1") {
    return R"({"path":")" + std::string(path) + R"(","sha256":")" + std::string(sha) + R"(","size_bytes":)" +
           std::string(size) + "}";
}

std::string body(std::string_view base_files, std::string_view patch = R"({"from_base":"none","files":[]})",
                 std::string_view version = "1.0.1") {
    return R"({"version":")" + std::string(version) + R"(","base_version":"1.0.0","base":{"files":[)" +
           std::string(base_files) + R"(]},"patch":)" + std::string(patch) + "}";
}

// Each of the four forms in the next test must produce this manifest.
Manifest expected_plain() {
    return Manifest{"1.0.1",
                    "1.0.0",
                    FileSet{{ManifestFile{"Game/a.pak", D, 10}, ManifestFile{"Game/b.pak", D, 20}}},
                    PatchSet{"1.0.0", {ManifestFile{"Game/a.pak", std::string(64, 'b'), 11}}}};
}

// Gives 'ok' on success, else the message with its 'at line L column C' suffix.
std::string error_text(std::string_view input) {
    auto r = parse_manifest(input);
    return r ? std::string("ok") : r.error().to_string();
}

// Unknown members such as notes, extra and count are skipped however deeply they nest. A record
// may be an object or an array of its fields in order, and the pretty form mixes both inside one
// list. Reading the same text as bytes gives the same manifest.
TEST(ManifestReader, PlainReorderedExtendedAndArrayFormsAgree) {
    const std::string b(64, 'b');
    const std::string plain = body(file("Game/a.pak", D, "10") + "," + file("Game/b.pak", D, "20"),
                                   R"({"from_base":"1.0.0","files":[)" + file("Game/a.pak", b, "11") + "]}");
    const std::string reordered =
        R"({"notes":[{"by":"ci","at":[1,2,{"x":null}]}],"patch":{"files":[{"size_bytes":11,"sha256":")" + b +
        R"(","path":"Game/a.pak"}],"from_base":"1.0.0","extra":true},"base":{"files":[)" +
        file("Game/a.pak", D, "10") + "," + file("Game/b.pak", D, "20") +
        R"(],"count":2},"base_version":"1.0.0","version":"1.0.1"})";
    const std::string arrays = R"(["1.0.1","1.0.0",[[["Game/a.pak",")" + D + R"(",10],["Game/b.pak",")" + D +
                               R"(",20]]],["1.0.0",[["Game/a.pak",")" + b + R"(",11]]]])";
    const std::string pretty = "{\n  \"version\": \"1.0.1\",\n  \"base_version\": \"1.0.0\",\n  \"base\": {\n"
                               "    \"files\": [\n      " + file("Game/a.pak", D, "10") + ",\n      [\"Game/b.pak\", \"" +
                               D + "\", 20]\n    ]\n  },\n  \"patch\": [\"1.0.0\", [" + file("Game/a.pak", b, "11") +
                               "]]\n}\n";
    for (const std::string* text : {&plain, &reordered, &arrays, &pretty}) {
        auto m = parse_manifest(*text);
        ASSERT_TRUE(m.ok()) << *text << "\n" << m.error().to_string();
        EXPECT_EQ(*m, expected_plain()) << *text;
        auto bytes = std::as_bytes(std::span(text->data(), text->size()));
        auto from_bytes = parse_manifest(bytes);
        ASSERT_TRUE(from_bytes.ok());
        EXPECT_EQ(*from_bytes, *m);
    }
}

TEST(ManifestReader, FieldValuesAsStored) {
    std::string upper(64, 'A');
    upper[10] = '7';
    auto m = parse_manifest(body(file("Game/Data/\\u00e9t\\u00e9.pak", upper, "18446744073709551615") + "," +
                                 file("Game/x", D, "0")));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_EQ(m->base.files.size(), 2u);
    std::string lower(64, 'a');
    lower[10] = '7';
    EXPECT_EQ(m->base.files[0].sha256, lower);
    EXPECT_EQ(m->base.files[0].path, "Game/Data/\xC3\xA9t\xC3\xA9.pak");
    EXPECT_EQ(m->base.files[0].size_bytes, 18446744073709551615u);
    EXPECT_EQ(m->base.files[1].size_bytes, 0u);
    EXPECT_TRUE(m->patch.files.empty());
    EXPECT_EQ(m->patch.from_base, "none");
}

// Errors whose position is the end of a marker text that occurs once in the body.
struct Case {
    std::string input;
    std::string message;
    std::string marker;
};

// The column is the marker's start index plus its length, which is the 1-based column of its last
// character. For input 'null' with marker 'null' that is 0 + 4 = 4. The marker must occur only
// once so that the position is unambiguous.
std::string at_marker(const Case& c) {
    const std::size_t at = c.input.find(c.marker);
    EXPECT_NE(at, std::string::npos) << c.marker;
    EXPECT_EQ(c.input.find(c.marker, at + 1), std::string::npos) << "marker not unique: " << c.marker;
    return c.message + " at line 1 column " + std::to_string(at + c.marker.size());
}

TEST(ManifestReader, RefusedDocumentsWithMessageAndPosition) {
    const std::string none_patch = R"({"from_base":"none","files":[]})";
    const std::string ok_file = file("Game/a.pak");
    // 18446744073709551616 is one past the u64 maximum. Like 1e3, it is read as floating point and
    // printed that way, while -1 stays an integer and gives 'invalid value'. A FileSet array holds
    // one element, so a second one is reported as trailing characters at its opening bracket.
    const Case cases[] = {
        // Record shapes.
        {R"({"version":"1.0.1","version":"1.0.1","base_version":"1.0.0"})", "duplicate field `version`",
         R"(,"version")"},
        {R"({"version":"1.0.1","base_version":"1.0.0","base":{"files":[]}})", "missing field `patch`",
         R"({"files":[]}})"},
        {body(R"({"path":"Game/a.pak","size_bytes":1})"), "missing field `sha256`", R"("size_bytes":1})"},
        {R"({"version":"1.0.1","base_version":"1.0.0","base":{"files":{}},"patch":{}})",
         "invalid type: map, expected a sequence", R"("files":)"},
        {body(R"(["Game/a.pak",")" + D + R"("])"), "invalid length 2, expected struct ManifestFile with 3 elements",
         D + "\"]"},
        {R"({"version":"1.0.1","base_version":"1.0.0","base":[],"patch":[]})",
         "invalid length 0, expected struct FileSet with 1 element", R"("base":[])"},
        {body(ok_file, R"(["none"])"), "invalid length 1, expected struct PatchSet with 2 elements", R"(["none"])"},
        {R"(["1.0.1","1.0.0",[[]]])", "invalid length 3, expected struct Manifest with 4 elements", "]]]"},
        {R"({"version":"1.0.1","base_version":"1.0.0","base":[[],[]],"patch":[]})", "trailing characters",
         R"([[],[)"},
        {body(ok_file + ","), "trailing comma", ",]"},
        {body(ok_file) + " x", "trailing characters", " x"},
        {body(ok_file) + "{}", "trailing characters", "}{"},
        {"null", "invalid type: null, expected struct Manifest", "null"},
        {R"("1.0.1")", R"(invalid type: string "1.0.1", expected struct Manifest)", R"("1.0.1")"},
        {body(ok_file, "null"), "invalid type: null, expected struct PatchSet", R"("patch":null)"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string", R"("version":1)"},
        {R"({"version":null})", "invalid type: null, expected a string", R"("version":null)"},
        // size_bytes: the position is right after the number.
        {body(file("a", D, "18446744073709551616")),
         "invalid type: floating point `18446744073709552000.0`, expected u64", "551616"},
        {body(file("a", D, "1.0")), "invalid type: floating point `1.0`, expected u64", ":1.0"},
        {body(file("a", D, "12.5")), "invalid type: floating point `12.5`, expected u64", "12.5"},
        {body(file("a", D, "1e3")), "invalid type: floating point `1000.0`, expected u64", "1e3"},
        {body(file("a", D, "-1")), "invalid value: integer `-1`, expected u64", "-1"},
        {body(file("a", D, R"("12")")), R"(invalid type: string "12", expected u64)", R"("12")"},
        {body(file("a", D, "null")), "invalid type: null, expected u64", "null"},
        // Field rules: the position is where the record's reading stopped, after the value and any
        // closing brace right behind it.
        {body(ok_file, none_patch, "1.0"), std::string(INVALID_RELEASE_VERSION), R"("1.0")"},
        {R"({"version":"1.0.1","base_version":"1.0.0 ","base":{"files":[]}})", std::string(INVALID_RELEASE_VERSION),
         R"("1.0.0 ")"},
        {body(ok_file, R"({"from_base":"None","files":[]})"), std::string(INVALID_PATCH_BASE), R"("None")"},
        {body(ok_file, R"({"files":[],"from_base":""})"), std::string(INVALID_PATCH_BASE), R"("from_base":""})"},
        {body(file("a", D.substr(1))), std::string(INVALID_SHA256), D.substr(1) + "\""},
        {body(file("a", "g" + D.substr(1))), std::string(INVALID_SHA256), "g" + D.substr(1) + "\""},
        {body(file("../x")), "manifest path contains a traversal component", R"("../x")"},
        {body(R"({"sha256":")" + D + R"(","size_bytes":1,"path":"../x"})"),
         "manifest path contains a traversal component", R"("../x"})"},
        {body(R"(["../x", ")" + D + R"(",1])"), "manifest path contains a traversal component", R"("../x", )"},
        // Escapes are decoded before the rule looks at the path.
        {body(file(R"(a\u0009b)")), "manifest path contains a control character", R"(a\u0009b")"},
        {body(file(R"(Game\\a.pak)")), "manifest path must use forward slashes", R"(Game\\a.pak")"},
        {body(file("VERSION.JSON")), "manifest path targets launcher-owned metadata", R"(VERSION.JSON")"},
        // The first bad value ends the read before a later member is looked at.
        {body(file("../x", "short", "-1")), "manifest path contains a traversal component", R"("../x")"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.input), at_marker(c)) << c.input;
}

TEST(ManifestReader, ExactTextsAsTheyReachTheUser) {
    // The fetch puts its context over the reader's error.
    const std::string brief_body =
        R"({"version":"1.0.0","base_version":"1.0.0","base":{"files":[{"path":"../x","sha256":"...","size_bytes":1}]},"patch":{"from_base":"none","files":[]}})";
    auto r = parse_manifest(brief_body);
    ASSERT_FALSE(r.ok());
    // chain_text puts the context before the reader's message, joined by ': '. Column 73 is the
    // end of the "../x" value: 59 characters lead up to the first record, and {"path":"../x" adds
    // 14 more.
    EXPECT_EQ(chain_text(error_with_context(ContextError(r.error()), "Failed to parse manifest.json")),
              "Failed to parse manifest.json: manifest path contains a traversal component at line 1 column 73");

    // Empty input fails at column 0, before any character.
    EXPECT_EQ(error_text(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(error_text(R"({"version":"1.0.1","version":"1.0.1"})"), "duplicate field `version` at line 1 column 28");
    EXPECT_EQ(error_text(R"({"version":"1.0.1","base_version":"1.0.0","base":{"files":[]}})"),
              "missing field `patch` at line 1 column 62");
    // Column 162 falls right after -1: 59 characters before the record, 22 up to the digest, 64
    // for the digest, 15 up to the colon after size_bytes, and 2 for -1.
    EXPECT_EQ(error_text(body(file("a", D, "-1"))), "invalid value: integer `-1`, expected u64 at line 1 column 162");

    // Lines and columns of a pretty-printed body.
    const std::string pretty = "{\n  \"version\": \"1.0.1\",\n  \"base_version\": \"1.0.0\",\n  \"base\": {\n"
                               "    \"files\": [\n      {\"path\": \"a/\", \"sha256\": \"" + D +
                               "\", \"size_bytes\": 1}\n    ]\n  }\n}";
    EXPECT_EQ(error_text(pretty), "manifest path contains an empty component at line 6 column 19");
}

TEST(ManifestReader, InvalidUtf8AndDeepSkippedValues) {
    std::string bad = body(file("Game/\xFF.pak"));
    // Bytes that are not UTF-8 are refused. Only the message is compared here.
    auto r = parse_manifest(std::as_bytes(std::span(bad.data(), bad.size())));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid unicode code point");

    // The manifest object is one level, so a skipped member may nest 127 more.
    auto with_notes = [&](std::size_t depth) {
        std::string b = body(file("a"));
        b.insert(1, R"("notes":)" + std::string(depth, '[') + std::string(depth, ']') + ",");
        return b;
    };
    EXPECT_EQ(error_text(with_notes(127)), "ok");
    EXPECT_EQ(error_text(with_notes(128)), "recursion limit exceeded at line 1 column 137");
    EXPECT_EQ(error_text(with_notes(100000)), "recursion limit exceeded at line 1 column 137");
}

TEST(LocalVersionText, PrettyFormWithTwoSpaceIndent) {
    const std::string text = write_local_version(LocalVersion{"1.2.3", "1.2.0"});
    // 51 bytes: a two-space indent, version before base_version, and no trailing newline.
    EXPECT_EQ(text, "{\n  \"version\": \"1.2.3\",\n  \"base_version\": \"1.2.0\"\n}");
    EXPECT_EQ(text.size(), 51u);

    // Any text survives the round trip.
    const LocalVersion odd{"a\"b\\c\n\x01", ""};
    const std::string odd_text = write_local_version(odd);
    EXPECT_EQ(odd_text, "{\n  \"version\": \"a\\\"b\\\\c\\n\\u0001\",\n  \"base_version\": \"\"\n}");
    auto back = parse_local_version(odd_text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, odd);
}

TEST(LocalVersionText, ReaderMessages) {
    auto text = [](std::string_view in) {
        auto r = parse_local_version(in);
        return r ? r->version + "|" + r->base_version : r.error().to_string();
    };
    // Unknown members are skipped and the two-element array form is accepted. A leading byte order
    // mark is refused as 'expected value' at column 1.
    EXPECT_EQ(text(R"({"version":"9.9.9","base_version":"x","channel":[1]})"), "9.9.9|x");
    EXPECT_EQ(text(R"(["1.2.3","1.2.0"])"), "1.2.3|1.2.0");
    EXPECT_EQ(text("{}"), "missing field `version` at line 1 column 2");
    EXPECT_EQ(text(R"(["1.2.3"])"), "invalid length 1, expected struct LocalVersion with 2 elements at line 1 column 9");
    EXPECT_EQ(text(R"({"version":"1","base_version":2})"), "invalid type: integer `2`, expected a string at line 1 column 31");
    EXPECT_EQ(text("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
    EXPECT_EQ(text(R"({"version":"1","base_version":"2"} x)"), "trailing characters at line 1 column 36");
    EXPECT_EQ(text("[]"), "invalid length 0, expected struct LocalVersion with 2 elements at line 1 column 2");
    EXPECT_EQ(text("true"), "invalid type: boolean `true`, expected struct LocalVersion at line 1 column 4");
}

// Each test gets its own folder under the system temp directory, named from two random_device
// draws. The folder is removed with an error_code, so a failed removal does not throw.
class VersionFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("dovra-version-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void write(std::string_view content) {
        // Binary and truncating, so the file holds exactly the given bytes and nothing left from
        // the previous write.
        std::ofstream out(root_ / "version.json", std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::filesystem::path root_;
};

// The result is none for a missing file or folder, for every refused text, for a byte order mark,
// for bytes that are not UTF-8 even inside a member the reader would skip, and for a folder named
// version.json.
TEST_F(VersionFile, MissingOrUnreadableGivesNone) {
    EXPECT_EQ(read_local_version(root_), std::nullopt);
    EXPECT_EQ(read_local_version(root_ / "no-such-folder"), std::nullopt);
    const std::string_view refused[] = {
        "",
        "{}",
        R"({"version":"1.2.3"})",
        R"({"version":"1.2.3","base_version":"1.2.0"} trailing)",
        R"({"version":"1.2.3","base_version":"1.2.0"}{})",
        "\xEF\xBB\xBF{\"version\":\"1.2.3\",\"base_version\":\"1.2.0\"}",
        R"({"version":1,"base_version":"1.2.0"})",
        "null",
        // Not UTF-8, even where the reader would only skip it.
        "{\"version\":\"1\",\"base_version\":\"2\",\"x\":\"\xFF\"}",
    };
    for (auto content : refused) {
        write(content);
        EXPECT_EQ(read_local_version(root_), std::nullopt) << content;
    }
    std::filesystem::remove(root_ / "version.json");
    std::filesystem::create_directory(root_ / "version.json");
    EXPECT_EQ(read_local_version(root_), std::nullopt);
}

// Accepted forms include surrounding whitespace with CR LF, reordered and unknown members, the
// array form and empty strings. Version texts are not checked here, so 'not-a-release' passes.
TEST_F(VersionFile, RecordsInEveryAcceptedForm) {
    struct Accepted {
        std::string_view content;
        LocalVersion expected;
    };
    const Accepted cases[] = {
        {"{\n  \"version\": \"1.2.3\",\n  \"base_version\": \"1.2.0\"\n}", {"1.2.3", "1.2.0"}},
        {R"({"base_version":"1.2.0","installed_by":{"tool":"x"},"version":"1.2.3"})", {"1.2.3", "1.2.0"}},
        {R"(["2.0.0","1.0.0"])", {"2.0.0", "1.0.0"}},
        {R"({"version":"","base_version":""})", {"", ""}},
        {" \r\n\t{\"version\":\"not-a-release\",\"base_version\":\"1\"}\r\n", {"not-a-release", "1"}},
    };
    for (const auto& c : cases) {
        write(c.content);
        auto v = read_local_version(root_);
        ASSERT_TRUE(v.has_value()) << c.content;
        EXPECT_EQ(*v, c.expected) << c.content;
    }
    // What the writer writes, the reader reads.
    write(write_local_version(LocalVersion{"3.1.4", "3.0.0"}));
    EXPECT_EQ(read_local_version(root_), (LocalVersion{"3.1.4", "3.0.0"}));
}

}  // namespace
}  // namespace dovra::manifest
