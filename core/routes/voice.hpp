// The window's voice routes: the speech clip, the synthesis warm-up, the
// voice status, speech text, the filler phrases, the voice pack's retry and
// the foreground lease the window claims before it records.
// Each request on its own connection; synthesis runs on the voice package's
// one worker.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::voice_routes {

using http::Exchange;
using http::RouteHost;

void post_speak(RouteHost& server, Exchange& ex);            // POST /api/speak
void post_voice_warm(RouteHost& server, Exchange& ex);       // POST /api/voice/warm
void get_voice_status(RouteHost& server, Exchange& ex);      // GET /api/voice/status
void post_verbalize(RouteHost& server, Exchange& ex);        // POST /api/verbalize
void get_voice_fillers(RouteHost& server, Exchange& ex);     // GET /api/voice/fillers
void post_voice_pack_retry(RouteHost& server, Exchange& ex); // POST /api/voice/pack/retry
void post_transcribe(RouteHost& server, Exchange& ex);       // POST /api/transcribe
void get_voice_activity(RouteHost& server, Exchange& ex);    // GET /api/voice/activity
void post_voice_claim(RouteHost& server, Exchange& ex);      // POST /api/voice/claim

// Forgets which halves this process has warmed, so a test starts as a fresh process.
void reset_voice_warm_for_testing();

// Binds the voice rows of the window's route table.
void register_voice_routes();

}  // namespace kavio::routes::voice_routes
