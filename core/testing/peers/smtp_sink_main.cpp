// A mail sink over implicit TLS: EHLO, AUTH PLAIN, LOGIN and XOAUTH2 checked
// against the script's logins (535 otherwise), MAIL, RCPT, DATA, RSET, NOOP,
// QUIT. Each accepted message is kept as <n>.eml (the DATA bytes, dots
// unstuffed) beside <n>.json, its envelope. The script (JSON, re-read at each
// connection) may refuse a command with a code, stall at a step or close the
// connection in the middle of DATA.
//
//   kavio_smtp_sink --cert F --key F --dir D --script F
//   script: {"logins": [{"user", "password"}], "tokens": [{"user", "token"}],
//            "refuse": {"<step>": {"code", "text"}}, "stall": "<step>",
//            "close_mid_data": bool}   steps: greeting EHLO AUTH MAIL RCPT DATA EOM
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "testing/peers/peer_main.hpp"
#include "testing/peers/peer_tls.hpp"

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using kavio::testing::peers::peer_refuse;

namespace {

// The names a script may use under "refuse" and "stall"; Session::step is called with the same
// spellings, and case matters.
const char* STEPS[] = {"greeting", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "EOM"};

// Set once in main before the first connection is served and only read by the connection threads
// afterwards.
fs::path out_dir, script_path;
// Shared by all connections, so each accepted message gets its own number. The first is 1, where
// SmtpSink::messages starts counting.
std::atomic<int> counter{0};
std::mutex log_mu;

// Reads the script; nullopt (with the reason) when it is malformed or asks
// for something this sink does not do.
std::optional<json> load_script(std::string& why) {
  std::ifstream in(script_path);
  if (!in) {
    why = "no script at " + script_path.string();
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, malformed JSON gives a discarded value, which fails the object test below
  // like a list would.
  json s = json::parse(ss.str(), nullptr, false);
  if (!s.is_object()) {
    why = "script is not a JSON object";
    return std::nullopt;
  }
  auto known_step = [](const std::string& step) {
    for (const char* k : STEPS)
      if (step == k) return true;
    return false;
  };
  for (const auto& [key, value] : s.items()) {
    if (key == "logins" || key == "tokens") {
      if (!value.is_array()) {
        why = key + " must be a list";
        return std::nullopt;
      }
    } else if (key == "refuse") {
      if (!value.is_object()) {
        why = "refuse must be an object";
        return std::nullopt;
      }
      // The code is checked here because Session::step reads it as an integer without another
      // test.
      for (const auto& [step, r] : value.items())
        if (!known_step(step) || !r.is_object() || !r.contains("code") || !r["code"].is_number_integer()) {
          why = "unknown scripted refusal: " + step;
          return std::nullopt;
        }
    } else if (key == "stall") {
      if (!value.is_string() || !known_step(value.get<std::string>())) {
        why = "unknown scripted stall: " + value.dump();
        return std::nullopt;
      }
    } else if (key == "close_mid_data") {
      if (!value.is_boolean()) {
        why = "close_mid_data must be a boolean";
        return std::nullopt;
      }
    } else {
      // An unknown key refuses the whole script, so a misspelt one shows up at once instead of
      // being ignored.
      why = "unknown scripted behaviour: " + key;
      return std::nullopt;
    }
  }
  return s;
}

std::string b64decode(const std::string& in) {
  std::string out(in.size(), '\0');
  // EVP_DecodeBlock counts padding as zero bytes: "c2luaw==" gives n = 6, and taking off the two
  // '=' leaves the 4 bytes of "sink". Input it cannot decode gives an empty string, which no login
  // matches.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void write_atomic(const fs::path& target, const std::string& bytes) {
  // The temporary file lies in the target's folder, which keeps the rename within one file system.
  // The inner scope closes the stream first, so all the bytes are written before the name appears.
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(tmp, target);
}

// One connection's SMTP dialogue. run reads commands in a loop and calls step before acting on
// most of them, so a scripted stall or refusal comes before the sink's own checks. The login, the
// sender and the recipients live here between commands; a finished message or RSET clears the last
// two but keeps the login.
class Session {
 public:
  Session(SSL* ssl, json script) : ssl_(ssl), script_(std::move(script)) {}

  void run() {
    if (step("greeting") != GO) return;
    send("220 127.0.0.1 kavio test sink ready");
    std::string line;
    while (read_line(line)) {
      const std::string verb = upper(line.substr(0, line.find(' ')));
      const std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      if (verb == "EHLO" || verb == "HELO") {
        const Step st = step("EHLO");
        if (st == END) return;
        if (st == REFUSED) continue;
        if (verb == "HELO") send("250 127.0.0.1");
        else send("250-127.0.0.1\r\n250-AUTH PLAIN LOGIN XOAUTH2\r\n250-8BITMIME\r\n250 SIZE 52428800");
      } else if (verb == "AUTH") {
        const Step st = step("AUTH");
        if (st == END) return;
        if (st == REFUSED) continue;
        // auth returns false only when the client goes away in the middle of the exchange; wrong
        // credentials are answered and the session goes on.
        if (!auth(arg)) return;
      } else if (verb == "MAIL") {
        const Step st = step("MAIL");
        if (st == END) return;
        if (st == REFUSED) continue;
        if (needs_auth() && user_.empty()) {
          send("530 5.7.0 Authentication required");
          continue;
        }
        from_ = address(arg);
        // A new MAIL starts a new envelope, dropping recipients left from an earlier one.
        rcpts_ = json::array();
        send("250 2.1.0 OK");
      } else if (verb == "RCPT") {
        const Step st = step("RCPT");
        if (st == END) return;
        if (st == REFUSED) continue;
        // Null means that no MAIL came, while the empty sender of "MAIL FROM:<>" is an empty
        // string and passes.
        if (from_.is_null()) {
          send("503 5.5.1 MAIL first");
          continue;
        }
        rcpts_.push_back(address(arg));
        send("250 2.1.5 OK");
      } else if (verb == "DATA") {
        const Step st = step("DATA");
        if (st == END) return;
        if (st == REFUSED) continue;
        // RCPT needs a sender, so a recipient in the list proves that MAIL came as well.
        if (rcpts_.empty()) {
          send("503 5.5.1 RCPT first");
          continue;
        }
        send("354 End data with <CR><LF>.<CR><LF>");
        if (!data()) return;
      } else if (verb == "RSET") {
        from_ = nullptr;
        rcpts_ = json::array();
        send("250 2.0.0 OK");
      } else if (verb == "NOOP") {
        send("250 2.0.0 OK");
      } else if (verb == "QUIT") {
        send("221 2.0.0 Bye");
        return;
      } else {
        send("502 5.5.2 Command not recognised");
      }
    }
  }

 private:
  bool needs_auth() const {
    // contains comes first because operator[] on a const object requires the key to exist. A
    // script without logins and tokens, or with empty lists, takes mail without AUTH.
    return (script_.contains("logins") && !script_["logins"].empty()) ||
           (script_.contains("tokens") && !script_["tokens"].empty());
  }

  // GO carries on with the command, REFUSED means the reply has been sent and the next command may
  // follow, END closes the connection.
  enum Step { GO, REFUSED, END };
  // Applies a scripted stall or refusal at a step.
  Step step(const char* name) {
    if (script_.value("stall", std::string()) == name) {
      char c;
      // Swallows whatever the client sends without answering, until it closes or a read waits out
      // the socket's timeout; each byte received starts that wait afresh.
      while (SSL_read(ssl_, &c, 1) > 0) {
      }
      return END;
    }
    if (script_.contains("refuse") && script_["refuse"].contains(name)) {
      const json& r = script_["refuse"][name];
      const int code = r["code"].get<int>();
      // {"RCPT": {"code": 550}} sends "550 refused by script" when no text is given.
      send(std::to_string(code) + " " + r.value("text", std::string("refused by script")));
      // A refused greeting or a 421 closes; other refusals leave the session open.
      if (std::strcmp(name, "greeting") == 0 || code == 421) return END;
      return REFUSED;
    }
    return GO;
  }

  bool auth(const std::string& arg) {
    const std::string mech = upper(arg.substr(0, arg.find(' ')));
    std::string initial = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
    std::string user, secret;
    bool bearer = false;
    if (mech == "PLAIN") {
      // The credentials may come with the command or, after an empty challenge, on a line of their
      // own.
      if (initial.empty()) {
        send("334 ");
        if (!read_line(initial)) return false;
      }
      const std::string raw = b64decode(initial);
      // The fields are separated by zero bytes and the first one is ignored:
      // "\0sink-user\0sink-password" has zeros at 0 and 10, so the user is the 9 characters from
      // 1. With fewer than two zeros the user stays empty and the login fails.
      const auto a = raw.find('\0');
      const auto b = a == std::string::npos ? a : raw.find('\0', a + 1);
      if (b != std::string::npos) {
        user = raw.substr(a + 1, b - a - 1);
        secret = raw.substr(b + 1);
      }
    } else if (mech == "LOGIN") {
      // A name sent with the command skips the first prompt; the password is always asked for.
      std::string u = initial, p;
      if (u.empty()) {
        send("334 VXNlcm5hbWU6");
        if (!read_line(u)) return false;
      }
      send("334 UGFzc3dvcmQ6");
      if (!read_line(p)) return false;
      user = b64decode(u);
      secret = b64decode(p);
    } else if (mech == "XOAUTH2") {
      if (initial.empty()) {
        send("334 ");
        if (!read_line(initial)) return false;
      }
      bearer = true;
      const std::string raw = b64decode(initial);
      // user=<u>\x01auth=Bearer <token>\x01\x01
      const auto u = raw.find("user=");
      const auto s1 = raw.find('\x01');
      const auto t = raw.find("auth=Bearer ");
      // "user=sink-user" puts the first \x01 at 14, so the name is 9 characters from 5. The 12
      // characters of "auth=Bearer " start at 15, so the token runs from 27 to the next \x01, or
      // to the end if there is none.
      if (u == 0 && s1 != std::string::npos && t != std::string::npos) {
        user = raw.substr(5, s1 - 5);
        const auto s2 = raw.find('\x01', t);
        secret = raw.substr(t + 12, s2 == std::string::npos ? std::string::npos : s2 - t - 12);
      }
    } else {
      send("504 5.5.4 Unrecognized authentication type");
      // True keeps the session open, so the client can try another mechanism.
      return true;
    }
    bool ok = false;
    const char* list = bearer ? "tokens" : "logins";
    const char* field = bearer ? "token" : "password";
    // The mechanism picks the list, so a password is never accepted as a token or the other way
    // round. An empty user, which is what malformed credentials leave, matches no entry.
    if (script_.contains(list))
      for (const auto& l : script_[list])
        if (l.value("user", std::string()) == user && l.value(field, std::string()) == secret && !user.empty())
          ok = true;
    if (!ok) {
      send("535 5.7.8 Authentication credentials invalid");
      return true;
    }
    user_ = user;
    mech_ = mech;
    send("235 2.7.0 Authentication successful");
    return true;
  }

  bool data() {
    std::string body;
    const bool close_mid = script_.value("close_mid_data", false);
    while (true) {
      std::string line;
      if (!read_raw_line(line)) return false;
      if (close_mid) return false;   // one line of DATA read, then the connection drops
      // The end mark is tested before the dot is removed: a stuffed "..\r\n" is not the end and is
      // stored as ".\r\n".
      if (line == ".\r\n" || line == ".\n") break;
      if (line.size() > 1 && line[0] == '.') line.erase(0, 1);
      body += line;
    }
    const Step st = step("EOM");
    if (st == END) return false;
    // The session goes on after a refused message. The number is taken further down, so a refusal
    // leaves no gap for SmtpSink::messages to stop at.
    if (st == REFUSED) return true;
    const int n = ++counter;
    json envelope = {{"mail_from", from_}, {"rcpt_to", rcpts_}, {"auth_user", user_}, {"auth_mechanism", mech_},
                     {"bytes", body.size()}};
    // The body goes first and the envelope second, since readers take the .json as the sign that
    // both are there. The 250 follows both, so a client that has seen it can find the message.
    write_atomic(out_dir / (std::to_string(n) + ".eml"), body);
    write_atomic(out_dir / (std::to_string(n) + ".json"), envelope.dump());
    send("250 2.0.0 OK queued as " + std::to_string(n));
    from_ = nullptr;
    rcpts_ = json::array();
    return true;
  }

  static std::string address(const std::string& arg) {
    const auto a = arg.find('<');
    const auto b = arg.find('>', a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return arg;
    return arg.substr(a + 1, b - a - 1);
  }

  void send(const std::string& reply) {
    // Adds the final line ending, so callers pass replies without it; the EHLO reply carries only
    // its inner ones.
    const std::string bytes = reply + "\r\n";
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }

  // One line with its ending, as received.
  bool read_raw_line(std::string& line) {
    line.clear();
    char c;
    // Bounds memory: a line that reaches 1000000 bytes without its newline ends the session, as a
    // closed or timed-out connection does.
    while (line.size() < 1000000) {
      if (SSL_read(ssl_, &c, 1) != 1) return false;
      line += c;
      if (c == '\n') return true;
    }
    return false;
  }

  bool read_line(std::string& line) {
    // Takes off every trailing CR and LF, so a bare newline ends a command as well. An empty line
    // is a command without a verb and gets the 502 reply.
    if (!read_raw_line(line)) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
  }

  SSL* ssl_;
  json script_;
  json from_ = nullptr;
  json rcpts_ = json::array();
  std::string user_, mech_;
};

// Runs on the connection's own thread and owns fd. The receive timeout of 120 seconds is set
// before the handshake, so a silent client cannot hold the thread there either.
void serve(SSL_CTX* ctx, int fd) {
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string why;
    // Loaded for each connection after the handshake, so a replaced script applies from the next
    // connection on and a running session keeps its copy.
    auto script = load_script(why);
    if (!script) {
      // Keeps the lines of several connection threads apart on standard error.
      std::lock_guard lock(log_mu);
      std::fprintf(stderr, "smtp sink: %s\n", why.c_str());
      const std::string bytes = "421 4.3.0 script refused\r\n";
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      Session(ssl, *script).run();
    }
    SSL_shutdown(ssl);
  }
  // SSL_set_fd leaves the socket with the caller, so freeing the SSL does not close it and fd is
  // closed separately.
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  kavio::testing::peers::peer_init();
  auto opt = kavio::testing::peers::peer_options(argc, argv, "smtp sink", {"--cert", "--key", "--dir", "--script"});
  const std::string &cert = opt["--cert"], &key = opt["--key"];
  out_dir = opt["--dir"];
  script_path = opt["--script"];
  if (cert.empty() || key.empty() || out_dir.empty() || script_path.empty())
    peer_refuse("usage: kavio_smtp_sink --cert F --key F --dir D --script F");
  std::string why;
  // The script is tried once before listening, so a bad one stops the start with its reason; the
  // result is dropped because each connection loads its own.
  if (!load_script(why)) peer_refuse("smtp sink: " + why);
  kavio::testing::peers::serve_tls(cert, key, "smtp sink", serve);
}
