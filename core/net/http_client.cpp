#include "net/http_client.hpp"

#include <curl/curl.h>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>


namespace kavio::net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  CURL* handle = nullptr;
  std::string* body = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::string reason;
  int streaming = -1;   // -1 undecided, 1 to on_chunk, 0 collected
  std::exception_ptr failure;   // thrown by on_chunk, rethrown after curl returns
};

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
    // An exception must not unwind through libcurl's C frames.
    try {
      return (*sink->on_chunk)(std::string_view(data, len)) ? len : 0;
    } catch (...) {
      sink->failure = std::current_exception();
      return 0;
    }
  }
  sink->body->append(data, len);
  return len;
}

// The reason phrase of the last status line ("HTTP/1.1 400 Bad Request").
size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    std::string reason;
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) {
        reason = std::string(line.substr(sp2 + 1));
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
      }
    }
    sink->reason = reason;
  }
  return len;
}

long millis(double seconds) {
  if (!(seconds > 0)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms > 2.0e9 ? 2000000000L : static_cast<long>(ms);
}

HttpResponse perform(const HttpRequest& req, const std::function<bool(std::string_view)>* on_chunk) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HttpError("HTTP request failed: client could not start");
  CURL* h = curl.get();
  HttpResponse out;
  Sink sink;
  sink.handle = h;
  sink.body = &out.body;
  sink.on_chunk = on_chunk;

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");   // never an environment proxy for private text
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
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
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");   // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  if (sink.failure) std::rethrow_exception(sink.failure);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && on_chunk)) {
    const std::string text = std::string("HTTP request failed: ") + curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(text);
    throw HttpError(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  out.status = static_cast<int>(status);
  out.reason = sink.reason;
  return out;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) { return perform(request, nullptr); }

HttpResponse http_request_stream(const HttpRequest& request,
                                 const std::function<bool(std::string_view)>& on_chunk) {
  return perform(request, &on_chunk);
}

}  // namespace kavio::net
