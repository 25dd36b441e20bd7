#include <gtest/gtest.h>

#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "manifest/urls.hpp"
#include "updater/plan.hpp"

namespace dovra::updater {
namespace {

using manifest::LocalVersion;
using manifest::Manifest;
using manifest::ManifestFile;

constexpr std::string_view kBase = "https://cdn.example.test";

// Distinct digests and sizes per path and set, so a row can only match the entry it came from.
ManifestFile entry(const std::string& path, char set) {
    std::string sha(64, '0');
    const auto h = std::hash<std::string>{}(path + set);
    for (std::size_t i = 0; i < 16; ++i) sha[i] = "0123456789abcdef"[(h >> (4 * i)) & 0xF];
    return ManifestFile{path, sha, static_cast<std::uint64_t>(path.size()) * 1000 + static_cast<std::uint64_t>(set)};
}

Manifest manifest_of(std::string version, std::string base_version, std::string from_base,
                     const std::vector<std::string>& base, const std::vector<std::string>& patch) {
    Manifest m;
    m.version = std::move(version);
    m.base_version = std::move(base_version);
    m.patch.from_base = std::move(from_base);
    for (const auto& p : base) m.base.files.push_back(entry(p, 'b'));
    for (const auto& p : patch) m.patch.files.push_back(entry(p, 'p'));
    return m;
}

// The set, release and manifest path a row must come from, and the path as the URL writes it
// when that differs.
struct Row {
    std::string set;
    std::string release;
    std::string path;
    std::string url_path = {};
};

struct PlanCase {
    const char* name;
    std::optional<LocalVersion> local;
    Manifest manifest;
    std::vector<Row> rows;
    std::string version;
    std::string base_version;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanDownloads : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanDownloads, RowsAndRecordedVersions) {
    const auto& c = GetParam();
    Manifest m = c.manifest;
    const InstallPlan plan = plan_downloads_with_base(kBase, c.local, std::move(m));

    ASSERT_EQ(plan.files.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const auto& want = c.rows[i];
        const auto& got = plan.files[i];
        const std::string& url_path = want.url_path.empty() ? want.path : want.url_path;
        EXPECT_EQ(got.url, std::string(kBase) + "/client/windows/" + want.set + "/" + want.release + "/" + url_path)
            << "row " << i;
        EXPECT_EQ(got.file, entry(want.path, want.set == "base" ? 'b' : 'p')) << "row " << i;
    }
    EXPECT_EQ(plan.version, c.version);
    EXPECT_EQ(plan.base_version, c.base_version);
}

const LocalVersion kOld{"1.0.5", "1.0.0"};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanDownloads,
    testing::Values(
        PlanCase{"NoLocalPatchFitsBase", std::nullopt,
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"a", "b", "c"}, {"b", "d"}),
                 {{"base", "1.0.0", "a"}, {"base", "1.0.0", "c"}, {"patch", "1.0.2", "b"}, {"patch", "1.0.2", "d"}},
                 "1.0.2", "1.0.0"},
        PlanCase{"LocalBaseIsPatchBase", LocalVersion{"1.0.1", "1.0.0"},
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"a", "b"}, {"b", "d"}),
                 {{"patch", "1.0.2", "b"}, {"patch", "1.0.2", "d"}}, "1.0.2", "1.0.0"},
        PlanCase{"AlreadyCurrentIsStillPatchOnly", LocalVersion{"1.0.2", "1.0.0"},
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"a"}, {"b"}), {{"patch", "1.0.2", "b"}}, "1.0.2", "1.0.0"},
        PlanCase{"LocalBaseIsPatchBaseUnlikeManifestBase", LocalVersion{"0.9.3", "0.9.0"},
                 manifest_of("1.1.0", "1.0.0", "0.9.0", {"a"}, {"p"}), {{"patch", "1.1.0", "p"}}, "1.1.0", "1.0.0"},
        PlanCase{"FromBaseNone", std::nullopt, manifest_of("1.0.2", "1.0.0", "none", {"a", "b"}, {"b"}),
                 {{"base", "1.0.0", "a"}, {"base", "1.0.0", "b"}}, "1.0.0", "1.0.0"},
        PlanCase{"LocalBaseMatchesNeitherGivesBaseOnly", kOld,
                 manifest_of("2.0.1", "2.0.0", "1.9.0", {"a"}, {"b"}), {{"base", "2.0.0", "a"}}, "2.0.0", "2.0.0"},
        PlanCase{"EmptyPatchRecordsBaseTwice", std::nullopt, manifest_of("1.0.2", "1.0.0", "1.0.0", {"a"}, {}),
                 {{"base", "1.0.0", "a"}}, "1.0.0", "1.0.0"},
        PlanCase{"ThenEmptyPatchAgainstThatVersionFile", LocalVersion{"1.0.0", "1.0.0"},
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"a"}, {}), {}, "1.0.2", "1.0.0"},
        PlanCase{"EmptyBaseSet", std::nullopt, manifest_of("1.0.2", "1.0.0", "none", {}, {"p"}), {}, "1.0.0",
                 "1.0.0"},
        PlanCase{"OtherLocalBaseGetsBaseWithPatch", kOld,
                 manifest_of("2.0.1", "2.0.0", "2.0.0", {"a"}, {"b"}),
                 {{"base", "2.0.0", "a"}, {"patch", "2.0.1", "b"}}, "2.0.1", "2.0.0"},
        PlanCase{"LetterCaseDiffersBothKept", std::nullopt,
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"Data/A.pak"}, {"data/a.pak"}),
                 {{"base", "1.0.0", "Data/A.pak"}, {"patch", "1.0.2", "data/a.pak"}}, "1.0.2", "1.0.0"},
        PlanCase{"RemovalByExactBytesOnly", std::nullopt,
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"a.pak", "a.pa", "a.pakk", "A.pak", "x/a.pak"}, {"a.pak"}),
                 {{"base", "1.0.0", "a.pa"},
                  {"base", "1.0.0", "a.pakk"},
                  {"base", "1.0.0", "A.pak"},
                  {"base", "1.0.0", "x/a.pak"},
                  {"patch", "1.0.2", "a.pak"}},
                 "1.0.2", "1.0.0"},
        PlanCase{"RepeatedBasePathGivesTwoRows", std::nullopt, manifest_of("1.0.0", "1.0.0", "none", {"a", "a"}, {}),
                 {{"base", "1.0.0", "a"}, {"base", "1.0.0", "a"}}, "1.0.0", "1.0.0"},
        PlanCase{"RepeatedPatchPathRemovesBaseOnceKeepsBothPatchRows", std::nullopt,
                 manifest_of("1.0.2", "1.0.0", "1.0.0", {"x", "a", "x"}, {"x", "x"}),
                 {{"base", "1.0.0", "a"}, {"patch", "1.0.2", "x"}, {"patch", "1.0.2", "x"}}, "1.0.2", "1.0.0"},
        PlanCase{"PathsAreEncodedPerComponent", std::nullopt,
                 manifest_of("1.0.0", "1.0.0", "none", {"My Game/caf\xC3\xA9#1.pak"}, {}),
                 {{"base", "1.0.0", "My Game/caf\xC3\xA9#1.pak", "My%20Game/caf%C3%A9%231.pak"}}, "1.0.0", "1.0.0"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(PlanDownloads, UsesTheConfiguredServer) {
    auto plan = plan_downloads(std::nullopt, manifest_of("1.0.0", "1.0.0", "none", {"Game/a.pak"}, {}));
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(plan.files[0].url, manifest::cdn_url("Game/a.pak", "base", "1.0.0"));
    EXPECT_EQ(plan.files[0].url.rfind(std::string(manifest::CDN_BASE) + "/client/windows/base/1.0.0/", 0), 0u);
}

TEST(PlanDownloads, HundredThousandFiles) {
    constexpr std::size_t kBaseFiles = 100000;
    constexpr std::size_t kPatchFiles = 20000;
    Manifest m;
    m.version = "1.0.3";
    m.base_version = "1.0.0";
    m.patch.from_base = "1.0.0";
    for (std::size_t i = 0; i < kBaseFiles; ++i) {
        m.base.files.push_back(ManifestFile{"Game/f" + std::to_string(i) + ".pak", std::string(64, 'a'), i});
    }
    // Every fifth base file is overridden by the patch.
    for (std::size_t i = 0; i < kPatchFiles; ++i) {
        m.patch.files.push_back(ManifestFile{"Game/f" + std::to_string(i * 5) + ".pak", std::string(64, 'b'), i});
    }
    const InstallPlan plan = plan_downloads_with_base(kBase, std::nullopt, std::move(m));
    ASSERT_EQ(plan.files.size(), kBaseFiles);
    const std::string prefix = std::string(kBase) + "/client/windows/";
    std::size_t row = 0;
    for (std::size_t i = 0; i < kBaseFiles; ++i) {
        if (i % 5 == 0) continue;
        const auto& f = plan.files[row++];
        ASSERT_EQ(f.file.path, "Game/f" + std::to_string(i) + ".pak");
        ASSERT_EQ(f.file.size_bytes, i);
        ASSERT_EQ(f.url, prefix + "base/1.0.0/" + f.file.path);
    }
    for (std::size_t i = 0; i < kPatchFiles; ++i) {
        const auto& f = plan.files[row++];
        ASSERT_EQ(f.file.path, "Game/f" + std::to_string(i * 5) + ".pak");
        ASSERT_EQ(f.file.sha256, std::string(64, 'b'));
        ASSERT_EQ(f.url, prefix + "patch/1.0.3/" + f.file.path);
    }
    EXPECT_EQ(plan.version, "1.0.3");
    EXPECT_EQ(plan.base_version, "1.0.0");
}

}  // namespace
}  // namespace dovra::updater
