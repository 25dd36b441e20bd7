#pragma once
// The records of the update server's build manifest and of the install folder's version.json.

#include <cstdint>
#include <string>
#include <vector>

namespace dovra::manifest {

struct ManifestFile {
    std::string path;    // relative to the install folder, '/'-separated
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size_bytes = 0;

    bool operator==(const ManifestFile&) const = default;
};

struct FileSet {
    std::vector<ManifestFile> files;

    bool operator==(const FileSet&) const = default;
};

struct PatchSet {
    std::string from_base;  // "none" or the base release X.Y.Z the patch applies to
    std::vector<ManifestFile> files;

    bool operator==(const PatchSet&) const = default;
};

struct Manifest {
    std::string version;
    std::string base_version;
    FileSet base;
    PatchSet patch;

    bool operator==(const Manifest&) const = default;
};

struct LocalVersion {
    std::string version;
    std::string base_version;

    bool operator==(const LocalVersion&) const = default;
};

}  // namespace dovra::manifest
