// Whole-file reads and writes, the same on every system over the backend's File.
#include "os/files.hpp"
#include "os/utf8.hpp"

namespace dovra::platform::os {

Result<std::string, IoError> read_to_string(const fs::path& path) {
    auto file = file_open_read(path);
    if (!file) return fail(std::move(file).error());
    std::string out;
    // The length only sets capacity: reading continues until end of file, so a failed len or a
    // file that changes size is still read in full.
    if (auto len = file->len(); len && *len < out.max_size()) out.reserve(static_cast<std::size_t>(*len));
    char buf[65536];
    for (;;) {
        auto n = file->read(std::span<char>(buf, sizeof buf));
        if (!n) return fail(std::move(n).error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    // Checked once after the whole read; checking each chunk would reject a multi-byte sequence
    // split across a chunk boundary.
    if (!utf8_valid(out)) {
        return fail(IoError::with_kind(IoKind::invalid_data, "stream did not contain valid UTF-8"));
    }
    return out;
}

Result<void, IoError> write_file(const fs::path& path, std::span<const std::byte> bytes) {
    auto file = file_create(path);
    if (!file) return fail(std::move(file).error());
    // The file is already truncated here, so a failed write leaves only the bytes written so far.
    return file->write_all(bytes);
}

}  // namespace dovra::platform::os
