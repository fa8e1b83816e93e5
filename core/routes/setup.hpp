// The setup page's routes: the health board (the health check's rows, run
// afresh per request), the provider pages and their opener, a calendar's
// secret feed address, the mailbox's test and save, the Calendars section
// (feed names, the first read, the page's facts), the packaged small
// model's state and retry, and the retired phone key. Secrets that arrive
// here go only to the Keychain runner; no answer, refusal or log line holds one.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::setup_routes {

using http::Exchange;
using http::RouteHost;

void get_setup_status(RouteHost& server, Exchange& ex);
void get_setup_links(RouteHost& server, Exchange& ex);
void post_setup_open(RouteHost& server, Exchange& ex);
void post_setup_keychain(RouteHost& server, Exchange& ex);
void post_setup_mail_test(RouteHost& server, Exchange& ex);
void post_setup_mail_save(RouteHost& server, Exchange& ex);
void post_setup_calendars(RouteHost& server, Exchange& ex);
void post_setup_sync_calendar(RouteHost& server, Exchange& ex);
void get_setup_info(RouteHost& server, Exchange& ex);
void get_private_ai(RouteHost& server, Exchange& ex);
void post_private_ai_retry(RouteHost& server, Exchange& ex);
void post_phone_key(RouteHost& server, Exchange& ex);   // answers 410: the phone pairs through its own app

// Binds the setup page's rows of the window's route table.
void register_setup_routes();

}  // namespace kavio::routes::setup_routes
