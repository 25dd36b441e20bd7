/*
 * Turns a manifest and the local version into download rows, each a CDN URL with its manifest file
 * entry. plan_case picks one of three cases; the planner then moves the chosen file lists into
 * rows labelled "base" or "patch" with the release they come from, and records the version the
 * install will reach together with the base version.
 */
#include "updater/plan.hpp"

#include "manifest/urls.hpp"

namespace dovra::updater {

using manifest::ManifestFile;

namespace {

// Builds each row's URL and moves the file into it, passing over paths in skip; the vector is
// cleared afterwards so the caller's list is left empty rather than full of moved-from entries.
void append_rows(std::string_view cdn_base, std::vector<ManifestFile>&& files, std::string_view label,
                 std::string_view release, const std::unordered_set<std::string_view>* skip,
                 std::vector<PlannedFile>& rows) {
    for (auto& file : files) {
        if (skip && skip->contains(file.path)) continue;
        std::string url = manifest::cdn_url_with_base(cdn_base, file.path, label, release);
        rows.push_back(PlannedFile{std::move(url), std::move(file)});
    }
    files.clear();
}

}  // namespace

void plan_base_files(std::string_view cdn_base, std::vector<ManifestFile>&& files, std::string_view base_version,
                     std::vector<PlannedFile>& rows) {
    rows.reserve(rows.size() + files.size());
    append_rows(cdn_base, std::move(files), "base", base_version, nullptr, rows);
}

void plan_patch_files(std::string_view cdn_base, std::vector<ManifestFile>&& files, std::string_view version,
                      std::vector<PlannedFile>& rows) {
    rows.reserve(rows.size() + files.size());
    append_rows(cdn_base, std::move(files), "patch", version, nullptr, rows);
}

void plan_unpatched_base_files(std::string_view cdn_base, std::vector<ManifestFile>&& files,
                               std::string_view base_version, const std::unordered_set<std::string_view>& patch_paths,
                               std::vector<PlannedFile>& rows) {
    // No reserve here: the only caller has already reserved room for the base and patch rows
    // together.
    append_rows(cdn_base, std::move(files), "base", base_version, &patch_paths, rows);
}

PlanCase plan_case(const std::optional<manifest::LocalVersion>& local, const manifest::Manifest& m) {
    // An installed base equal to the patch's from_base needs only the patch. Otherwise, a manifest
    // whose patch applies to its own base gets both when the patch has files, and anything else
    // gets the base alone; example: local base 1.0 and from_base 1.0 give patch-only.
    if (local && local->base_version == m.patch.from_base) return PlanCase::patch_only;
    if (m.patch.from_base == m.base_version && !m.patch.files.empty()) return PlanCase::base_with_patch;
    return PlanCase::base_only;
}

std::string_view plan_case_name(PlanCase c) {
    switch (c) {
        case PlanCase::patch_only: return "patch-only";
        case PlanCase::base_with_patch: return "base-with-patch";
        case PlanCase::base_only: return "base-only";
    }
    // Reached only for a value outside the three enumerators.
    return "base-only";
}

InstallPlan plan_downloads(const std::optional<manifest::LocalVersion>& local, manifest::Manifest&& manifest) {
    return plan_downloads_with_base(manifest::CDN_BASE, local, std::move(manifest));
}

InstallPlan plan_downloads_with_base(std::string_view cdn_base, const std::optional<manifest::LocalVersion>& local,
                                     manifest::Manifest&& manifest) {
    manifest::Manifest m = std::move(manifest);  // released when the plan is made
    InstallPlan plan;
    const PlanCase which = plan_case(local, m);

    if (which == PlanCase::patch_only) {
        plan_patch_files(cdn_base, std::move(m.patch.files), m.version, plan.files);
        plan.version = std::move(m.version);
    } else if (which == PlanCase::base_with_patch) {
        // One allocation for both parts; overridden base files only leave it partly used.
        plan.files.reserve(m.base.files.size() + m.patch.files.size());
        {
            // Views into the patch entries, which stay put until the patch rows are made below.
            std::unordered_set<std::string_view> patch_paths;
            patch_paths.reserve(m.patch.files.size());
            for (const auto& f : m.patch.files) patch_paths.insert(f.path);
            // Base files whose path a patch file also has are left out, so each such path gets
            // only its patch row.
            plan_unpatched_base_files(cdn_base, std::move(m.base.files), m.base_version, patch_paths, plan.files);
        }
        plan_patch_files(cdn_base, std::move(m.patch.files), m.version, plan.files);
        plan.version = std::move(m.version);
    } else {
        plan_base_files(cdn_base, std::move(m.base.files), m.base_version, plan.files);
        // A base-only plan reaches the base version itself, so it is copied here before being
        // moved into base_version below.
        plan.version = m.base_version;
    }
    plan.base_version = std::move(m.base_version);
    return plan;
}

}  // namespace dovra::updater
