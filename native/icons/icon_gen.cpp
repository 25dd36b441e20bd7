// Draws the launcher's icon at build time, at every size it is needed in, from one drawing: a
// rounded dark tile with a blue "D" cut into it. Writes into OUT_DIR:
//   window_icon.cpp      the 48 x 48 default window icon as a C++ array of RGBA pixels, rows top to bottom
//   icon.ico             the executable's icon group: 48 x 48, 32 x 32 and 16 x 16 at 32 bits a pixel
//   32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.icns   the bundle's icon files
// Nothing here needs a library: the PNGs carry their pixels in stored (uncompressed) deflate blocks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The drawing lives on a 48-unit square; each pixel is the mean of 4 x 4 samples of it.
constexpr double DESIGN = 48.0;
constexpr int SAMPLES = 4;

// RGBA of one point of the drawing, alpha from 0 to 1.
std::array<double, 4> paint(double ux, double uy) {
    const double cx = ux - DESIGN / 2, cy = uy - DESIGN / 2;
    // Rounded square of half-size 23 and corner radius 9.
    const double qx = std::max(std::fabs(cx) - 14.0, 0.0), qy = std::max(std::fabs(cy) - 14.0, 0.0);
    if (std::sqrt(qx * qx + qy * qy) > 9.0) return {0, 0, 0, 0};
    // The "D": a bar on the left and a half ring on the right.
    const double bx = cx + 6.0;
    const bool bar = bx >= -2.0 && bx <= 2.5 && std::fabs(cy) <= 12.0;
    const double d = std::sqrt(bx * bx + cy * cy);
    const bool bow = bx >= 0.0 && d >= 8.0 && d <= 12.5;
    const bool top = std::fabs(std::fabs(cy) - 10.25) <= 2.25 && bx >= -2.0 && bx <= 0.0;
    if (bar || bow || top) {
        const double t = (cy + 12.0) / 24.0;
        return {61 + 34 * t, 126 + 83 * t, 255, 1};
    }
    return {10, 13, 20, 1};
}

// n x n RGBA pixels, rows top to bottom, straight (not premultiplied) alpha.
Bytes draw(int n) {
    Bytes px(static_cast<std::size_t>(n) * n * 4);
    const double unit = DESIGN / n;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    auto c = paint((x + (sx + 0.5) / SAMPLES) * unit, (y + (sy + 0.5) / SAMPLES) * unit);
                    r += c[0] * c[3];
                    g += c[1] * c[3];
                    b += c[2] * c[3];
                    a += c[3];
                }
            }
            std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * n + x) * 4;
            p[0] = static_cast<std::uint8_t>(a > 0 ? std::lround(r / a) : 0);
            p[1] = static_cast<std::uint8_t>(a > 0 ? std::lround(g / a) : 0);
            p[2] = static_cast<std::uint8_t>(a > 0 ? std::lround(b / a) : 0);
            p[3] = static_cast<std::uint8_t>(std::lround(a / (SAMPLES * SAMPLES) * 255));
        }
    }
    return px;
}

void put_le(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& out, const char* four) { out.insert(out.end(), four, four + 4); }

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    put_text(out, type);
    out.insert(out.end(), data.begin(), data.end());
    put_be(out, crc32(out.data() + start, out.size() - start));
}

Bytes png(const Bytes& rgba, int n) {
    Bytes raw;  // each row: filter type 0, then its pixels
    for (int y = 0; y < n; ++y) {
        raw.push_back(0);
        auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * n * 4;
        raw.insert(raw.end(), row, row + n * 4);
    }
    Bytes z{0x78, 0x01};
    for (std::size_t off = 0, len = 0; off < raw.size(); off += len) {
        len = std::min<std::size_t>(raw.size() - off, 65535);
        z.push_back(off + len == raw.size() ? 1 : 0);  // the last block says so
        put_le(z, static_cast<std::uint32_t>(len), 2);
        put_le(z, static_cast<std::uint32_t>(~len & 0xFFFF), 2);
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(off),
                 raw.begin() + static_cast<std::ptrdiff_t>(off + len));
    }
    std::uint32_t s1 = 1, s2 = 0;
    for (auto b : raw) {
        s1 = (s1 + b) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    put_be(z, (s2 << 16) | s1);

    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be(ihdr, static_cast<std::uint32_t>(n));
    put_be(ihdr, static_cast<std::uint32_t>(n));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits a channel, RGBA, no interlace
    png_chunk(out, "IHDR", ihdr);
    png_chunk(out, "IDAT", z);
    png_chunk(out, "IEND", {});
    return out;
}

// One icon image as a 32-bit DIB: the header, BGRA rows bottom to top, then the 1-bit mask
// (set where the pixel is fully transparent) for readers that ignore the alpha channel.
Bytes ico_image(const Bytes& rgba, int n) {
    const std::uint32_t mask_row = static_cast<std::uint32_t>((n + 31) / 32 * 4);
    const std::uint32_t xor_size = static_cast<std::uint32_t>(n * n * 4);
    Bytes out;
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(n), 4);
    put_le(out, static_cast<std::uint32_t>(2 * n), 4);  // colour rows and mask rows
    put_le(out, 1, 2);
    put_le(out, 32, 2);
    put_le(out, 0, 4);  // BI_RGB
    put_le(out, xor_size + mask_row * static_cast<std::uint32_t>(n), 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (int y = n - 1; y >= 0; --y) {
        for (int x = 0; x < n; ++x) {
            const std::uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * n + x) * 4;
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    for (int y = n - 1; y >= 0; --y) {
        Bytes row(mask_row, 0);
        for (int x = 0; x < n; ++x)
            if (rgba[(static_cast<std::size_t>(y) * n + x) * 4 + 3] == 0)
                row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

Bytes ico(const std::vector<int>& sizes) {
    Bytes head, body;
    put_le(head, 0, 2);
    put_le(head, 1, 2);  // an icon, not a cursor
    put_le(head, static_cast<std::uint32_t>(sizes.size()), 2);
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (int n : sizes) {
        Bytes img = ico_image(draw(n), n);
        head.push_back(static_cast<std::uint8_t>(n == 256 ? 0 : n));
        head.push_back(static_cast<std::uint8_t>(n == 256 ? 0 : n));
        head.push_back(0);
        head.push_back(0);
        put_le(head, 1, 2);
        put_le(head, 32, 2);
        put_le(head, static_cast<std::uint32_t>(img.size()), 4);
        put_le(head, offset, 4);
        offset += static_cast<std::uint32_t>(img.size());
        body.insert(body.end(), img.begin(), img.end());
    }
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// Apple's icon family: each entry a PNG under its type code.
Bytes icns() {
    struct Entry {
        const char* type;
        int size;
    };
    const Entry entries[] = {{"icp4", 16}, {"icp5", 32}, {"ic07", 128}, {"ic08", 256}, {"ic13", 256}};
    Bytes body;
    for (const auto& e : entries) {
        Bytes p = png(draw(e.size), e.size);
        put_text(body, e.type);
        put_be(body, static_cast<std::uint32_t>(8 + p.size()));
        body.insert(body.end(), p.begin(), p.end());
    }
    Bytes out;
    put_text(out, "icns");
    put_be(out, static_cast<std::uint32_t>(8 + body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) std::fprintf(stderr, "icon_gen: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

bool write_window_icon(const std::string& path) {
    const Bytes px = draw(48);
    std::string text = "// Generated by icon_gen. Do not edit.\n#include \"icon.hpp\"\n\nnamespace {\nconst std::uint8_t pixels[] = {";
    for (std::size_t i = 0; i < px.size(); ++i) {
        if (i % 32 == 0) text += '\n';
        text += std::to_string(px[i]) + ",";
    }
    text += "\n};\n}  // namespace\n\nnamespace dovra::icons {\nstd::span<const std::uint8_t> window_icon_rgba() { return pixels; }\n}  // namespace dovra::icons\n";
    return write_file(path, Bytes(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon_gen WINDOW_ICON.cpp BUNDLE_ICON_DIR\n");
        return 1;
    }
    const std::string dir = std::string(argv[2]) + "/";
    bool ok = write_window_icon(argv[1]);
    ok = write_file(dir + "icon.ico", ico({48, 32, 16})) && ok;
    ok = write_file(dir + "32x32.png", png(draw(32), 32)) && ok;
    ok = write_file(dir + "128x128.png", png(draw(128), 128)) && ok;
    ok = write_file(dir + "128x128@2x.png", png(draw(256), 256)) && ok;
    ok = write_file(dir + "icon.icns", icns()) && ok;
    return ok ? 0 : 1;
}
