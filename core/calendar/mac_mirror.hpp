// The Mac Calendar reader's mirror: its events reconciled by mirror_window
// under the provider scope `mac`, so no other calendar transport's rows are
// touched. Installed once per process by whoever runs the Mac readers.
#pragma once

namespace kavio::calendar {

void install_mac_mirror();

}  // namespace kavio::calendar
