// The setup page's routes: the health board (the health check's rows, run
// afresh per request), the provider pages and their opener, a calendar's
// secret feed address and the mailbox's test and save. Secrets that arrive
// here go only to the Keychain runner; no answer, refusal or log line holds one.
#pragma once

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

namespace setup_routes {

void get_setup_status(WindowServer& server, Exchange& ex);
void get_setup_links(WindowServer& server, Exchange& ex);
void post_setup_open(WindowServer& server, Exchange& ex);
void post_setup_keychain(WindowServer& server, Exchange& ex);
void post_setup_mail_test(WindowServer& server, Exchange& ex);
void post_setup_mail_save(WindowServer& server, Exchange& ex);

}  // namespace setup_routes
}  // namespace kavio::webserver
