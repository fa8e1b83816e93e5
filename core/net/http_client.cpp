/*
 * Runs HTTP requests through libcurl with a new easy handle for each hop, and follows redirects
 * itself so that a target is checked before anything is sent to it. The public functions differ
 * only in the callbacks they pass to perform(), which checks credentials, pins loopback addresses
 * and loops over perform_one(). The curl callbacks report into a Sink that lives for one hop, and
 * perform_one() turns its flags and curl's result into a reply or an exception. An exception
 * thrown by a caller's callback is parked in the Sink and rethrown after curl has returned.
 */
#include "net/http_client.hpp"

#include "net/cancel.hpp"
#include "net/loopback.hpp"
#include "net/outside_act.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <exception>
#include <memory>
#include <mutex>


namespace kavio::net {

namespace {

// call_once makes first requests on several threads wait until the one global setup is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by perform_one() and the two curl callbacks during one hop. The pointers are
// borrowed and must stay valid until the transfer ends.
struct Sink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  const std::function<bool(const HttpResponse&)>* on_head = nullptr;
  int status = 0;       // of the last status line seen
  bool stopped = false; // on_head or on_chunk ended the transfer
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // Decided once per hop: by header_cb() when there is a head callback, otherwise by write_cb() at
  // the first body byte.
  int streaming = -1;   // -1 undecided, 1 to on_chunk, 0 collected
  std::exception_ptr failure;   // thrown by on_chunk, rethrown after curl returns
  // Limits a collected body only; streamed chunks are not counted.
  std::optional<std::size_t> cap;
  bool too_large = false;
};

// Returning anything but len makes curl abort with CURLE_WRITE_ERROR. The flags set in the Sink
// tell perform_one() which of the possible reasons it was.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->on_chunk && sink->streaming < 0) {
    // The status line is in by the first body byte; a failure body is
    // collected so that the caller can read the server's explanation.
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    sink->streaming = status >= 200 && status < 300 ? 1 : 0;
  }
  if (sink->streaming == 1) {
    if (sink->stopped) return 0;
    // An exception must not unwind through libcurl's C frames.
    try {
      if ((*sink->on_chunk)(std::string_view(data, len))) return len;
    } catch (...) {
      sink->failure = std::current_exception();
    }
    // Set for a false return and for an exception alike. perform_one() looks at failure first, so
    // only the plain false ends as a normal reply.
    sink->stopped = true;
    return 0;
  }
  // Checked before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
  // held, a chunk of 2 fits and a chunk of 3 is refused.
  if (sink->cap && sink->body->size() + len > *sink->cap) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

// The reason phrase of the last status line ("HTTP/1.1 400 Bad Request").
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  // curl passes one complete header line per call, line end included and without a terminating
  // null, hence the view with an explicit length.
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    std::string reason;
    int status = 0;
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      // Reads at most three digits. In "HTTP/1.1 400 Bad Request" the first space is at 8, so
      // positions 9 to 11 give 400 and the reason starts at 13.
      for (std::size_t i = sp1 + 1; i < line.size() && i < sp1 + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
      auto sp2 = line.find(' ', sp1 + 1);
      // A status line without a second space is valid input here and leaves the reason empty.
      if (sp2 != std::string_view::npos) {
        reason = std::string(line.substr(sp2 + 1));
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
      }
    }
    sink->status = status;
    sink->reason = reason;
    sink->headers.clear();   // an interim (1xx) reply's fields are not the final reply's
  } else if (line == "\r\n" || line == "\n") {
    // The end of a header block: an interim reply's, a final one's, or the trailers'.
    if (sink->on_head && *sink->on_head && sink->streaming < 0 && sink->status >= 200) {
      // Deciding at the blank line lets on_head run before any body byte. Interim replies are
      // passed over because their status is below 200, and a decided value keeps trailers from
      // calling on_head again. A status of 300 or more is collected without calling it.
      sink->streaming = sink->status < 300 ? 1 : 0;
      if (sink->streaming == 1) {
        HttpResponse head;
        head.status = sink->status;
        head.reason = sink->reason;
        head.headers = sink->headers;
        try {
          if (!(*sink->on_head)(head)) sink->stopped = true;
        } catch (...) {
          sink->failure = std::current_exception();
          sink->stopped = true;
        }
        // A short return from the header callback also ends the transfer with CURLE_WRITE_ERROR,
        // which perform_one() accepts when stopped is set.
        if (sink->stopped) return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    // Names keep their case and repeated fields stay separate entries in order of arrival;
    // HttpResponse::header() does the case-insensitive lookup.
    sink->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

// Never returns 0, which curl would take as no limit or as its own default. The negated test also
// sends NaN to 1. Rounding up turns 0.0004 seconds into 1 ms, and the upper bound fits a 32-bit
// long.
long millis(double seconds) {
  if (!(seconds > 0)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms > 2.0e9 ? 2000000000L : static_cast<long>(ms);
}

struct UrlParts {
  std::string scheme, host;
  bool has_credentials = false;
};

// Uses curl's own parser, so the checks see the same host as the transfer will. An address without
// a scheme does not parse and gives nullopt.
std::optional<UrlParts> url_parts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* v = nullptr;
    // curl allocates the text, so it is copied and then released with curl_free().
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string text(v);
    curl_free(v);
    return text;
  };
  out.scheme = get(CURLUPART_SCHEME).value_or("");
  out.host = get(CURLUPART_HOST).value_or("");
  out.has_credentials = get(CURLUPART_USER).has_value() || get(CURLUPART_PASSWORD).has_value();
  // Lower case lets perform() compare schemes and hosts with a plain ==.
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header fields that carry a credential.
bool is_credential_header(std::string_view name) {
  // Entries must be written in lower case, because only the header's own name is lowered in the
  // comparison.
  static constexpr std::string_view NAMES[] = {"authorization", "proxy-authorization", "x-api-key"};
  for (std::string_view n : NAMES) {
    if (name.size() != n.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == n[i];
    if (same) return true;
  }
  return false;
}

// Turns each 3 bytes into 4 characters and pads the rest: "Man" gives "TWFu", "Ma" gives "TWE="
// and "M" gives "TQ==". The unsigned char casts keep bytes above 127 from being sign-extended into
// the neighbouring bits.
std::string base64(const std::string& in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += T[(v >> 18) & 63]; out += T[(v >> 12) & 63]; out += T[(v >> 6) & 63]; out += T[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += T[(v >> 18) & 63]; out += T[(v >> 12) & 63];
    out += i + 1 < in.size() ? T[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Sorts curl's codes into the short class names that HttpError carries; a code not listed becomes
// "HttpError".
std::string error_class_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return "Timeout";
    case CURLE_COULDNT_CONNECT: return "ConnectError";
    case CURLE_COULDNT_RESOLVE_HOST: return "ResolveError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return "TlsError";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "BadUrl";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "ReadError";
    default: return "HttpError";
  }
}

// One transfer. Under a CancelScope it runs on a multi handle polled in
// short slices so that the caller's stop is seen between reads; a stopped
// transfer's connection is closed with the handles, never reused.
CURLcode run_transfer(CURL* h) {
  if (!cancel_watched()) return curl_easy_perform(h);
  // A stop that is already requested ends here, before any connection is opened.
  if (cancel_requested()) throw HttpCancelled();
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    throw HttpError("HTTP request failed: client could not start");
  // Declared after multi, so it is destroyed first: the easy handle leaves the multi handle before
  // that is cleaned up, on return and on each throw. The easy handle itself still belongs to
  // perform_one().
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() { curl_multi_remove_handle(m, h); }
  } detach{multi.get(), h};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
      throw HttpError("HTTP request failed: client could not continue");
    // No running transfer means it has finished, well or badly; the result is in the message
    // queue, not in the return value of curl_multi_perform().
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
      // Reached only when the transfer ended without a completion message; reported as a failure
      // so that it cannot pass for a full reply.
      return CURLE_RECV_ERROR;
    }
    if (cancel_requested()) throw HttpCancelled();
    // Returns early when the socket has activity, so the slice only bounds how long a stop can go
    // unnoticed while waiting.
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(CANCEL_SLICE_MS), nullptr) != CURLM_OK)
      throw HttpError("HTTP request failed: client could not continue");
    if (cancel_requested()) throw HttpCancelled();
  }
}

// One exchange; `redirect` receives the Location target of a 3xx reply.
HttpResponse perform_one(const HttpRequest& req, const std::string& url, bool send_auth,
                         const std::vector<std::string>& pinned, const std::function<bool(std::string_view)>* on_chunk,
                         const std::function<bool(const HttpResponse&)>* on_head, std::string* redirect) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpError("HTTP request failed: client could not start");
  CURL* h = curl.get();
  HttpResponse out;
  Sink sink;
  sink.handle = h;
  sink.body = &out.body;
  sink.on_chunk = on_chunk;
  sink.on_head = on_head;
  sink.cap = req.max_body_bytes;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would affect the whole process when several
  // threads make requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");   // never an environment proxy for private text
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // perform() follows redirects itself, since each target needs its own check and its own pins.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(req.timeout_seconds));
  if (req.connect_timeout_seconds)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(*req.connect_timeout_seconds));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl to expect no body; otherwise it would wait for the one the reply's length
    // announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Only the verb is replaced here. Other methods go out as a POST does, with the request body
    // attached even when it is empty.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    // curl does not copy the body, so req must outlive the transfer. The explicit size lets a body
    // contain null bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    // On a hop whose host or scheme differs from the first, the credential headers are left out
    // and the others still go.
    if (!send_auth && is_credential_header(k)) continue;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // The header is ours rather than curl's user options, so it can be left
  // off a hop to another host.
  if (send_auth && req.basic_auth)
    list = curl_slist_append(list,
                             ("Authorization: Basic " + base64(req.basic_auth->user + ":" + req.basic_auth->password)).c_str());
  list = curl_slist_append(list, "Expect:");   // no 100-continue round trip
  // curl keeps only a pointer to this list and the two below, so their owners must stay in scope
  // until run_transfer() has returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  struct curl_slist* pins = nullptr;
  for (const auto& entry : pinned) pins = curl_slist_append(pins, entry.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(pins, &curl_slist_free_all);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  struct curl_slist* targets = nullptr;
  for (const auto& entry : req.connect_to) targets = curl_slist_append(targets, entry.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(targets, &curl_slist_free_all);
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

  const CURLcode rc = run_transfer(h);
  // The order matters: an exception, an oversized body and a deliberate stop all reach this point
  // as a write error. The first two must throw, and only then may a stop count as success. A
  // cancelled transfer never gets here, because run_transfer() throws.
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (sink.too_large) throw HttpError("HTTP request failed: reply body too large", "BodyTooLarge");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.stopped)) {
    const std::string text = std::string("HTTP request failed: ") + curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(text);
    throw HttpError(text, error_class_of(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  out.reason = sink.reason;
  out.headers = std::move(sink.headers);
  // curl gives the target as a full address even when Location was relative. The text belongs to
  // the handle, so it is copied before the handle goes. A 3xx without a Location, such as 304,
  // leaves redirect empty.
  if (redirect && status >= 300 && status < 400) {
    char* target = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    if (target) *redirect = target;
  }
  return out;
}

// Credentials written into the address are not covered here; perform() refuses those separately.
bool carries_credentials(const HttpRequest& req) {
  if (req.basic_auth) return true;
  return std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) { return is_credential_header(h.first); });
}

// Each pass sends one hop and then decides whether its redirect may be followed. Callbacks see no
// redirect body, as on_head and on_chunk are used for 2xx replies only.
HttpResponse perform(const HttpRequest& req, const std::function<bool(std::string_view)>* on_chunk,
                     const std::function<bool(const HttpResponse&)>* on_head) {
  outside_act::before();
  auto first = url_parts(req.url);
  // Credentials inside the address would go out with it, beyond the reach of the header filter in
  // perform_one().
  if (first && first->has_credentials)
    throw HttpError("HTTP request failed: credentials in the address", "BadUrl");
  std::vector<std::string> pinned = req.resolve;
  if (first && first->scheme == "http" && carries_credentials(req)) {
    // A credential crosses plain http only to this machine, pinned there.
    auto pins = loopback::pin_url(req.url);
    if (!pins) throw HttpError("HTTP request failed: credentials only over https or to a loopback host", "InsecureCredentials");
    if (pinned.empty()) pinned = *pins;
  }
  // CURLOPT_RESOLVE entries name their host and port, so the first hop's
  // pins can stay on every hop.
  const std::vector<std::string> first_pins = pinned;
  std::string url = req.url;
  int hops = 0;
  while (true) {
    std::string target;
    // Compares with the first hop, not the previous one. The scheme counts too, so a redirect from
    // http to https on the same host goes without the credentials.
    const bool same_host = [&] {
      if (hops == 0) return true;
      auto now = url_parts(url);
      return first && now && now->host == first->host && now->scheme == first->scheme;
    }();
    HttpResponse out =
        perform_one(req, url, same_host, pinned, on_chunk, on_head, req.follow_redirects ? &target : nullptr);
    // Also the way out when redirects are not followed: perform_one() then gets a null pointer,
    // target stays empty and the caller receives the 3xx itself.
    if (target.empty()) return out;
    // Counts redirects already followed: with a maximum of 2 the third one throws, and with 0 the
    // first does.
    if (hops >= req.max_redirects) throw HttpError("HTTP request failed: too many redirects", "TooManyRedirects");
    auto to = url_parts(target);
    if (!to || to->has_credentials) throw HttpError("HTTP request failed: redirect refused", "RedirectRefused");
    // Starts again from the first hop's pins, so pins added for one redirect do not pile up on
    // later hops.
    pinned = first_pins;
    if (to->scheme != "https") {
      // Plain http only from this machine to this machine, pinned like the first hop.
      std::optional<std::vector<std::string>> pins;
      // Judged by the hop that sent the redirect, so a remote server cannot direct a request to
      // plain http on this machine.
      if (to->scheme == "http" && loopback::is_loopback_url(url)) pins = loopback::pin_url(target);
      if (!pins) throw HttpError("HTTP request failed: redirect refused", "RedirectRefused");
      for (const auto& entry : *pins) {
        const std::string key = entry.substr(0, entry.find(':', entry.find(':') + 1) + 1);   // "host:port:"
        if (std::none_of(pinned.begin(), pinned.end(), [&](const std::string& p) { return p.rfind(key, 0) == 0; }))
          pinned.push_back(entry);
      }
    }
    url = target;
    ++hops;
  }
}

}  // namespace

// Returns the first match when a field is repeated. A missing field and an empty one both give an
// empty string.
std::string HttpResponse::header(std::string_view name) const {
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
    if (same) return v;
  }
  return {};
}

HttpResponse http_request(const HttpRequest& request) { return perform(request, nullptr, nullptr); }

// Only a 2xx body goes to on_chunk; any other body is collected in the returned reply.
HttpResponse http_request_stream(const HttpRequest& request,
                                 const std::function<bool(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk, nullptr);
}

// on_head runs once, for a 2xx reply, before its body. Returning false ends the transfer, and the
// reply comes back with status and headers but no error.
HttpResponse http_request_stream(const HttpRequest& request,
                                 const std::function<bool(const HttpResponse& head)>& on_head,
                                 const std::function<bool(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk, &on_head);
}

}  // namespace kavio::net
