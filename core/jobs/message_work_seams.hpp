// Message work wired to the rooms above it: thread care's gates, the event
// projection, responsibility cases, the event lane of intake decisions and
// the provisional watch repair of message work candidates. Installed once
// per process, before the first job or route.
#pragma once

namespace kavio::jobs {

void install_message_work();

}  // namespace kavio::jobs
