// Mail reading against its floors, in one run: message_text over 1,000 mixed
// messages beside a bare GMime parse of the same bytes (goal: at most 3x),
// and one 50-message mail_page from a real dovecot beside a bare session
// that logs in and peeks at the same 50 messages (goal: at most 2x).
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "connectors/messages/imap/reader.hpp"
#include "connectors/messages/imap/session.hpp"
#include "testing/peers/mail_servers.hpp"
#include "util/clock.hpp"

namespace imap = kavio::connectors::messages::imap;
using nlohmann::ordered_json;

namespace {

// Mail lines end in CRLF, so "a\nb" becomes "a\r\nb". The input must have bare line feeds: an
// existing CRLF would gain a second carriage return.
std::string bench_crlf(const std::string& t) {
  std::string out;
  for (char c : t) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Message i takes one of four shapes by i % 4: plain text, text with an HTML alternative,
// quoted-printable HTML, and text with an attachment. 1,000 messages give 250 of each; 50 give 13,
// 13, 12 and 12. Nothing is random, so the same n yields the same bytes.
std::vector<std::string> mixed_messages(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The head stops without a blank line, because each case still adds its own Content-Type
    // before the blank line that starts the body.
    const std::string head = "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                             "@example.org>\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe_" + std::to_string(i) +
                             "?=\nDate: Tue, 15 Dec 2026 08:30:00 +0100\nMIME-Version: 1.0\n";
    std::string para;
    for (int k = 0; k < 20; ++k) para += "Line " + std::to_string(k) + " of a message body with some words in it.\n";
    switch (i % 4) {
      case 0: out.push_back(bench_crlf(head + "Content-Type: text/plain; charset=utf-8\n\n" + para)); break;
      case 1:
        out.push_back(bench_crlf(head + "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\n" +
                                 para + "--b\nContent-Type: text/html\n\n<p>" + para + "</p>\n--b--\n"));
        break;
      case 2:
        // The body text has no equals sign of its own, so it can stand unescaped in
        // quoted-printable; only the escaped letter needs decoding.
        out.push_back(bench_crlf(head + "Content-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                                        "<html><body><h1>Deals</h1><p>Sch=F6ne Preise</p><div>" + para + "</div></body></html>\n"));
        break;
      default:
        out.push_back(bench_crlf(head + "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\n" + para +
                                 "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n"
                                 "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+Pgo=\n--m--\n"));
    }
  }
  return out;
}

const std::vector<std::string>& fixtures() {
  static const std::vector<std::string> m = mixed_messages(1000);
  return m;
}

void BM_MessageText(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& raw : fixtures()) benchmark::DoNotOptimize(imap::message_text(raw));
  // Counts messages, so the library reports messages per second here and in BM_BareGmimeParse
  // alike.
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(fixtures().size()));
}

void BM_BareGmimeParse(benchmark::State& state) {
  imap::message_text("");   // GMime initialised, as message_text does once
  for (auto _ : state)
    for (const auto& raw : fixtures()) {
      // Stream, parser and message are made anew for each mail. The floor stops at the parsed
      // message and takes no text out of it.
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      benchmark::DoNotOptimize(message);
      // The parser may return null, and g_object_unref must not be given null. Each object made
      // here gives up its one reference, so memory doesn't grow over the iterations.
      if (message) g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(fixtures().size()));
}

// `validity` stays empty until BM_MailPage fills it in; BM_BareSessionFetch does not use it.
struct MailPeer {
  std::unique_ptr<kavio::testing::peers::Dovecot> dovecot;
  ordered_json cfg;
  std::string validity;
};

// Starts dovecot on the first call and keeps it for both mailbox benchmarks, so neither times the
// server's start.
MailPeer& peer() {
  static MailPeer p = [] {
    MailPeer m;
    std::vector<std::string> messages;
    for (const auto& raw : mixed_messages(50)) messages.push_back(raw);
    m.dovecot = std::make_unique<kavio::testing::peers::Dovecot>(kavio::testing::peers::MailLogin{}, messages);
    ::setenv("KAVIO_BENCH_IMAP_PW", m.dovecot->login().password.c_str(), 1);
    // Built after the server is up, since the port, the login and the CA file come from it. The
    // config holds only the name of the environment variable; the password itself was put into the
    // environment just above.
    m.cfg = ordered_json{{"messages",
                          {{"imap",
                            {{"host", "127.0.0.1:" + std::to_string(m.dovecot->port())},
                             {"username", m.dovecot->login().user},
                             {"app_password_env", "KAVIO_BENCH_IMAP_PW"},
                             {"ca_file", m.dovecot->ca_file().string()}}}}}};
    return m;
  }();
  return p;
}

void BM_MailPage(benchmark::State& state) {
  MailPeer& p = peer();
  const std::string now = kavio::util::iso_utc(kavio::util::SystemClock().now());
  // An untimed first read with an empty validity learns the mailbox's current value, which the
  // timed reads then pass back.
  p.validity = imap::read_page(p.cfg, "INBOX", 0, "", now, "", nullptr)["validity"].get<std::string>();
  for (auto _ : state) {
    const ordered_json page = imap::read_page(p.cfg, "INBOX", 0, p.validity, now, "", nullptr);
    // A short page would be quicker than the floor's 50 fetches and make the ratio meaningless.
    if (page["records"].size() != 50) state.SkipWithError("the page did not hold 50 records");
  }
}

void BM_BareSessionFetch(benchmark::State& state) {
  MailPeer& p = peer();
  const auto factory = imap::configured_transport(p.cfg);
  for (auto _ : state) {
    // Each pass opens a session of its own with a fresh limit of 20 seconds, so connecting and
    // logging in belong to the floor. A deadline set once outside the loop would run out during a
    // long run.
    imap::Session s(factory(imap::imap_setting(p.cfg, "host"), std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    s.login(p.dovecot->login().user, p.dovecot->login().password);
    s.examine("INBOX");
    // Relies on the server having numbered the 50 delivered messages 1 to 50, as a new mailbox
    // does.
    for (std::uint32_t uid = 1; uid <= 50; ++uid) benchmark::DoNotOptimize(s.fetch(uid, false));
    s.logout();
  }
}

}  // namespace

BENCHMARK(BM_MessageText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGmimeParse)->Unit(benchmark::kMillisecond);
// Waiting for the server takes wall-clock time but hardly any CPU time, so for these two mailbox
// benchmarks the wall-clock column is the one to compare.
BENCHMARK(BM_MailPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSessionFetch)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
