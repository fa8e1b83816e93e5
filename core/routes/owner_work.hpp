// The window's owner work: the work that awaits the owner's word (the open
// cases with their reply options, his observation, his tap on an option and
// his edit or dismissal), the prepared documents with his decision on one,
// the question inbox with the intake's open asks, the review of detected
// promises, and the day's work digest with the records on file about one
// block of the day. Each request on its own connection.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::owner_work_routes {

using http::Exchange;
using http::RouteHost;

void get_responsibilities(RouteHost& server, Exchange& ex);                // GET /api/responsibilities
void post_responsibilities_observe(RouteHost& server, Exchange& ex);       // POST /api/responsibilities/observe
void post_responsibilities_reply(RouteHost& server, Exchange& ex);         // POST /api/responsibilities/reply
void post_responsibilities_reply_decide(RouteHost& server, Exchange& ex);  // POST /api/responsibilities/reply/decide
void get_drafts(RouteHost& server, Exchange& ex);                          // GET /api/drafts
void post_drafts_decide(RouteHost& server, Exchange& ex);                  // POST /api/drafts/decide
void get_inbox(RouteHost& server, Exchange& ex);                           // GET /api/inbox
void post_inbox_answer(RouteHost& server, Exchange& ex);                   // POST /api/inbox/answer
void post_inbox_withdraw(RouteHost& server, Exchange& ex);                 // POST /api/inbox/withdraw
void get_review_pending(RouteHost& server, Exchange& ex);                  // GET /api/review/pending
void post_review_decide(RouteHost& server, Exchange& ex);                  // POST /api/review/decide
void get_day_work(RouteHost& server, Exchange& ex);                        // GET /api/day/work
void get_day_work_linked(RouteHost& server, Exchange& ex);                 // GET /api/day/work/linked

// Binds the owner work's rows of the window's route table.
void register_owner_work_routes();

}  // namespace kavio::routes::owner_work_routes
