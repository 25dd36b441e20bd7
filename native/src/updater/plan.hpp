#pragma once
// The download plan: which files an install puts in place, from which URL, in which order, and the
// versions version.json records once they are all in place.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "manifest/records.hpp"

namespace dovra::updater {

struct PlannedFile {
    std::string url;
    manifest::ManifestFile file;

    bool operator==(const PlannedFile&) const = default;
};

struct InstallPlan {
    std::vector<PlannedFile> files;  // in install order
    std::string version;
    std::string base_version;

    bool operator==(const InstallPlan&) const = default;
};

// Patch alone when the installed base is the patch's base; otherwise the base set with the patch
// laid over it when the patch applies to the manifest's own base; otherwise the base set alone.
// The manifest's file entries move into the plan.
// Which of the three plans a manifest gives against the installed version record.
enum class PlanCase { patch_only, base_with_patch, base_only };
PlanCase plan_case(const std::optional<manifest::LocalVersion>& local, const manifest::Manifest& manifest);
std::string_view plan_case_name(PlanCase c);  // "patch-only", "base-with-patch", "base-only"

InstallPlan plan_downloads(const std::optional<manifest::LocalVersion>& local, manifest::Manifest&& manifest);
// The same against another update server (the tool's --cdn-base).
InstallPlan plan_downloads_with_base(std::string_view cdn_base, const std::optional<manifest::LocalVersion>& local,
                                     manifest::Manifest&& manifest);

// Row builders: each moves the entries of one list into rows appended to `rows`, in list order.
// Base rows come from the "base" set of `base_version`, patch rows from the "patch" set of `version`.
void plan_base_files(std::string_view cdn_base, std::vector<manifest::ManifestFile>&& files,
                     std::string_view base_version, std::vector<PlannedFile>& rows);
void plan_patch_files(std::string_view cdn_base, std::vector<manifest::ManifestFile>&& files,
                      std::string_view version, std::vector<PlannedFile>& rows);
// Like plan_base_files, leaving out files whose path is one of `patch_paths` (exact bytes).
void plan_unpatched_base_files(std::string_view cdn_base, std::vector<manifest::ManifestFile>&& files,
                               std::string_view base_version,
                               const std::unordered_set<std::string_view>& patch_paths,
                               std::vector<PlannedFile>& rows);

}  // namespace dovra::updater
