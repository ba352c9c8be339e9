#pragma once

#include <windows.h>

#include <cstddef>

namespace orvex::win32 {

// An icon from straight-alpha RGBA pixels, rows top to bottom. Null when the
// width or height is outside 1..256, the byte count is not width * height * 4,
// or Windows refuses. The caller destroys it with DestroyIcon.
HICON iconFromRgba(const unsigned char *rgba, std::size_t byteCount, int width, int height);

} // namespace orvex::win32
