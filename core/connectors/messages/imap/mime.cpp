#include "connectors/messages/imap/mime.hpp"
#include "util/msg_id.hpp"
#include "util/text.hpp"

#include <gmime/gmime.h>
#include <iconv.h>
#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kavio::connectors::messages::imap {

namespace {

void mime_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool mime_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}


bool mime_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A Latin-1 byte as UTF-8: one byte below 0x80, two above.
void mime_append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of a valid UTF-8 sequence at s[i], else 0.
std::size_t mime_utf8_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

std::string mime_crlf_to_lf(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Bytes in `charset` as UTF-8; undecodable bytes become U+FFFD, and an
// unknown charset reads as UTF-8.
std::string mime_decode_charset(std::string_view bytes, const char* charset) {
  if (!charset || !*charset || mime_iequals(charset, "utf-8") || mime_iequals(charset, "utf8") ||
      mime_iequals(charset, "us-ascii"))
    return valid_utf8(bytes);
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return valid_utf8(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // EILSEQ or a cut sequence at the end: one byte replaced, then on.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  g_mime_iconv_close(cd);
  return valid_utf8(out);
}

// RFC 2047 words decoded; 8-bit bytes read by GMime's charset fallbacks.
std::string mime_decode_header_text(const std::string& raw) {
  mime_init_once();
  char* d = g_mime_utils_header_decode_text(nullptr, raw.c_str());
  if (!d) return valid_utf8(raw);
  std::string out = valid_utf8(d);
  g_free(d);
  return out;
}

// Line breaks, with the blanks around them, become one blank.
std::string mime_one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pending = true;
      continue;
    }
    if (pending && (c == ' ' || c == '\t')) continue;
    if (pending) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      if (!out.empty()) out += ' ';
      pending = false;
    }
    out += c;
  }
  return out;
}

// Multipart nesting deeper than the bound is cut off where it begins, so the
// parser's recursion stays shallow; the parts before it still parse.
std::string_view mime_bounded(std::string_view raw) {
  std::size_t count = 0, pos = 0;
  static constexpr std::string_view key = "boundary";
  while (pos < raw.size()) {
    auto it = std::search(raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.end(), key.begin(), key.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    if (it == raw.end()) break;
    const std::size_t at = static_cast<std::size_t>(it - raw.begin());
    if (++count > MAX_MULTIPART_NESTING) {
      const std::size_t line = raw.rfind('\n', at);
      return raw.substr(0, line == std::string_view::npos ? 0 : line + 1);
    }
    pos = at + key.size();
  }
  return raw;
}

std::string mime_part_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return "";
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(reinterpret_cast<GMimeStreamMem*>(mem));
  std::string out = bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
  g_object_unref(mem);
  return out;
}

void mime_walk(GMimeObject* root, ParsedMail& mail) {
  std::vector<std::string> plain, rich;
  std::vector<GMimeObject*> stack{root};
  std::size_t visited = 0;
  while (!stack.empty()) {
    GMimeObject* obj = stack.back();
    stack.pop_back();
    if (!obj || ++visited > 10000) continue;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    const char* disposition = g_mime_object_get_disposition(obj);
    const bool attachment = disposition && mime_iequals(disposition, "attachment");
    if (attachment) {
      const char* name = g_mime_object_get_content_disposition_parameter(obj, "filename");
      if (!name) name = g_mime_object_get_content_type_parameter(obj, "name");
      std::string type;
      if (ct) {
        const char* t = g_mime_content_type_get_media_type(ct);
        const char* s = g_mime_content_type_get_media_subtype(ct);
        type = std::string(t ? t : "") + "/" + (s ? s : "");
      }
      mail.attachments.push_back({valid_utf8(name ? name : ""), valid_utf8(type)});
      continue;
    }
    if (GMIME_IS_MESSAGE_PART(obj) || (ct && g_mime_content_type_is_type(ct, "message", "rfc822"))) continue;
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      const int n = g_mime_multipart_get_count(mp);
      for (int i = n - 1; i >= 0; --i) stack.push_back(g_mime_multipart_get_part(mp, i));
      continue;
    }
    if (!GMIME_IS_PART(obj) || !ct) continue;
    const bool is_plain = g_mime_content_type_is_type(ct, "text", "plain");
    const bool is_html = !is_plain && g_mime_content_type_is_type(ct, "text", "html");
    if (!is_plain && !is_html) continue;
    const std::string bytes = mime_part_bytes(GMIME_PART(obj));
    std::string text = mime_crlf_to_lf(mime_decode_charset(bytes, g_mime_content_type_get_parameter(ct, "charset")));
    if (is_plain) plain.push_back(std::move(text));
    else rich.push_back(visible_text(text));
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      if (mime_blank(p)) continue;
      if (!out.empty()) out += "\n\n";
      out += p;
    }
    return out;
  };
  mail.body = join(plain);
  if (mail.body.empty()) mail.body = join(rich);
}

// Splits an address list value into (phrase, address) pairs.
std::vector<std::pair<std::string, std::string>> mime_addresses(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  mime_init_once();
  InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
  if (!list) return out;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (!ia || !INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    const char* name = internet_address_get_name(ia);
    out.emplace_back(valid_utf8(name ? name : ""), valid_utf8(addr ? addr : ""));
  }
  g_object_unref(list);
  return out;
}

// The raw display phrase of a From value: the text before "<", else the
// comment after the address.
std::string mime_raw_phrase(const std::string& value) {
  const auto lt = value.find('<');
  if (lt != std::string::npos) return util::trim(value.substr(0, lt), util::kLineBlanks);
  const auto open = value.find('(');
  const auto close = value.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return util::trim(value.substr(open + 1, close - open - 1), util::kLineBlanks);
  return "";
}

struct HtmlCollector {
  std::string text;
  std::vector<std::string> hidden;   // open head/style/script/template elements
};

bool html_hidden_tag(const std::string& name) {
  return name == "head" || name == "style" || name == "script" || name == "template";
}
bool html_break_before(const std::string& n) {
  return n == "p" || n == "br" || n == "h1" || n == "h2" || n == "h3" || n == "li" || n == "tr" || n == "div";
}
bool html_break_after(const std::string& n) { return n == "p" || n == "li" || n == "tr" || n == "div"; }

// Lowered by the C library's tolower, which follows the process locale; the kit's lowering is ASCII only.
std::string html_lower(const xmlChar* name) {
  std::string s = name ? reinterpret_cast<const char*>(name) : "";
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void html_on_start(void* ctx, const xmlChar* name, const xmlChar**) {
  auto* h = static_cast<HtmlCollector*>(ctx);
  const std::string n = html_lower(name);
  if (html_hidden_tag(n)) {
    h->hidden.push_back(n);
    return;
  }
  if (h->hidden.empty() && html_break_before(n)) h->text += '\n';
}

void html_on_end(void* ctx, const xmlChar* name) {
  auto* h = static_cast<HtmlCollector*>(ctx);
  const std::string n = html_lower(name);
  if (html_hidden_tag(n)) {
    // Closes back to its matching start; a stray end tag changes nothing.
    auto it = std::find(h->hidden.rbegin(), h->hidden.rend(), n);
    if (it != h->hidden.rend()) h->hidden.erase(std::next(it).base(), h->hidden.end());
    return;
  }
  if (h->hidden.empty() && html_break_after(n)) h->text += '\n';
}

void html_on_text(void* ctx, const xmlChar* ch, int len) {
  auto* h = static_cast<HtmlCollector*>(ctx);
  if (h->hidden.empty()) h->text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

int mime_month(std::string_view m) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (mime_iequals(m, names[i])) return i + 1;
  return 0;
}

}  // namespace

std::string decode_header_text(const std::string& raw) { return mime_decode_header_text(raw); }

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) mime_append_latin1(out, static_cast<unsigned char>(c));
  return out;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = mime_utf8_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (n == 1 && bytes[i] == '\0') {
      ++i;
      continue;   // NUL never reaches a row
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string cut_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

Headers header_block(std::string_view raw) {
  Headers out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) break;   // the end of the header block
    if ((line[0] == ' ' || line[0] == '\t')) {
      // Folded lines join with one blank.
      if (!out.empty()) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos) out.back().second.append(" ").append(line.substr(first));
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = util::trim(line.substr(0, colon), " \t");
    if (name.empty() || name.find(' ') != std::string::npos) continue;
    std::string value(line.substr(colon + 1));
    const auto lead = value.find_first_not_of(" \t");
    value.erase(0, lead == std::string::npos ? value.size() : lead);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (mime_iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> display_name(const std::string& from_value) {
  const std::string phrase = mime_raw_phrase(from_value);
  if (mime_blank(phrase)) return std::nullopt;
  std::string name = util::trim(mime_decode_header_text(phrase), " \t\r\n");
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  name = util::trim(name, " \t\r\n");
  if (name.empty() || name.rfind("=?", 0) == 0) return std::nullopt;
  const auto addrs = mime_addresses(from_value);
  const std::string address = addrs.empty() ? "" : addrs.front().second;
  if (!address.empty() && mime_iequals(name, address)) return std::nullopt;
  return cut_chars(mime_one_line(name), MAX_DISPLAY_NAME_CHARS);
}

ParsedMail parse_mail(std::string_view raw_in) {
  ParsedMail mail;
  const std::string_view raw = mime_bounded(raw_in);
  mail.headers = header_block(raw);
  if (auto s = header_value(mail.headers, "Subject")) mail.subject = mime_one_line(mime_decode_header_text(*s));
  if (auto from = header_value(mail.headers, "From")) {
    const auto addrs = mime_addresses(*from);
    if (!addrs.empty()) mail.from_address = addrs.front().second;
    mail.display_name = display_name(*from);
  }
  if (auto to = header_value(mail.headers, "To"))
    for (const auto& [phrase, addr] : mime_addresses(*to))
      if (!addr.empty()) mail.to_addresses.push_back(addr);
  mail.date = header_value(mail.headers, "Date");
  mime_init_once();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (message) {
    mime_walk(g_mime_message_get_mime_part(message), mail);
    g_object_unref(message);
  }
  return mail;
}

ReplyHeaders reply_headers(const Headers& headers) {
  ReplyHeaders r;
  if (auto from = header_value(headers, "From")) {
    const auto addrs = mime_addresses(*from);
    if (!addrs.empty()) r.from_address = addrs.front().second;
  }
  if (auto id = header_value(headers, "Message-ID")) r.message_id = util::msg_id(*id);
  if (auto to = header_value(headers, "Reply-To")) {
    std::string joined;
    for (const auto& [phrase, addr] : mime_addresses(*to))
      if (!addr.empty()) joined += (joined.empty() ? "" : ", ") + addr;
    if (!joined.empty()) r.reply_to = joined;
  }
  if (auto refs = header_value(headers, "References")) r.references = util::msg_id_chain(*refs);
  if (!r.references)
    if (auto parent = header_value(headers, "In-Reply-To")) r.references = util::msg_id_chain(*parent);
  return r;
}

void add_reply_fields(nlohmann::ordered_json& record, const ReplyHeaders& reply) {
  if (reply.message_id) record["message_id"] = *reply.message_id;
  if (reply.reply_to) record["reply_to"] = *reply.reply_to;
  if (reply.references) record["references"] = *reply.references;
}

std::string message_text(const ParsedMail& mail) {
  return cut_chars(mail.subject + "\n\n" + mail.body, MAX_MESSAGE_TEXT_CHARS);
}

std::string message_text(std::string_view raw) { return message_text(parse_mail(raw)); }

std::string subject_text(std::string_view raw) {
  const Headers h = header_block(raw);
  auto s = header_value(h, "Subject");
  return s ? mime_one_line(mime_decode_header_text(*s)) : "";
}

std::optional<util::Instant> parse_mail_date(std::string_view value) {
  std::string v(value);
  // Comments, such as "(UTC)", are dropped.
  std::string clean;
  int depth = 0;
  for (char c : v) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) clean += c;
  }
  std::vector<std::string> words;
  std::string cur;
  for (char c : clean) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  std::size_t i = 0;
  if (i < words.size() && !words[i].empty() && std::isalpha(static_cast<unsigned char>(words[i][0]))) ++i;   // day name
  if (words.size() < i + 5) return std::nullopt;
  auto digits = [](const std::string& s) { return !s.empty() && s.size() <= 4 && s.find_first_not_of("0123456789") == std::string::npos; };
  if (!digits(words[i]) || !digits(words[i + 2])) return std::nullopt;
  const int day = std::stoi(words[i]);
  const int month = mime_month(words[i + 1]);
  int year = std::stoi(words[i + 2]);
  if (words[i + 2].size() == 2) year += year < 50 ? 2000 : 1900;
  else if (words[i + 2].size() == 3) year += 1900;
  const std::string& time = words[i + 3];
  int hh = 0, mm = 0, ss = 0;
  {
    std::vector<std::string> t;
    std::string part;
    for (char c : time) {
      if (c == ':') {
        t.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    t.push_back(part);
    if (t.size() < 2 || t.size() > 3) return std::nullopt;
    for (const auto& p : t)
      if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    hh = std::stoi(t[0]);
    mm = std::stoi(t[1]);
    ss = t.size() == 3 ? std::stoi(t[2]) : 0;
  }
  if (month == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  const std::string& zone = words[i + 4];
  int offset = 0;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && zone.find_first_not_of("0123456789", 1) == std::string::npos) {
    if (zone == "-0000") return std::nullopt;
    const int hours = std::stoi(zone.substr(1, 2)), minutes = std::stoi(zone.substr(3, 2));
    if (minutes > 59) return std::nullopt;
    offset = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
  } else {
    static const std::pair<const char*, int> named[] = {{"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},
                                                        {"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                                                        {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
    bool found = false;
    for (const auto& [n, o] : named)
      if (mime_iequals(zone, n)) {
        offset = o;
        found = true;
      }
    if (!found) return std::nullopt;
  }
  // A day past the month's end rolls into the next month, as the parser allows up to 31.
  const long long days = std::chrono::sys_days(std::chrono::year_month_day{
                             std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}})
                             .time_since_epoch()
                             .count();
  const long long secs = days * 86400 + hh * 3600 + mm * 60 + (ss == 60 ? 59 : ss) - offset * 60LL;
  return util::Instant(std::chrono::seconds(secs));
}

std::string _msg_datetime(const std::optional<std::string>& date, const util::Clock& clock) {
  if (date)
    if (auto at = parse_mail_date(*date)) return util::iso_utc(*at);
  return util::iso_utc(clock.now());
}

util::Instant _backfill_cutoff(const ImapSettings& imap, const util::Clock& clock) {
  return clock.now() - std::chrono::hours(24 * imap.backfill_days);
}

std::string visible_text(std::string_view html) {
  if (html.empty()) return "";
  htmlSAXHandler sax{};
  sax.startElement = html_on_start;
  sax.endElement = html_on_end;
  sax.characters = html_on_text;
  sax.cdataBlock = html_on_text;
  HtmlCollector out;
  htmlParserCtxtPtr ctx = htmlCreatePushParserCtxt(&sax, &out, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctx) return "";
  htmlCtxtUseOptions(ctx, HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  // Fed in slices, so one huge text node is never asked for at once.
  constexpr std::size_t slice = 64 * 1024;
  for (std::size_t pos = 0; pos < html.size(); pos += slice)
    htmlParseChunk(ctx, html.data() + pos, static_cast<int>(std::min(slice, html.size() - pos)), 0);
  htmlParseChunk(ctx, nullptr, 0, 1);
  htmlFreeParserCtxt(ctx);
  std::string result;
  std::size_t pos = 0;
  const std::string& t = out.text;
  while (pos <= t.size()) {
    std::size_t end = t.find('\n', pos);
    if (end == std::string::npos) end = t.size();
    std::string line;
    bool space = false;
    for (std::size_t i = pos; i < end; ++i) {
      const char c = t[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        space = true;
        continue;
      }
      // A no-break space collapses like any blank.
      if (c == '\xC2' && i + 1 < end && t[i + 1] == '\xA0') {
        space = true;
        ++i;
        continue;
      }
      if (space && !line.empty()) line += ' ';
      space = false;
      line += c;
    }
    if (!line.empty()) {
      if (!result.empty()) result += '\n';
      result += line;
    }
    pos = end + 1;
  }
  return valid_utf8(result);
}

}  // namespace kavio::connectors::messages::imap
