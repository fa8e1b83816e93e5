// The window's guided sessions and life interview: the sessions list, one
// session and its answer, and the interview's pending question, progress,
// spotlight and answer. Each request on its own connection; a refusal
// answers its status with the room's error text.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::interview_routes {

using http::Exchange;
using http::RouteHost;

void get_guided_sessions(RouteHost& server, Exchange& ex);      // GET /api/guided-sessions
void get_guided_session(RouteHost& server, Exchange& ex);       // GET /api/guided-sessions/session
void post_guided_answer(RouteHost& server, Exchange& ex);       // POST /api/guided-sessions/answer
void get_interview_pending(RouteHost& server, Exchange& ex);    // GET /api/interview/pending
void get_interview_progress(RouteHost& server, Exchange& ex);   // GET /api/interview/progress
void get_interview_spotlight(RouteHost& server, Exchange& ex);  // GET /api/interview/spotlight
void post_interview_answer(RouteHost& server, Exchange& ex);    // POST /api/interview/answer

// Binds the guided sessions' and the interview's rows of the window's route table.
void register_interview_routes();

}  // namespace kavio::routes::interview_routes
