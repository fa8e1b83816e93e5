// The Mac Calendar reader's mirror: its events reconciled by mirror_window
// under the provider scope `mac`, so no other calendar transport's rows are
// touched. The app hands it to the Mac readers once per process.
#pragma once

#include "connectors/mac/calendar.hpp"

namespace kavio::calendar {

connectors::mac::calendar::Mirror mac_mirror();

}  // namespace kavio::calendar
