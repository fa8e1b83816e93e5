// libqrencode opened on first use: only the phone pairing draws a code. Each
// function the core calls is defined here under its own name and forwards to
// the library's definition (util/on_demand.hpp); add a forwarder for every one
// newly called.
#include <qrencode.h>

#include "util/on_demand.hpp"

#ifndef KAVIO_QRENCODE_SONAME
#error "KAVIO_QRENCODE_SONAME names the libqrencode to open"
#endif

namespace {
KAVIO_ON_DEMAND_LIBRARY(qrencode, KAVIO_QRENCODE_SONAME, "libqrencode")
}  // namespace

#define QRENCODE(name) KAVIO_ON_DEMAND(qrencode(), name)

extern "C" {

QRcode* QRcode_encodeData(int size, const unsigned char* data, int version, QRecLevel level) {
  return QRENCODE(QRcode_encodeData)(size, data, version, level);
}
void QRcode_free(QRcode* qrcode) { QRENCODE(QRcode_free)(qrcode); }

}  // extern "C"
