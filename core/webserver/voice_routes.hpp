// The window's voice routes: the speech clip, the synthesis warm-up, the
// voice status, speech text, the filler phrases and the voice pack's retry.
// Each request on its own connection; synthesis runs on the voice package's
// one worker.
#pragma once

namespace kavio::webserver {

class WindowServer;
class Exchange;

void post_speak(WindowServer& server, Exchange& ex);            // POST /api/speak
void post_voice_warm(WindowServer& server, Exchange& ex);       // POST /api/voice/warm
void get_voice_status(WindowServer& server, Exchange& ex);      // GET /api/voice/status
void post_verbalize(WindowServer& server, Exchange& ex);        // POST /api/verbalize
void get_voice_fillers(WindowServer& server, Exchange& ex);     // GET /api/voice/fillers
void post_voice_pack_retry(WindowServer& server, Exchange& ex); // POST /api/voice/pack/retry
void post_transcribe(WindowServer& server, Exchange& ex);       // POST /api/transcribe
void get_voice_activity(WindowServer& server, Exchange& ex);    // GET /api/voice/activity

// Forgets which halves this process has warmed, so a test starts as a fresh process.
void reset_voice_warm_for_testing();

}  // namespace kavio::webserver
