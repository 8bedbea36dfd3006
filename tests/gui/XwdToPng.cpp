// Converts the frame buffer that Xvfb keeps in an XWD file (-fbdir) into a
// PNG, optionally cut to a rectangle: xwd-to-png in.xwd out.png [x y w h].
// Only the ZPixmap layouts of true-colour screens (24/32 bits per pixel).
#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Reads four bytes starting at `at` as one unsigned big-endian value; the caller must keep at + 3
// inside the buffer. For the header, main checks this first: the 20 fields end at byte 79, and at
// least 100 bytes are required.
uint32_t BigEndian32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Counts the zero bits below the lowest set bit, which is how far a colour field sits from bit 0.
// For example, 0x00FF0000 gives 16. A zero mask gives 0 instead of looping forever.
int Shift(uint32_t mask) {
    int shift = 0;
    while (mask && !(mask & 1u)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 7) {
        std::fprintf(stderr, "usage: %s in.xwd out.png [x y w h]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 100) return std::fprintf(stderr, "%s: no XWD header\n", argv[1]), 1;
    // The header's 32-bit fields, in order (the header is always big-endian).
    enum {
        kHeaderSize,
        kVersion,
        kFormat,
        kDepth,
        kWidth,
        kHeight,
        kXOffset,
        kByteOrder,
        kBitmapUnit,
        kBitOrder,
        kBitmapPad,
        kBitsPerPixel,
        kBytesPerLine,
        kVisualClass,
        kRedMask,
        kGreenMask,
        kBlueMask,
        kBitsPerRgb,
        kColormapEntries,
        kColours
    };
    uint32_t h[kColours + 1];
    for (int i = 0; i <= kColours; ++i)
        h[i] = BigEndian32(b, 4 * static_cast<size_t>(i));
    const uint32_t width = h[kWidth], height = h[kHeight], bpp = h[kBitsPerPixel];
    // Pixel rows start after the header and the colour map. Each colour-map entry takes 12 bytes.
    // The sum is kept in 64 bits so that a large entry count cannot wrap.
    const uint64_t start = uint64_t(h[kHeaderSize]) + uint64_t(h[kColours]) * 12;
    // Accepts version 7, format 2 and 24 or 32 bits per pixel. The 16384 cap keeps the int casts
    // and the QImage size bounded. The last two tests make sure every row lies inside the file and
    // is long enough for its pixels.
    if (h[kVersion] != 7 || h[kFormat] != 2 || (bpp != 32 && bpp != 24) || width == 0 ||
        height == 0 || width > 16384 || height > 16384 ||
        start + uint64_t(h[kBytesPerLine]) * height > b.size() ||
        uint64_t(h[kBytesPerLine]) < uint64_t(width) * bpp / 8)
        return std::fprintf(stderr, "%s: unsupported XWD layout\n", argv[1]), 1;

    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB32);
    // A byte order of 0 means the least significant byte comes first in each pixel.
    const bool lsbFirst = h[kByteOrder] == 0;
    const uint32_t masks[3] = {h[kRedMask], h[kGreenMask], h[kBlueMask]};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = b.data() + start + uint64_t(h[kBytesPerLine]) * y;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * (bpp / 8);
            uint32_t v = 0;
            // Builds the pixel value from its bytes. For example, with 24 bits and the most
            // significant byte first, the bytes 12 34 56 give 0x123456.
            for (uint32_t i = 0; i < bpp / 8; ++i)
                v |= uint32_t(p[i]) << (lsbFirst ? 8 * i : 8 * (bpp / 8 - 1 - i));
            int c[3];
            for (int k = 0; k < 3; ++k) {
                // Scales each channel to 0..255 by its own field width. A 5-bit mask gives max 31,
                // so a field value of 31 maps to 255. An 8-bit value of 0x80 stays at 128.
                uint32_t max = masks[k] >> Shift(masks[k]);
                c[k] = max ? static_cast<int>(((v & masks[k]) >> Shift(masks[k])) * 255 / max) : 0;
            }
            out[x] = qRgb(c[0], c[1], c[2]);
        }
    }
    // atoi turns any non-numeric argument into 0.
    if (argc == 7)
        image = image.copy(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                           std::atoi(argv[6]));
    // Exits with 0 on success and 1 when the PNG cannot be written.
    return image.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
