// The Sources page's WhatsApp steps: the reader's status, session choice
// and pairing, and the sender's status, enable, pair, select and cancel.
// The candidates' labels are in this platform's words.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::whatsapp_routes {

using http::Exchange;
using http::RouteHost;

void get_setup_whatsapp_status(RouteHost& server, Exchange& ex);           // GET /api/setup/whatsapp/status
void post_setup_whatsapp_session(RouteHost& server, Exchange& ex);         // POST /api/setup/whatsapp/session
void post_setup_whatsapp_pair(RouteHost& server, Exchange& ex);            // POST /api/setup/whatsapp/pair
void get_setup_whatsapp_sender_status(RouteHost& server, Exchange& ex);    // GET /api/setup/whatsapp-sender/status
void post_setup_whatsapp_sender_enable(RouteHost& server, Exchange& ex);   // POST /api/setup/whatsapp-sender/enable
void post_setup_whatsapp_sender_pair(RouteHost& server, Exchange& ex);     // POST /api/setup/whatsapp-sender/pair
void post_setup_whatsapp_sender_select(RouteHost& server, Exchange& ex);   // POST /api/setup/whatsapp-sender/select
void post_setup_whatsapp_sender_cancel(RouteHost& server, Exchange& ex);   // POST /api/setup/whatsapp-sender/cancel

// Binds the WhatsApp rows of the window's route table.
void register_whatsapp_routes();

}  // namespace kavio::routes::whatsapp_routes
