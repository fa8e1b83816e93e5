// The loopback end of a browser sign-in: an HTTP listener on 127.0.0.1 that
// answers the redirect's path once. Only a GET of that path counts, and only
// the first one: any other request (the browser's own favicon fetch, a
// second visit) gets 404 and changes nothing. Request heads are bounded in
// size and time; one connection at a time, closed after its answer.
//
// The listener is bound by the constructor (port 0: the system picks one)
// and served on its own thread `kavio-oauth-callback` until stop() or
// destruction, which joins it. wait() is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kavio::accounts {

struct CallbackPage {
  int status = 200;
  std::string html;
  // False: the answer is sent but the listener keeps waiting for the redirect.
  bool counts = true;
};

class LoopbackCallback {
 public:
  // `handle` gets the query text of the first GET of `path` (without "?").
  // `refused` answers every other request.
  LoopbackCallback(int port, std::string path, std::function<CallbackPage(const std::string& query)> handle,
                   std::chrono::milliseconds request_wait = std::chrono::seconds(5), CallbackPage refused = {404, ""});
  ~LoopbackCallback();
  LoopbackCallback(const LoopbackCallback&) = delete;
  LoopbackCallback& operator=(const LoopbackCallback&) = delete;

  int port() const { return port_; }
  // True once the redirect was answered; false when the time ran out.
  bool wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string path_;
  std::function<CallbackPage(const std::string&)> handle_;
  std::chrono::milliseconds request_wait_;
  CallbackPage refused_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  std::thread thread_;
};

// A minimal UTF-8 page: title "Kavio", the heading, the line (both
// HTML-escaped) and "You can close this tab.".
std::string callback_page(const std::string& heading, const std::string& line);
std::string html_escape(const std::string& text);

}  // namespace kavio::accounts
