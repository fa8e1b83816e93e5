// Pairing QR codes as SVG text: error-correction level M, 4 pixels a
// module, a quiet zone of 4 modules, dark modules as one path.
#pragma once

#include <string>

namespace kavio::companion {

inline constexpr int QR_SCALE = 4;
inline constexpr int QR_QUIET_ZONE = 4;

// util::ValueError when the text does not fit a QR code.
std::string qr_svg(const std::string& text);

}  // namespace kavio::companion
