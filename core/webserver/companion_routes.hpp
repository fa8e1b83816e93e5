// The window's side of the companion routes: the frame (token gate, the
// body read within the companion's cap) around companion::routes, and the
// companion half of the Settings test notice.
#pragma once

#include "deliver/test_notification.hpp"

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

// True when the path is under /api/companion/ (and was answered).
bool dispatch_companion(WindowServer& server, Exchange& ex);

// A paired phone and a ready helper; the test row in one immediate transaction.
deliver::CompanionTest companion_test_hooks(WindowServer& server);

}  // namespace kavio::webserver
