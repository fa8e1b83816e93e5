// Message text from raw mail: the body rules (plain before HTML, attachments
// and forwarded messages left out), encoded words and charsets, display
// names, dates, the visible text of HTML and input that does not parse.
#include "connectors/messages/imap/mime.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace kavio::connectors::messages::imap {
namespace {

// Adds the carriage return that mail lines end with, so the cases can be written with \n alone:
// "a\nb" becomes "a\r\nb". Text passed in must not hold \r\n already, or it would come out as
// \r\r\n.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The headers must end with their own newline; the one added here then forms the empty line that
// separates them from the body.
std::string mail(const std::string& headers, const std::string& body) { return crlf(headers + "\n" + body); }

const std::string ALTERNATIVE = mail(
    "From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\n"
    "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\n"
    "Date: Tue, 15 Dec 2026 08:30:00 +0100\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\n",
    "--b1\n"
    "Content-Type: text/plain; charset=utf-8\n\n"
    "Plain words.\n"
    "--b1\n"
    "Content-Type: text/html; charset=utf-8\n\n"
    "<p>Rich words.</p>\n"
    "--b1--\n");

TEST(MailText, BodyRulesPickTheRightParts) {
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
  };
  // The expected text is the subject, an empty line, then the body with its line ends reduced to
  // \n. A plain part closed by a boundary loses its last newline, because that line break belongs
  // to the boundary, while a single-part plain body or an unclosed part keeps it: "Mine." against
  // "Kept.\n". In the quoted-printable case =FC=DF are ü and ß in ISO-8859-1, and the = at the
  // line end joins "Zweite " to "Zeile".
  const Case cases[] = {
      {"plain wins over html", ALTERNATIVE, "Grüße aus Köln\n\nPlain words."},
      {"blank plain gives the html's visible text",
       mail("Subject: S\nContent-Type: multipart/alternative; boundary=x\n",
            "--x\nContent-Type: text/plain\n\n   \n--x\nContent-Type: text/html\n\n<div>One</div><div>Two &amp; three</div>\n--x--\n"),
       "S\n\nOne\nTwo & three"},
      {"forwarded message and attachment contribute nothing",
       mail("Subject: Fwd\nContent-Type: multipart/mixed; boundary=m\n",
            "--m\nContent-Type: text/plain\n\nMine.\n"
            "--m\nContent-Type: message/rfc822\n\nSubject: inner\n\nInner text.\n"
            "--m\nContent-Type: text/plain; name=a.txt\nContent-Disposition: attachment; filename=a.txt\n\nAttached.\n"
            "--m--\n"),
       "Fwd\n\nMine."},
      {"quoted-printable html only",
       mail("Subject: News\nContent-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
            "<html><head><title>T</title><style>p{}</style></head><body><p>Gr=FC=DF Gott</p><script>x()</script>"
            "<p>Zweite =\nZeile</p></body></html>\n"),
       "News\n\nGrüß Gott\nZweite Zeile"},
      {"unknown charset reads as utf-8", mail("Subject: U\nContent-Type: text/plain; charset=x-nowhere\n", "caf\xC3\xA9\n"),
       "U\n\ncafé\n"},
      {"bad bytes are replaced", mail("Subject: B\nContent-Type: text/plain; charset=utf-8\n", "a\xFF" "b\n"),
       "B\n\na\xEF\xBF\xBD" "b\n"},
      {"bad base64 gives what decodes",
       mail("Subject: 64\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n", "SGVsbG8=!!!*\n"), "64\n\nHello"},
      {"no subject, no from, no date", mail("X-Other: 1\n", "Just text.\n"), "\n\nJust text.\n"},
      {"broken boundary keeps the text before it",
       mail("Subject: Broken\nContent-Type: multipart/mixed; boundary=zz\n", "--zz\nContent-Type: text/plain\n\nKept.\n"),
       "Broken\n\nKept.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_text(c.raw), c.text) << c.name;
}

TEST(MailText, TheTextIsCutToExactlyTwentyThousandCharacters) {
  const std::string subject = "Long one";
  std::string body;
  // 25,000 two-byte characters make 50,000 bytes, so a limit applied to bytes would give another
  // count than one applied to characters.
  for (int i = 0; i < 25000; ++i) body += "\xC3\xA4";   // ä, two bytes each
  const std::string text = message_text(mail("Subject: " + subject + "\nContent-Type: text/plain; charset=utf-8\n", body));
  std::size_t chars = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so the pair C3 A4 adds one character.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  // Subject and empty line count toward the limit: "Long one" and two newlines take 10 characters,
  // which leaves 19,990 of the 20,000 for the body.
  EXPECT_EQ(chars, MAX_MESSAGE_TEXT_CHARS);
  EXPECT_EQ(text.rfind(subject + "\n\n\xC3\xA4", 0), 0u);
}

TEST(MailText, DeepNestingAndGarbageNeverCrash) {
  std::string headers = "Subject: Deep\nContent-Type: multipart/mixed; boundary=b0\n";
  std::string body;
  // Each part's header names the boundary of the next level, b0 holding b1 and so on up to b10000,
  // and no level is ever closed.
  for (int i = 1; i <= 10000; ++i) body += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n";
  body += "--b10000\nContent-Type: text/plain\n\ndeep text\n";
  const std::string text = message_text(mail(headers, body));
  // Only the subject is checked here; whether the innermost text is reached is left open.
  EXPECT_EQ(text.rfind("Deep\n\n", 0), 0u);
  // The length is given because the input starts with NUL bytes: built from the bare literal, the
  // string would be empty.
  EXPECT_NO_THROW(message_text(std::string("\0\0\xFF\xFE garbage ==?=?= {12}\r\n", 24)));
  EXPECT_NO_THROW(message_text(""));
  EXPECT_NO_THROW(message_text(crlf("Subject: =?utf-8?B?!!!?=\nFrom: <\n\n")));
}

TEST(MailText, EightBitHeadersAndEncodedSubjects) {
  // The folded second line is not an encoded word, so its K=F6ln stays as written, and the fold
  // with its two blanks becomes one space.
  EXPECT_EQ(subject_text(crlf("Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\n  aus K=F6ln\n\n")), "Grüße aus K=F6ln");
  EXPECT_EQ(subject_text(crlf("Subject: Line one\n\tline two\n\n")), "Line one line two");
  // Raw 8-bit bytes come out as valid UTF-8, whatever they were.
  const std::string raw8 = subject_text(crlf("Subject: caf\xE9\n\n"));
  // An empty result would pass the UTF-8 comparison below, so it is ruled out first.
  EXPECT_FALSE(raw8.empty());
  EXPECT_EQ(valid_utf8(raw8), raw8);
}

TEST(MailText, DisplayNames) {
  struct Case {
    const char* from;
    std::optional<std::string> name;
  };
  // A name counts only if it says more than the address: blank names, names that are themselves an
  // address in whatever letter case, and an encoded word that never ends give no name.
  const Case cases[] = {
      {"Ana Sender <ana@example.org>", "Ana Sender"},
      {"\"Ana Sender\" <ana@example.org>", "Ana Sender"},
      {"=?UTF-8?Q?J=C3=BCrgen?= <j@example.org>", "Jürgen"},
      {"ana@example.org", std::nullopt},
      {"<ana@example.org>", std::nullopt},
      {"\"ANA@example.org\" <ana@example.org>", std::nullopt},
      {"ana@example.org <ana@example.org>", std::nullopt},
      {"=?x-unknown?Q?broken <b@example.org>", std::nullopt},
      {"   <c@example.org>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.from), c.name) << c.from;
  const std::string long_name(300, 'n');
  // The name is plain ASCII, so its size in bytes equals its number of characters.
  EXPECT_EQ(display_name(long_name + " <n@example.org>")->size(), MAX_DISPLAY_NAME_CHARS);
}

TEST(MailText, DatesCountOnlyWithAZone) {
  using std::chrono::seconds;
  struct Case {
    const char* date;
    std::optional<std::string> utc;
  };
  // Local time minus the offset gives UTC: 08:30 at -0230 is 11:00Z. In mail, -0000 means that the
  // sender's zone is unknown, so it gives no date, unlike +0000 and GMT.
  const Case cases[] = {
      {"Tue, 15 Dec 2026 08:30:00 +0100", "2026-12-15T07:30:00Z"},
      {"15 Dec 2026 08:30 -0230", "2026-12-15T11:00:00Z"},
      {"Tue, 15 Dec 2026 08:30:00 GMT", "2026-12-15T08:30:00Z"},
      {"Tue, 15 Dec 2026 08:30:00 +0000 (UTC)", "2026-12-15T08:30:00Z"},
      {"Tue, 15 Dec 2026 08:30:00 -0000", std::nullopt},
      {"Tue, 15 Dec 2026 08:30:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = parse_mail_date(c.date);
    EXPECT_EQ(at ? std::optional<std::string>(util::iso_utc(*at)) : std::nullopt, c.utc) << c.date;
  }
  // The fixed clock stands at 2026-03-01T12:00:00Z; a mail without a usable date takes this time
  // instead.
  const util::FixedClock clock(util::Instant(seconds(1772366400)));
  EXPECT_EQ(_msg_datetime(std::nullopt, clock), "2026-03-01T12:00:00Z");
  EXPECT_EQ(_msg_datetime(std::string("Tue, 15 Dec 2026 08:30:00 -0000"), clock), "2026-03-01T12:00:00Z");
  // Empty settings reach back three days, from 1 March over the 28 days of February to the 26th;
  // the next check sets ten days and lands on the 19th.
  EXPECT_EQ(util::iso_utc(_backfill_cutoff(read_imap_settings(nlohmann::ordered_json::object()), clock)), "2026-02-26T12:00:00Z");
  EXPECT_EQ(util::iso_utc(_backfill_cutoff(read_imap_settings(nlohmann::ordered_json{{"mail", {{"backfill_days", 10}}}}), clock)),
            "2026-02-19T12:00:00Z");
}

TEST(MailText, VisibleTextOfHtml) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Blocks, list items and table rows start new lines, while cells of one row are joined with
  // nothing between them ("ab"). Runs of blanks shrink to one, and the "<" inside a script does
  // not start a tag.
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"x<br>y", "x\ny"},
      {"<head><title>t</title></head><body>  many    blanks\t here </body>", "many blanks here"},
      {"<style>a{}</style><template>hidden</template>shown", "shown"},
      {"<script>if (a < b) x();</script>after", "after"},
      {"<ul><li>one</li><li>two</li></ul>", "one\ntwo"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "ab\nc"},
      {"&lt;tag&gt; &#228; &auml;", "<tag> ä ä"},
      // A heading breaks the line before it only.
      {"<h1>Title</h1>text", "Titletext"},
      {"<h2>Title</h2><p>text</p>", "Title\ntext"},
      {"<img src=\"http://example.org/x.png\">", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.html), c.text) << c.html;
}

TEST(MailText, HeaderBlockUnfoldsAndStopsAtTheBody) {
  const Headers h = header_block(crlf("List-Unsubscribe: <mailto:u@example.org>,\n <https://example.org/u>\nX: 1\n\nBody: no\n"));
  // ASSERT stops the test here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].first, "List-Unsubscribe");
  EXPECT_EQ(h[0].second, "<mailto:u@example.org>, <https://example.org/u>");
  // The stored name is "X", so this also shows that lookup ignores letter case.
  EXPECT_EQ(header_value(h, "x"), "1");
  EXPECT_FALSE(header_value(h, "Body"));
}

}  // namespace
}  // namespace kavio::connectors::messages::imap
