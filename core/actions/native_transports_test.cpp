// The mail and one-click transports against the shared TLS peers: the SMTP
// sink over implicit TLS and the HTTPS file server standing in for a public
// unsubscribe endpoint through an injected resolver and pin.
#include "actions/native_transports.hpp"

#include <gtest/gtest.h>

#include "connectors/messages/imap/mime.hpp"
#include "net/http_client.hpp"
#include "testing/peers/https_file_server.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace nt = kavio::actions::native_transports;
using kavio::testing::peers::HttpsFileServer;
using kavio::testing::peers::SmtpSink;

namespace {

// Gives the exception's text, or "" when f returns normally, so comparing with a message also
// fails when nothing was raised. It catches std::exception and so checks the words, not the
// exception's type.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The settings that make smtp_send reach this sink: its port, and its certificate as the trust
// anchor, without which the implicit TLS check could not pass for a test peer. The password itself
// is not here; password_env only names the variable, and PASSWORD below holds the value under that
// same name.
ordered_json sink_config(const SmtpSink& sink) {
  return ordered_json{{"actions",
                       {{"smtp",
                         {{"host", "127.0.0.1"},
                          {"port", sink.port()},
                          {"username", "sink-user"},
                          {"password_env", "KAVIO_TEST_SMTP_PW"},
                          {"from_addr", "owner@example.org"},
                          {"ca_file", sink.ca_file().string()}}}}}};
}

const std::map<std::string, std::string> PASSWORD{{"KAVIO_TEST_SMTP_PW", "sink-password"}};

// The value on the first line of that name, or "" when there is none, so an absent header and an
// empty one look alike. A folded header gives only its first line; unfolded() below reads the
// rest.
std::string header(const std::string& eml, const std::string& name) {
  // The CRLF in the key keeps a name from matching in the middle of a line, and the one put before
  // eml lets the first header match too. The copy searched is therefore two bytes longer than eml,
  // which the -2 takes back: for "From" at the very start, at is 0, the key has 8 bytes and the
  // value starts at 6.
  const std::string key = "\r\n" + name + ": ";
  const auto at = ("\r\n" + eml).find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size() - 2;
  return eml.substr(start, eml.find("\r\n", start) - start);
}

// The input holds the awkward cases on purpose: a blank piece between two commas, which must not
// become a recipient, and a body with a line that starts with a dot and an equals sign.
TEST(SmtpSend, OneMessageWithItsHeadersReachesTheSink) {
  SmtpSink sink;
  const std::string reply =
      nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)),
                    {{"to", "bob@example.org, ,carol@example.org"}, {"subject", "Friday"}, {"body", "See you\n.at five =ok"}},
                    {}, PASSWORD);
  // The server's answer to the message's end, not the QUIT that follows.
  EXPECT_EQ(reply, "250 2.0.0 OK queued as 1");
  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  // The sink records the SMTP dialogue (sender, recipients, login) apart from the message text, so
  // the envelope and the headers are checked separately; one could be right while the other is
  // wrong.
  EXPECT_EQ(got[0].mail_from, "owner@example.org");
  EXPECT_EQ(got[0].rcpt_to, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
  EXPECT_EQ(got[0].auth_user, "sink-user");
  const std::string& eml = got[0].eml;
  EXPECT_EQ(header(eml, "From"), "owner@example.org");
  EXPECT_EQ(header(eml, "To"), "bob@example.org, carol@example.org");
  EXPECT_EQ(header(eml, "Subject"), "Friday");
  EXPECT_EQ(header(eml, "MIME-Version"), "1.0");
  EXPECT_EQ(header(eml, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(eml, "Content-Transfer-Encoding"), "quoted-printable");
  // The send uses the current time, so only the length is compared: the fixed form with a
  // two-digit day is 31 characters whatever the date.
  EXPECT_EQ(header(eml, "Date").size(), std::string("Wed, 16 Dec 2026 10:00:00 +0000").size());
  const std::string id = header(eml, "Message-ID");
  EXPECT_EQ(id.front(), '<');
  EXPECT_NE(id.find("@example.org>"), std::string::npos);
  // The bare LF of the body arrives as CRLF. The leading dot travels as =2E, because a dot at the
  // start of a line has a meaning of its own in SMTP data, and the equals sign as =3D, because it
  // is the escape character of quoted-printable.
  EXPECT_NE(eml.find("\r\n\r\nSee you\r\n=2Eat five =3Dok\r\n"), std::string::npos) << eml;
}

// A password saved in the secret store is read at the send itself: the
// first send before it is saved is refused in words, the next one goes.
TEST(SmtpSend, APasswordInTheSecretStoreIsReadAtTheSend) {
  SmtpSink sink;
  kavio::util::testing::TempDir home;
  // Declared after home, so it is destroyed first and the variables no longer name the file by the
  // time the directory goes.
  kavio::util::testing::ScopedEnv env({{"KAVIO_KEYCHAIN", "file"}, {"KAVIO_KEYCHAIN_FILE", (home / "kc.json").string()}});
  ordered_json cfg = sink_config(sink);
  cfg["actions"]["smtp"]["keychain_password"] = true;
  const ordered_json mail{{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "b"}};
  // An empty map, not an absent one: without a map the process environment would be read, and a
  // variable set on the machine could supply the password and hide the refusal.
  const std::map<std::string, std::string> none;
  EXPECT_EQ(failure_of([&] { nt::smtp_send(kavio::actions::read_smtp_settings(cfg), mail, {}, none); }),
            "no SMTP password is saved for sink-user \u2014 save it on Set up \u2192 Mail");
  EXPECT_TRUE(sink.messages().empty());
  ASSERT_TRUE(nt::store_smtp_password("sink-user", "sink-password"));
  EXPECT_EQ(nt::smtp_keychain_password("sink-user"), "sink-password");
  // The same configuration and the same empty environment as in the refused send; the saved item
  // is the only thing that changed, so it must be where the password came from.
  nt::smtp_send(kavio::actions::read_smtp_settings(cfg), mail, {}, none);
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(sink.messages()[0].auth_user, "sink-user");
}

// Covers three inputs: a valid identifier, a null one, which counts as no reply at all, and
// malformed ones, which are refused.
TEST(SmtpSend, AReplyNamesTheMailItAnswersSoItThreads) {
  SmtpSink sink;
  const ordered_json reply{{"to", "bob@example.org"}, {"subject", "Re: Friday"}, {"body", "Yes"},
                           {"in_reply_to", "<orig.42@mail.example.org>"}};
  nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), reply, {}, PASSWORD);
  const ordered_json plain{{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "Hi"}, {"in_reply_to", nullptr}};
  nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), plain, {}, PASSWORD);
  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(header(got[0].eml, "In-Reply-To"), "<orig.42@mail.example.org>");
  // No references were given, so the chain consists of the answered mail's identifier alone.
  EXPECT_EQ(header(got[0].eml, "References"), "<orig.42@mail.example.org>");
  EXPECT_NE(header(got[0].eml, "Message-ID"), "<orig.42@mail.example.org>");
  EXPECT_EQ(header(got[1].eml, "In-Reply-To"), "");
  EXPECT_EQ(header(got[1].eml, "References"), "");
  // An identifier that could carry another header never reaches the server.
  for (const ordered_json& bad : {ordered_json("<a@x.org>\r\nBcc: eve@example.org"), ordered_json("a@x.org"),
                                  ordered_json(42), ordered_json("<a b@x.org>")}) {
    // Starts again from the valid reply, so the identifier is the only thing that can cause the
    // refusal. The values fail in different ways: a line break with a header after it, missing
    // brackets, a number instead of text, and a blank inside the brackets.
    ordered_json p = reply;
    p["in_reply_to"] = bad;
    EXPECT_EQ(failure_of([&] { nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), p, {}, PASSWORD); }),
              "email.send has an unsafe header value")
        << bad.dump();
  }
  // Still the two mails sent above; none of the refused ones was delivered.
  EXPECT_EQ(sink.messages().size(), 2u);
}

TEST(SmtpSend, RefusalsBeforeAnyConnection) {
  SmtpSink sink;
  const ordered_json ok{{"to", ordered_json::array({"bob@example.org"})}, {"subject", "Friday"}, {"body", "b"}};
  // One row is one fault: change spoils a copy of the valid configuration or parameters, and env
  // is what the password lookup sees. The expected text tells the refusals apart, so a row that
  // failed for another reason would show.
  struct Case {
    const char* name;
    std::function<void(ordered_json&, ordered_json&)> change;
    std::optional<std::map<std::string, std::string>> env;
    std::string failure;
  } cases[] = {
      {"no host", [](ordered_json& c, ordered_json&) { c["actions"]["smtp"]["host"] = " "; }, PASSWORD,
       "actions.smtp.host is not configured"},
      {"no sender", [](ordered_json& c, ordered_json&) {
         // Both fields are emptied, so that no user name is left that could stand in for the
         // sender.
         c["actions"]["smtp"]["from_addr"] = "";
         c["actions"]["smtp"]["username"] = "";
       }, PASSWORD, "actions.smtp.from_addr is not configured"},
      {"only blanks", [](ordered_json&, ordered_json& p) { p["to"] = "  ,  "; }, PASSWORD,
       "email.send has no recipients"},
      {"no password", [](ordered_json&, ordered_json&) {}, std::map<std::string, std::string>{},
       "KAVIO_TEST_SMTP_PW is not set"},
      {"subject with CR LF", [](ordered_json&, ordered_json& p) { p["subject"] = "Re: hi\r\nBcc: x@example.org"; },
       PASSWORD, nt::UNSAFE_HEADER},
      {"subject with NUL", [](ordered_json&, ordered_json& p) { p["subject"] = std::string("a\0b", 3); }, PASSWORD,
       nt::UNSAFE_HEADER},
      {"display name", [](ordered_json&, ordered_json& p) { p["to"] = ordered_json::array({"Bob <bob@example.org>"}); },
       PASSWORD, nt::UNSAFE_HEADER},
      {"recipient with LF", [](ordered_json&, ordered_json& p) { p["to"] = ordered_json::array({"bob@example.org\nx"}); },
       PASSWORD, nt::UNSAFE_HEADER},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row, so that one row's change cannot carry over into the next.
    ordered_json cfg = sink_config(sink), params = ok;
    c.change(cfg, params);
    // Counts calls of the injected connection. It must stay at 0: a refusal has to come before the
    // envelope is handed over, not from the server.
    int connected = 0;
    EXPECT_EQ(failure_of([&] {
                nt::smtp_send(kavio::actions::read_smtp_settings(cfg), params, [&](const nt::SmtpEnvelope&) { ++connected; return std::string(); }, c.env);
              }),
              c.failure)
        << c.name;
    EXPECT_EQ(connected, 0) << c.name;
  }
  EXPECT_TRUE(sink.messages().empty());
}

// A reply line comes from a server not ours: only printable ASCII of it is
// kept, cut to its bound, and a connection's line passes through that form.
TEST(SmtpSend, TheServersLineIsKeptPrintableAndBounded) {
  // raw is what the server sent, kept is what may be shown of it.
  struct Case {
    const char* name;
    std::string raw, kept;
  };
  // In the control-byte row 13 is the full length, given because the text holds a NUL; ESC and NUL
  // go, while "[31m" stays since it is printable. In the next row the two bytes of the last letter
  // go first and the blank before them is then trimmed, so trimming has to follow filtering. The
  // long row keeps 4 + 196 = 200 bytes.
  const std::vector<Case> cases = {
      {"plain", "250 2.0.0 Ok: queued as 4BC1", "250 2.0.0 Ok: queued as 4BC1"},
      {"line ending and blanks", "  250 OK\r\n", "250 OK"},
      {"control bytes", std::string("250 a\x1b[31mb\0c", 13), "250 a[31mbc"},
      {"not ASCII", "250 gesendet \xc3\xbc", "250 gesendet"},
      {"long", "250 " + std::string(500, 'x'), "250 " + std::string(nt::SERVER_REPLY_LIMIT - 4, 'x')},
      {"empty", "\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nt::server_reply_line(c.raw), c.kept) << c.name;
  // The connection is injected, so no port or certificate file is needed here. Its answer holds a
  // line break, to show that smtp_send cleans the line of any connection and not just of its own.
  const std::string through = nt::smtp_send(
      kavio::actions::read_smtp_settings(ordered_json{{"actions",
                    {{"smtp",
                      {{"host", "127.0.0.1"}, {"username", "sink-user"}, {"password_env", "KAVIO_TEST_SMTP_PW"},
                       {"from_addr", "owner@example.org"}}}}}}),
      {{"to", "bob@example.org"}, {"subject", "s"}, {"body", "b"}},
      [](const nt::SmtpEnvelope&) { return std::string("250 ok\r\nBcc: x@example.org"); }, PASSWORD);
  // CR and LF are dropped without a replacement, so the two lines run together into one and the
  // second can no longer pass for a line of its own.
  EXPECT_EQ(through, "250 okBcc: x@example.org");
}

// Calls compose_message directly with time 0, so the Date header is known in full and no server is
// needed.
TEST(SmtpSend, NonAsciiSubjectsTravelAsEncodedWords) {
  const std::string subject = "Grüße aus Köln — und noch ein ziemlich langer Betreff, der gefaltet wird";
  const std::string eml = nt::compose_message("a@example.org", {"b@example.org"}, subject, "Grüße\n", 0);
  const std::string line = header(eml, "Subject");
  // header() returns just the first physical line, which is enough to see that the subject starts
  // as an encoded word.
  EXPECT_EQ(line.rfind("=?utf-8?B?", 0), 0u) << line;
  // The subject is too long for one encoded word. The words are separated by CRLF and a blank,
  // which marks a continuation of the same header.
  EXPECT_NE(eml.find("?=\r\n =?utf-8?B?"), std::string::npos) << "folded onto a continuation line";
  EXPECT_EQ(header(eml, "Date"), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The body is encoded byte by byte in UTF-8: C3 BC and C3 9F are the two letters outside ASCII,
  // and the "e" after =9F is a plain letter again.
  EXPECT_NE(eml.find("\r\n\r\nGr=C3=BC=C3=9Fe\r\n"), std::string::npos);
  // Checks the whole header block up to the blank line, not only the subject. The cast is needed
  // because char may be signed, and a byte of 0x80 or more would then be negative and pass.
  for (char c : eml.substr(0, eml.find("\r\n\r\n"))) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// The header block's lines, and one field unfolded (its CRLFs before a blank removed).
std::vector<std::string> head_lines(const std::string& eml) {
  std::vector<std::string> out;
  const std::string head = eml.substr(0, eml.find("\r\n\r\n"));
  // The bound is <= and end is capped at the size, so the last line, which has no CRLF after it,
  // is still taken; at then passes the size and the loop ends. For "A: 1\r\nB: 2" the starts are 0
  // and 6, then at is 12 against a size of 10.
  for (std::size_t at = 0; at <= head.size();) {
    const auto end = std::min(head.find("\r\n", at), head.size());
    out.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// Joins a header's continuation lines, which header() cannot do; "" when the header is absent.
std::string unfolded(const std::string& eml, const std::string& name) {
  std::string value;
  bool inside = false;
  for (const auto& line : head_lines(eml)) {
    // The line is added with its leading blank, so only the CRLF is lost and the text reads as it
    // did before folding.
    if (inside && !line.empty() && line[0] == ' ') {
      value += line;
      continue;
    }
    // A line that is not a continuation closes the previous header, so the continuations of other
    // headers are not collected.
    inside = line.rfind(name + ": ", 0) == 0;
    if (inside) value = line.substr(name.size() + 2);
  }
  return value;
}

// The answered identifier stands in the middle of the given chain on purpose: it has to be moved
// to the end, not repeated there.
TEST(SmtpSend, AReplyCarriesTheAnsweredMailsReferencesChainBeforeItsId) {
  SmtpSink sink;
  const ordered_json reply{{"to", "bob@example.org"},
                           {"subject", "Re: Friday"},
                           {"body", "Yes"},
                           {"in_reply_to", "<orig.42@mail.example.org>"},
                           {"references", "<first.1@mail.example.org> <orig.42@mail.example.org> <second.2@x.org>"}};
  nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), reply, {}, PASSWORD);
  const auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header(got[0].eml, "In-Reply-To"), "<orig.42@mail.example.org>");
  // One id a line; the answered mail's own id last, and once.
  EXPECT_EQ(unfolded(got[0].eml, "References"),
            "<first.1@mail.example.org> <second.2@x.org> <orig.42@mail.example.org>");
  // Checks the raw text as well, since unfolded() hides where the line breaks are.
  EXPECT_NE(got[0].eml.find("\r\nReferences: <first.1@mail.example.org>\r\n <second.2@x.org>\r\n"
                            " <orig.42@mail.example.org>\r\n"),
            std::string::npos)
      << got[0].eml;
  // A chain that is not in its plain form never reaches the server.
  for (const ordered_json& bad : {ordered_json("<a@x.org>\r\nBcc: eve@example.org"), ordered_json("<a@x.org>  <b@x.org>"),
                                  ordered_json(7), ordered_json("a@x.org")}) {
    // in_reply_to stays valid, so the refusal comes from the chain alone. Even two blanks between
    // valid identifiers are refused: the chain must already be in its plain form and is not
    // repaired.
    ordered_json p = reply;
    p["references"] = bad;
    EXPECT_EQ(failure_of([&] { nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), p, {}, PASSWORD); }),
              "email.send has an unsafe header value")
        << bad.dump();
  }
  EXPECT_EQ(sink.messages().size(), 1u);
}

// Each subject is sent, read back from the sink, unfolded and decoded, and must then equal what
// was typed. The 60 recipients put the To header through the same folding.
TEST(SmtpSend, ALongSubjectOfAnyScriptIsFoldedNeverCut) {
  SmtpSink sink;
  const std::vector<std::string> words = {"meeting", "Grüße", "plan", "東京", "the", "é", "budget"};
  std::string latin, mixed;
  // latin is ASCII only ("agenda0 word1 word2 agenda3 ..."), while mixed repeats seven words of
  // several scripts, so blanks, ASCII and multi-byte letters fall at ever different distances from
  // the line limit.
  for (int i = 0; i < 700; ++i) {
    latin += (i ? " " : "") + std::string(i % 3 ? "word" : "agenda") + std::to_string(i);
    mixed += (i ? " " : "") + words[i % words.size()];
  }
  const std::string unbroken(1500, 'x');   // no blank to fold at
  std::vector<std::string> recipients;
  for (int i = 0; i < 60; ++i) recipients.push_back("person" + std::to_string(i) + "@example.org");
  // The last subject looks like an encoded word but is meant literally. Sent as it stands, a mail
  // reader would decode it, so it has to be protected to come back as typed.
  for (const std::string& subject : {latin, mixed, unbroken, std::string("Re: =?utf-8?B?eA==?= stays as typed")}) {
    // One sink serves all the subjects, so the count is compared with the one before the send.
    const std::size_t before = sink.messages().size();
    nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), {{"to", recipients}, {"subject", subject}, {"body", "b"}}, {}, PASSWORD);
    const auto got = sink.messages();
    ASSERT_EQ(got.size(), before + 1);
    const std::string& eml = got.back().eml;
    for (const auto& line : head_lines(eml)) {
      // 78 characters without the CRLF is the line length RFC 5322 recommends; the 1500 letters
      // without a blank must keep to it too.
      EXPECT_LE(line.size(), 78u) << line.substr(0, 40);
      // True for a line made of nothing but blanks, which a bad fold could leave behind and a
      // reader could take for the end of the headers.
      EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos && !line.empty()) << "a blank line in the head";
    }
    const std::string raw = unfolded(eml, "Subject");
    // Decodes with the mail reader's own function, so the test shows that both sides agree. Blanks
    // between neighbouring encoded words vanish in decoding, so a blank of the subject is lost
    // unless it is encoded inside a word.
    EXPECT_EQ(kavio::connectors::messages::imap::decode_header_text(raw), subject) << subject.substr(0, 40);
    EXPECT_EQ(got.back().rcpt_to.size(), 60u);
    std::string to;
    for (const auto& r : recipients) to += (to.empty() ? "" : ", ") + r;
    EXPECT_EQ(unfolded(eml, "To"), to);
  }
  // Plain ASCII words stay readable: folded, not encoded.
  EXPECT_EQ(unfolded(sink.messages()[0].eml, "Subject"), latin);
}

// The login is accepted and RCPT is what the server refuses. Its code and its words do not appear
// in the failure, which has a fixed text.
TEST(SmtpSend, AServerThatFailsIsAFailure) {
  SmtpSink sink(ordered_json{{"logins", ordered_json::array({{{"user", "sink-user"}, {"password", "sink-password"}}})},
                             {"refuse", {{"RCPT", {{"code", 550}, {"text", "no such user"}}}}}});
  EXPECT_EQ(failure_of([&] {
              nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), {{"to", "bob@example.org"}, {"subject", "s"}, {"body", "b"}}, {},
                            PASSWORD);
            }),
            "SMTP send failed");
  EXPECT_TRUE(sink.messages().empty());
}

// A send's limit is its envelope's, 15 s as smtp_send makes it; the stall is
// timed out at a shorter one rather than waited out.
TEST(SmtpSend, AServerStallingAfterTheDataTimesOut) {
  // The sink takes the message and then does not answer its end, so the client is left waiting for
  // the final reply.
  SmtpSink sink(ordered_json{{"logins", ordered_json::array({{{"user", "sink-user"}, {"password", "sink-password"}}})},
                             {"stall", "EOM"}});
  const ordered_json mail = {{"to", "bob@example.org"}, {"subject", "s"}, {"body", "b"}};
  constexpr int LIMIT = 5;
  int given = 0;
  // Wraps the real delivery: it notes the limit smtp_send chose, then delivers a copy with a
  // shorter one, since the envelope it receives is const.
  const nt::SmtpConnection short_limit = [&](const nt::SmtpEnvelope& e) {
    given = e.timeout_seconds;
    nt::SmtpEnvelope shorter = e;
    shorter.timeout_seconds = LIMIT;
    return nt::smtps_deliver(shorter);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { nt::smtp_send(kavio::actions::read_smtp_settings(sink_config(sink)), mail, short_limit, PASSWORD); }), "SMTP send timed out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(given, 15) << "the envelope's limit, well within the action client's 35 s";
  // At least 4 s shows that the limit ended the wait and not an early error; the upper bound
  // leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(LIMIT - 1));
  EXPECT_LT(took, std::chrono::seconds(LIMIT + 15));
}

TEST(OneClick, AnswersAndRefusals) {
  const ordered_json cfg = ordered_json::object();
  // Answers every name with one public address, so no row that uses it depends on real name
  // service. The pin is left empty, as the request itself is replaced below.
  const nt::OneClickRoute public_dns{[](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; }, {}};
  // calls is the number of requests that may be made: 1 where the endpoint passed the check,
  // whatever the status, and 0 where the check refused it.
  struct Case {
    const char* name;
    std::string endpoint;
    int status;
    std::string reason;
    nt::OneClickRoute route;
    std::string outcome;
    int calls;
  } cases[] = {
      {"capital scheme", "HTTPS://lists.example.com/u?x=1", 200, "OK", public_dns, "one-click POST accepted (200 OK)", 1},
      {"redirect", "https://lists.example.com/u", 302, "Found", public_dns, "one-click POST accepted (302 Found)", 1},
      {"not found", "https://lists.example.com/u", 404, "Not Found", public_dns,
       "unsubscribe endpoint answered 404 Not Found", 1},
      {"plain http", "http://lists.example.com/u", 200, "OK", public_dns,
       "one-click unsubscribe requires an https:// endpoint", 0},
      {"loopback name", "https://localhost/u", 200, "OK", {}, nt::NOT_PUBLIC_ENDPOINT, 0},
      {"private literal", "https://10.1.2.3/u", 200, "OK", public_dns, nt::NOT_PUBLIC_ENDPOINT, 0},
      {"another port", "https://lists.example.com:8443/u", 200, "OK", public_dns, nt::NOT_PUBLIC_ENDPOINT, 0},
      {"credentials", "https://me@lists.example.com/u", 200, "OK", public_dns, nt::NOT_PUBLIC_ENDPOINT, 0},
      {"one private address", "https://lists.example.com/u", 200, "OK",
       {[](const std::string&) { return std::vector<std::string>{"93.184.216.34", "192.168.1.5"}; }, {}},
       nt::NOT_PUBLIC_ENDPOINT, 0},
      {"unresolvable", "https://lists.example.com/u", 200, "OK",
       {[](const std::string&) { return std::vector<std::string>{}; }, {}}, nt::NOT_PUBLIC_ENDPOINT, 0},
  };
  // The rows show the rules at work: 302 is accepted like 200 while 404 is a failure; an address
  // written into the URL is checked even though the resolver would answer with a public one; and
  // one private address among several refuses the host.
  for (const auto& c : cases) {
    int calls = 0;
    const nt::OneClickHttp http = [&](const std::string&, const std::string& body, double timeout) {
      ++calls;
      EXPECT_EQ(body, "List-Unsubscribe=One-Click");
      // The configuration is empty, so this is the default time-out.
      EXPECT_EQ(timeout, 15);
      return std::make_pair(c.status, c.reason);
    };
    std::string outcome;
    // The accepted text and the refusal land in the same variable, so one table column covers
    // both. Only TransportError is caught; another kind of exception would fail the test.
    try {
      outcome = nt::unsubscribe_post(kavio::actions::read_unsubscribe_settings(cfg), c.endpoint, http, c.route);
    } catch (const nt::TransportError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// Here the real HTTP client runs, with only name lookup and address pinning replaced.
TEST(OneClick, OnePostToTheCheckedAddressWithTheHostsCertificate) {
  HttpsFileServer server;
  server.script("/u", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"body", ""}});
  nt::OneClickRoute route;
  std::vector<std::string> checked;
  // The real answer for localhost is a loopback address, which the endpoint check would refuse.
  route.resolve = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; };
  // The checked public address stands for the loopback peer; TLS still
  // names and verifies "localhost".
  route.pin = [&](kavio::net::HttpRequest& req, const std::string& host, const std::vector<std::string>& addresses) {
    // Kept for the check below that the pin receives the very addresses the resolver gave.
    checked = addresses;
    // Redirects the connection alone: a request for localhost on port 443 goes to the peer's own
    // port, while the URL, and with it the name TLS verifies, stays the same.
    req.connect_to = {host + ":443:127.0.0.1:" + std::to_string(server.port())};
    req.ca_file = server.ca_file().string();
  };
  const std::string text =
      nt::unsubscribe_post(kavio::actions::read_unsubscribe_settings(
                               ordered_json{{"actions", {{"unsubscribe", {{"http_timeout_seconds", 5}}}}}}),
                           "https://localhost/u", {}, route);
  EXPECT_EQ(text, "one-click POST accepted (302 Found)");
  EXPECT_EQ(checked, std::vector<std::string>{"93.184.216.34"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u) << "the redirect is not followed";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/u");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The length of "List-Unsubscribe=One-Click": 16 + 1 + 9.
  EXPECT_EQ(requests[0].header("Content-Length"), "26");
}

TEST(Addresses, PlainAddrSpecsOnly) {
  // A domain without a dot is accepted, as the last one shows.
  for (const char* ok : {"bob@example.org", "a.b+c@sub.example.co", "x_y-z@host"}) EXPECT_TRUE(nt::plain_address(ok)) << ok;
  // Each breaks the form in its own way, among them a display name, a list, a missing part, a
  // blank, a quoted local part, a second @, a dot before the @ and a comment.
  for (const char* bad : {"Bob <bob@example.org>", "bob@example.org,carol@example.org", "bob", "@example.org",
                          "bob@", "bob @example.org", "\"b\"@example.org", "bob@@example.org", "bob.@example.org",
                          "bob@exa mple.org", "(c)bob@example.org"})
    EXPECT_FALSE(nt::plain_address(bad)) << bad;
  // 322 characters, all of them allowed ones: the length alone is enough for a refusal.
  EXPECT_FALSE(nt::plain_address(std::string(310, 'a') + "@example.org"));
}

}  // namespace
