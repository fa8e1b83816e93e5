// The device record and container interface the session database saves and
// wires: the device model's own types.
#pragma once

#include "tobrin/store/store.h"

namespace tobrin::sqlstore {

using store::Device;
using store::DeviceContainer;

}  // namespace tobrin::sqlstore
