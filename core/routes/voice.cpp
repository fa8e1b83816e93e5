/*
 * Answers the window's voice requests: text becomes a WAV clip or speech-ready wording, a
 * recording becomes text, and status, fillers and heard utterances are read back as JSON. The
 * speak and verbalize handlers share one body check, which sends its own error answer, so they
 * simply return when it yields nothing. Handlers that need the database open a connection for the
 * request and close it themselves. State shared between requests is the set of warmed halves,
 * guarded by its mutex, besides the leases and settings kept in the database. The handlers become
 * reachable once the registration function at the end has run.
 */
#include "routes/voice.hpp"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "deliver/voice.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "privacy/scrub.hpp"
#include "scheduler/foreground_lease.hpp"
#include "voice/ambient.hpp"
#include "voice/availability.hpp"
#include "voice/stt.hpp"
#include "voice/core_tts.hpp"
#include "voice/fillers.hpp"
#include "voice/runtime.hpp"
#include "voice/tts.hpp"
#include "voice/verbalize.hpp"
#include "voice/voice_pack.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::routes::voice_routes {

using http::MAX_JSON_BODY;
using nlohmann::ordered_json;

namespace {

// What is left of a request after the checks: text is trimmed, not empty and within the character
// limit, so the handlers use it without testing it again.
struct SpeechBody {
  std::string text;
  bool conversation = false;   // a spoken conversation reply or a lead-in: no clip
  std::string delivery = "normal";
};

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is two
// bytes, C3 A9, and counts as one. The bytes are not validated.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The body checks both speech routes share; none when already answered.
std::optional<SpeechBody> read_speech_body(Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, so it gets the 400 below
  // instead of throwing out of the handler.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    ex.json(ordered_json{{"error", "expected JSON {text}"}}, 400);
    return std::nullopt;
  }
  SpeechBody out;
  const auto t = body.find("text");
  // Missing or null reads as empty text; any other kind is a malformed body.
  if (t != body.end() && !t->is_null() && !t->is_string()) {
    ex.json(ordered_json{{"error", "expected JSON {text}"}}, 400);
    return std::nullopt;
  }
  // Trimming comes before counting, so surrounding spaces do not use up the limit and a text of
  // blanks is refused as empty.
  const std::string text = t != body.end() && t->is_string() ? util::trim(t->get<std::string>()) : "";
  // The bound comes from a constant while the message spells out 4000, so a change to one needs
  // the other changed too.
  if (text.empty() || code_points(text) > kavio::voice::core_tts::MAX_SPEAK_CHARS) {
    ex.json(ordered_json{{"error", "text must be 1-4000 chars"}}, 400);
    return std::nullopt;
  }
  out.text = text;
  const auto mode = body.find("response_mode");
  const auto delivery = body.find("delivery");
  // Comparing a JSON value with a string is simply false for another type, so a numeric delivery
  // is not an error. An unknown word such as "shout" ends up as "normal".
  const bool lead_in = delivery != body.end() && *delivery == "lead_in";
  out.conversation = (mode != body.end() && *mode == "voice") || lead_in;
  out.delivery = lead_in ? "lead_in" : "normal";
  return out;
}

// A stored voice counts only while it is a known preset. With nothing stored, or a name that is
// not a preset, the default voice speaks and the request still succeeds.
std::string selected_voice(store::Db& con) {
  const auto v = store::kv_get(con, "window.tts_voice");
  if (v && kavio::voice::tts::is_preset(*v)) return *v;
  return kavio::voice::tts::DEFAULT_VOICE;
}

// Guards g_warm_started, which requests on different threads may touch at once.
std::mutex g_warm_lock;
// Holds "stt" and "tts" once a warm-up thread was launched for them. An entry stays after that
// thread ends, so it means started, not finished.
std::set<std::string> g_warm_started;

ordered_json ambient_status() { return kavio::voice::ambient::runtime_status(); }

// Text that does not parse, or parses to something other than an object, becomes an empty object,
// so callers can look up keys without checking the kind first.
ordered_json attrs_of(const std::string& text) {
  const auto j = ordered_json::parse(text, nullptr, false);
  return j.is_object() ? j : ordered_json::object();
}

// Loose truth for stored attributes: a non-zero number or a non-empty string counts as true, so
// even the string "false" does. Null, arrays and objects are false.
bool truth(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return false;
}

}  // namespace

void post_speak(RouteHost& server, Exchange& ex) {
  const auto body = read_speech_body(ex);
  if (!body) return;
  if (!kavio::voice::tts_available()) return ex.json(ordered_json{{"error", "voice not installed"}}, 503);
  // The clock starts before the connection opens and stops before the wait for the lease, so the
  // reported time covers the rewording and synthesis but not the waiting.
  const auto started = std::chrono::steady_clock::now();
  // One connection for the whole request (the preset, then the lease): each
  // open reads the whole schema. No transaction stays open across synthesis.
  store::Db con = server.con();
  const std::string voice = selected_voice(con);
  // Conversation text is passed with its own limit of 4000, so a long spoken reply is kept whole.
  // The default call shortens long text and says the rest is on screen.
  const std::string spoken = body->conversation ? kavio::voice::verbalize::for_speech(body->text, 4000, false)
                                                : kavio::voice::verbalize::for_speech(body->text);
  const std::string wav = kavio::voice::tts::synth_wav(spoken, voice, body->delivery);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  {
    // Voice out asks while holding the lease as `core`: waiting for that
    // lease here would hold its own clip back until the lease ran out.
    const bool from_voice_out = ex.request().header(kavio::voice::core_tts::LEASE_HOLDER_HEADER).value_or("") == "core" &&
                                deliver::voice::mouth_holder(con, server.clock()) == std::string("core");
    if (!from_voice_out) deliver::voice::wait_for_mouth(con, server.clock(), {deliver::voice::HOLDER_WINDOW});
    // Lease length is the clip's playing time plus 3 s. After the 44-byte header, 24000 samples of
    // 2 bytes make 48000 bytes a second, so 96044 bytes give 2.0 + 3.0 = 5.0 s. The size test
    // keeps the unsigned subtraction from wrapping on a shorter result.
    const double seconds = (wav.size() > 44 ? double(wav.size() - 44) : 0.0) / 48000.0 + 3.0;
    // The result is not consulted: the clip is sent either way.
    deliver::voice::claim_mouth(con, server.clock(), seconds, deliver::voice::HOLDER_WINDOW, true);
  }
  // The claim is committed; the clip goes out before the connection closes,
  // since the last connection's close checkpoints the log.
  ex.send(200, wav, "audio/wav", {{"X-Voice-Tts-Ms", std::to_string(ms.count())}});
  con.close();
}

// Launches the warm-ups in the background and answers at once. The body carries nothing, but it is
// drained so that its bytes are not taken for the next request on a kept-alive connection.
void post_voice_warm(RouteHost&, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  const auto avail = kavio::voice::availability();
  ordered_json out = ordered_json::object();
  for (const char* half : {"stt", "tts"}) {
    const bool available = avail[half] == true;
    bool started = false;
    if (available) {
      std::lock_guard<std::mutex> hold(g_warm_lock);
      // Insertion succeeds just the first time, and under the lock, so two simultaneous requests
      // cannot both launch a thread. An unavailable half is not recorded, which lets a later
      // request start it once it becomes available.
      if (g_warm_started.insert(half).second) {
        started = true;
        const std::string name = half;
        std::thread([name] {
          // Linux allows thread names of 15 characters; "voice-warm-stt" has 14, so a longer half
          // name would soon fail to set.
          pthread_setname_np(pthread_self(), ("voice-warm-" + name).c_str());
          if (name == "tts") kavio::voice::tts::warm();
          else kavio::voice::stt::warm();
        }).detach();
      }
    }
    out[half] = ordered_json{{"available", available}, {"started", started}};
  }
  ex.json(ordered_json{{"stt", out["stt"]}, {"tts", out["tts"]}});
}

void reset_voice_warm_for_testing() {
  std::lock_guard<std::mutex> hold(g_warm_lock);
  g_warm_started.clear();
}

// The keys go out in the order they are set here. The voice list and the default appear only when
// speech output is available, so a client must cope without them.
void get_voice_status(RouteHost& server, Exchange& ex) {
  const auto avail = kavio::voice::availability();
  const bool tts = avail["tts"] == true;
  ordered_json out = ordered_json::object();
  out["tts"] = tts;
  out["stt"] = avail["stt"] == true;
  out["download"] = kavio::voice::voice_pack::status();
  out["runtime"] = kavio::voice::runtime::tts_status().to_dict();
  out["ambient"] = ambient_status();
  if (tts) {
    ordered_json voices = ordered_json::object();
    for (const auto& [id, name] : kavio::voice::tts::KOKORO_VOICES()) voices[id] = name;
    out["voices"] = voices;
    out["default"] = kavio::voice::tts::DEFAULT_VOICE;
  }
  store::Db con = server.con();
  out["muted"] = deliver::voice::is_muted(con, server.clock());
  con.close();
  ex.json(out);
}

// Gives the wording that the speak route would synthesise for the same body. No synthesis takes
// place, so it answers even where voice is not installed.
void post_verbalize(RouteHost&, Exchange& ex) {
  const auto body = read_speech_body(ex);
  if (!body) return;
  const std::string text = body->conversation ? kavio::voice::verbalize::for_speech(body->text, 4000, false)
                                              : kavio::voice::verbalize::for_speech(body->text);
  ex.json(ordered_json{{"text", text}});
}

void get_voice_fillers(RouteHost&, Exchange& ex) {
  if (!kavio::voice::tts_available()) return ex.json(ordered_json{{"error", "voice not installed"}}, 503);
  ex.json(kavio::voice::fillers::catalog());
}

void post_voice_pack_retry(RouteHost&, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  ex.json(kavio::voice::voice_pack::retry());
}

void post_transcribe(RouteHost& server, Exchange& ex) {
  const auto body = ex.read_body(kavio::voice::stt::MAX_AUDIO_BODY);
  if (!body) return;
  // An empty recording is answered before the availability check and the lease, so it succeeds
  // without a recogniser and holds nothing back.
  if (body->empty()) return ex.json(ordered_json{{"text", ""}, {"timings", {{"stt_ms", 0}}}});
  if (kavio::voice::availability()["stt"] != true) return ex.json(ordered_json{{"error", "voice not installed"}}, 503);
  {
    // Background local work yields and unprompted speech stays silent while
    // the owner dictates.
    store::Db con = server.con();
    // The claim uses a short-lived connection, closed before recognition starts, so none stays
    // open during the slow part.
    scheduler::foreground::claim(con, server.clock());
    con.close();
  }
  const std::string suffix =
      kavio::voice::stt::suffix_for_content_type(ex.request().header("Content-Type").value_or(""));
  const auto started = std::chrono::steady_clock::now();
  std::string text;
  try {
    text = kavio::voice::stt::transcribe_bytes(*body, suffix);
  } catch (const util::DomainError& e) {
    // The recording's own faults are the sender's to mend; ours stay 500.
    if (e.code() != kavio::voice::stt::UNREADABLE_AUDIO && e.code() != kavio::voice::stt::AUDIO_TOO_LONG) throw;
    return ex.deny(400, e.user_message());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ex.json(ordered_json{{"text", text}, {"timings", {{"stt_ms", ms.count()}}}});
}

// Lists the latest 100 microphone transcripts, each joined with the answer it got. The query takes
// the newest first so the limit keeps recent rows; the loop then walks backwards to return them
// oldest first.
void get_voice_activity(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto rows = con.query(
      "SELECT source_record_id, ts, body, attrs FROM observations WHERE source = 'microphone' "
      "AND kind IN ('ambient_transcript', 'relevant_transcript') ORDER BY id DESC LIMIT 100");
  ordered_json items = ordered_json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const std::string ts = it->get_text("ts");
    const std::string transcript = it->get_text("body");
    const ordered_json attrs = attrs_of(it->get_text("attrs"));
    // The final classification wins, then the candidate kind, then "relevant" when the attributes
    // name neither.
    std::string kind = util::text_of(attrs, "classification");
    if (kind.empty()) kind = util::text_of(attrs, "candidate_kind");
    if (kind.empty()) kind = "relevant";
    const auto conf = attrs.find("confidence");
    std::string speaker = util::text_of(attrs, "speaker");
    if (speaker.empty()) speaker = "unknown";
    // The presence check must come first, because indexing a const JSON object with an absent key
    // is undefined.
    const bool direct = attrs.contains("direct_address") && truth(attrs["direct_address"]);
    std::string response, outcome;
    bool spoken = false, has_response = false;
    // Finds the newest interjection whose feature list names this observation, for record u1
    // "observation:microphone:u1". SQLite's json_each raises an error on malformed JSON, so an
    // invalid list is replaced with an empty one instead of failing the whole page.
    const auto rec = con.query_one(
        "SELECT message, delivered, COALESCE(outcome, '') AS outcome FROM recommendations "
        "WHERE type = 'ambient_interjection' AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(features_used) "
        "THEN features_used ELSE '[]' END) WHERE value = ?) ORDER BY id DESC LIMIT 1",
        {"observation:microphone:" + it->get_text("source_record_id")});
    if (rec) {
      response = rec->get_text("message");
      spoken = rec->get_int("delivered") != 0;
      outcome = rec->get_text("outcome");
      has_response = true;
    } else if (direct) {
      // A direct question has no id linking it to its chat turn, so the match rests on an
      // identical timestamp and identical text. Whether it was spoken is then read from the
      // observation's attributes.
      const auto turn = con.query_one(
          "SELECT reply_aliased FROM chat_turns WHERE channel = 'ambient' AND created_at = ? AND question = ? "
          "ORDER BY id DESC LIMIT 1",
          {ts, transcript});
      if (turn) {
        response = turn->get_text("reply_aliased");
        spoken = attrs.contains("spoken") && truth(attrs["spoken"]);
        has_response = true;
      }
    }
    if (!response.empty()) response = privacy::rehydrate(con, response);
    // A spoken answer reports "spoken"; one with text that was not spoken is "held"; the rest are
    // "silent". A confidence that is missing or not a number goes out as null.
    ordered_json item{{"ts", ts},
                      {"transcript", transcript},
                      {"kind", kind},
                      {"confidence", conf != attrs.end() && conf->is_number() ? *conf : ordered_json(nullptr)},
                      {"speaker", speaker},
                      {"direct_address", direct},
                      {"response", response},
                      {"spoken", spoken},
                      {"response_state", spoken ? "spoken" : (has_response && !response.empty() ? "held" : "silent")},
                      {"outcome", outcome}};
    items.push_back(std::move(item));
  }
  con.close();
  ex.json(ordered_json{{"activity", items}});
}

// The window claims the foreground lease before it starts recording; the
// body carries nothing.
void post_voice_claim(RouteHost& server, Exchange& ex) {
  ex.drain_for_keepalive(MAX_JSON_BODY);
  store::Db con = server.con();
  scheduler::foreground::claim(con, server.clock());
  con.close();
  ex.json(ordered_json{{"claimed", true}});
}

// Handlers that have no use for the host still take it as a parameter, so that they share one
// signature in the route table.
void register_voice_routes() {
  http::register_route("GET", "/api/voice/status", get_voice_status);
  http::register_route("GET", "/api/voice/activity", get_voice_activity);
  http::register_route("GET", "/api/voice/fillers", get_voice_fillers);
  http::register_route("POST", "/api/speak", post_speak);
  http::register_route("POST", "/api/verbalize", post_verbalize);
  http::register_route("POST", "/api/transcribe", post_transcribe);
  http::register_route("POST", "/api/voice/pack/retry", post_voice_pack_retry);
  http::register_route("POST", "/api/voice/warm", post_voice_warm);
  http::register_route("POST", "/api/voice/claim", post_voice_claim);
}

}  // namespace kavio::routes::voice_routes
