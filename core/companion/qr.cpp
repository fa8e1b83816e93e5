/*
 * Encodes a text with libqrencode and draws the symbol as an SVG string, a white square under a
 * single black path. Rows are scanned from left to right, and a run of dark modules becomes one
 * closed rectangle.
 */
#include "companion/qr.hpp"

#include <memory>

#include <qrencode.h>

#include "util/errors.hpp"

namespace kavio::companion {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::string qr_svg(const std::string& text) {
  // Version 0 lets the library pick the smallest symbol that fits. It returns null for an empty
  // text too.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                        reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                        QR_ECLEVEL_M));
  if (!code) throw util::ValueError("pairing link does not fit a QR code");
  const int w = code->width;
  // A symbol of 21 modules gives (21 + 2 * 4) * 4 = 116 pixels a side.
  const int side = (w + 2 * QR_QUIET_ZONE) * QR_SCALE;
  const std::string s = std::to_string(side);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + s + "\" height=\"" + s +
                    "\" viewBox=\"0 0 " + s + " " + s + "\" shape-rendering=\"crispEdges\">"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"";
  for (int y = 0; y < w; ++y) {
    int x = 0;
    while (x < w) {
      // Bit 0 is the colour, 1 for dark; the other bits describe the module's role and must be
      // masked off.
      if (!(code->data[y * w + x] & 1)) {
        ++x;
        continue;
      }
      // Seven dark modules from column 0 of row 0 give M16 16h28v4h-28z.
      int run = 1;
      while (x + run < w && (code->data[y * w + x + run] & 1)) ++run;
      // One rectangle per run of dark modules in a row.
      svg.append("M").append(std::to_string((x + QR_QUIET_ZONE) * QR_SCALE)).append(" ");
      svg.append(std::to_string((y + QR_QUIET_ZONE) * QR_SCALE)).append("h").append(std::to_string(run * QR_SCALE));
      svg.append("v").append(std::to_string(QR_SCALE)).append("h-").append(std::to_string(run * QR_SCALE)).append("z");
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace kavio::companion
