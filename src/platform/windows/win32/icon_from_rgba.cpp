/*
 * Builds an HICON from RGBA pixels. A 32-bit top-down DIB section receives the pixels reordered to
 * BGRA, and an all-zero monochrome mask of the same size is made. CreateIconIndirect combines the
 * two and copies them, so both bitmaps are deleted afterwards on every path.
 */
#include "platform/windows/win32/icon_from_rgba.h"

#include <vector>

namespace orvex::win32 {

namespace {

constexpr int kLargestSide = 256;

HBITMAP createTopDownBgraSection(int width, int height, void **pixels)
{
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = width;
    // A negative height makes the DIB top-down, so the first input row becomes the icon's top row.
    header.bV5Height = -height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    // With these masks, each 32-bit pixel lies in memory as the bytes B, G, R, A.
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    HDC screen = GetDC(nullptr);
    HBITMAP section = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO *>(&header), DIB_RGB_COLORS, pixels,
                                       nullptr, 0);
    ReleaseDC(nullptr, screen);
    return section;
}

} // namespace

HICON iconFromRgba(const unsigned char *rgba, std::size_t byteCount, int width, int height)
{
    if (rgba == nullptr || width < 1 || width > kLargestSide || height < 1 || height > kLargestSide)
        return nullptr;
    // Both sides are at most 256, so this is at most 65536 pixels and the multiplication by 4
    // cannot overflow.
    const std::size_t pixelCount = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (byteCount != pixelCount * 4)
        return nullptr;

    void *bits = nullptr;
    HBITMAP colour = createTopDownBgraSection(width, height, &bits);
    // Either failure gives null; a section created without bits is deleted first.
    if (colour == nullptr || bits == nullptr) {
        if (colour != nullptr)
            DeleteObject(colour);
        return nullptr;
    }
    auto *bgra = static_cast<unsigned char *>(bits);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        // Swaps red and blue. For example, the RGBA bytes 10, 20, 30, 255 are stored as 30, 20,
        // 10, 255.
        bgra[i * 4 + 0] = rgba[i * 4 + 2];
        bgra[i * 4 + 1] = rgba[i * 4 + 1];
        bgra[i * 4 + 2] = rgba[i * 4 + 0];
        bgra[i * 4 + 3] = rgba[i * 4 + 3];
    }

    // All-zero mask: the colour bitmap's alpha alone decides what shows. Rows are padded to 16 bits.
    const std::size_t maskRowBytes = static_cast<std::size_t>((width + 15) / 16) * 2;
    // For example, a width of 20 needs (20 + 15) / 16 = 2 words, which is 4 bytes per row.
    const std::vector<unsigned char> maskBits(maskRowBytes * static_cast<std::size_t>(height), 0);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, maskBits.data());

    HICON icon = nullptr;
    if (mask != nullptr) {
        ICONINFO info{};
        info.fIcon = TRUE;
        info.hbmMask = mask;
        info.hbmColor = colour;
        icon = CreateIconIndirect(&info);
        // The mask goes whether or not the icon was made, and the colour section follows below.
        DeleteObject(mask);
    }
    DeleteObject(colour);
    return icon;
}

} // namespace orvex::win32
