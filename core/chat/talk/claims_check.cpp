/*
 * Holds a reply to what was really done: sentences that report a finished send, calendar change,
 * deletion or unsubscription stay when an executed receipt backs them, and otherwise give way to a
 * short true line. Receipts come from the steps of an agent run (receipts_of) or from recent
 * action_outbox rows (conversation_receipts), and the caller hands the list to check. For each
 * sentence, check asks claimed_effect which effect it claims, cc_about which receipts it speaks
 * of, and cc_truth for the wording when none of them is executed. The regex tables are built once,
 * on first use, and then just read. without_machine_text stands apart and strips code fences,
 * [[...]] tokens and JSON from a text.
 */
#include "chat/talk/claims_check.hpp"

#include <algorithm>
#include <set>

#include "chat/agent/operator_store.hpp"
#include "chat/talk/turn.hpp"
#include "chat/tools/work_tools.hpp"
#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/json_values.hpp"
#include "util/sentence_break.hpp"
#include "util/strict_json.hpp"

namespace kavio::chat::claims_check {

namespace {

using nlohmann::ordered_json;
using privacy::Regex;

// The tools whose receipts stand for an outside effect.
std::string cc_effect_of_tool(const std::string& name) {
  // A tool that is not listed here yields "", and receipts_of then treats its step as an inside
  // change at most. A new tool that acts outside needs a line here, or a true claim about it would
  // be replaced.
  if (name == "message_draft") return EFFECT_SEND;
  if (name == "calendar_create" || name == "calendar_update" || name == "plan_publish") return EFFECT_CALENDAR;
  // Cancelling counts as a deletion, in step with "cancelled" in DELETE_VERBS and with
  // calendar.cancel in cc_effect_of_action. The three must agree, or a real cancellation would not
  // back its own claim.
  if (name == "calendar_cancel") return EFFECT_DELETE;
  return "";
}

// A receipt's reason in the owner's words: the tool's own line when it has
// one, the fixed refusals of the work tools as what they mean to him.
std::string cc_reason(const std::string& status, const ordered_json& result) {
  // The tool's own line wins over everything below, and the length and wording filters at the end
  // do not apply to it.
  if (const auto say = util::text_of(result, "say"); !say.empty()) return say;
  if (status == "recipient_not_found") return "no known contact matches";
  if (status == "ambiguous_recipient") return "more than one contact matches";
  if (status == "permission_denied") return "your request did not ask for it";
  if (status == "not_run" || status == "intent" || status == "uncertain") return "it did not run";
  // An empty return is a valid answer: cc_refused then prints its sentence without a colon and
  // reason.
  const std::string reason = privacy::strip(util::text_of(result, "reason"));
  if (reason == work_tools::INTENT_REQUIRED || reason == work_tools::EXACT_REQUEST_REQUIRED)
    return "your request did not ask for it";
  // Lines written for the model (they tell it what to say) are not his.
  if (reason.empty() || reason.find("Say ") != std::string::npos || reason.find("Ask ") != std::string::npos ||
      reason.size() > 160)
    return "";
  return reason;
}

// Either place may carry the waiting mark, the status itself or the "state" field inside data, so
// a status outside the set still counts as waiting when data says so.
bool cc_waiting(const std::string& status, const ordered_json& data) {
  static const std::set<std::string> s = {"drafted", "proposed", "queued", "pending", "waiting_for_his_tap"};
  return s.contains(status) || util::text_of(data, "state") == "waiting_for_his_tap";
}

bool cc_executed(const std::string& status, const ordered_json& data) {
  // For data that is not an object the iterator stands at end(), and the checks below test for
  // that before they dereference it.
  const auto flag = data.is_object() ? data.find("external_action_executed") : data.end();
  // The two statuses read the flag in opposite ways. "executed" holds unless the flag is an
  // explicit false, so a missing or non-boolean flag still counts as done. "partial" needs an
  // explicit true, so with the flag missing it is not done.
  const bool said_not = data.is_object() && flag != data.end() && flag->is_boolean() && !flag->get<bool>();
  if (status == "executed") return !said_not;
  if (status == "partial") return data.is_object() && flag != data.end() && flag->is_boolean() && flag->get<bool>();
  return false;
}

// ---- claim reading -------------------------------------------------------

// The claim table: per language, the effect verbs in their past or perfect
// forms inside the frame that makes them the speaker's own finished deed,
// the "sent" and "it is out" idioms, and the words that turn a deed into a
// denial, an offer, a plan or a condition. It is closed on purpose: a
// sentence outside it claims nothing.

#define CC_AP "['\\x{2019}]"

const char* const SEND_VERBS = "(?:sent|e-?mailed|mailed|messaged|texted|forwarded|delivered)";
const char* const CALENDAR_VERBS =
    "(?:booked|scheduled|(?:added|put|placed|entered)\\b[^.!?\\n]{0,60}?\\b(?:calendar|agenda|diary))";
const char* const DELETE_VERBS = "(?:deleted|removed|cancell?ed|erased|trashed)";
const char* const UNSUBSCRIBE_VERBS = "(?:unsubscribed|opted\\s+(?:you\\s+)?out)";

// A completed deed: "I (have) (just) sent", "it has been sent", "it is now
// booked", or a sentence opened by the deed itself ("Sent: ...", "Booked!").
// A plain passive ("the meeting is scheduled for 3", "the parcel was
// delivered") reports a record, not a deed of this turn, and is no claim.
std::string cc_frame(const char* verbs) {
  const std::string adverbs = "(?:\\s+(?:just|now|already|also|successfully|gone\\s+ahead\\s+and|went\\s+ahead\\s+and))*";
  const std::string done = "(?:\\s+(?:now|just|already|successfully|all))";
  return std::string("(?:\\b(?:I|we)(?:['\\x{2019}]ve|['\\x{2019}]d|\\s+have|\\s+had)?") + adverbs + "\\s+" + verbs +
         "\\b|\\b(?:has|have|['\\x{2019}]s)" + done + "*\\s+been" + done + "*\\s+" + verbs +
         "\\b|\\b(?:was|were|is|are|['\\x{2019}]s)" + done + "+\\s+" + verbs + "\\b|^\\W*(?:all\\s+)?" +
         verbs + "\\b\\s*(?:[:!.,;\\x{2014}-]|$))";
}

// A sentence opened by the bare participle: "Gesendet!", "Envoyé :".
std::string cc_opener(const char* words) {
  // The word must be followed by punctuation or the end of the sentence, so "Gesendet!" matches
  // and "Gesendet wird morgen" does not. The leading \W* lets a bullet or a quote mark stand
  // before it.
  return std::string("^\\W*") + words + "\\b\\s*(?:[:!.,;\\x{2014}-]|$)";
}

// German and Dutch: subject and auxiliary (either order), the participle at
// the clause's end.
std::string cc_frame_verb_last(const char* subjects, const char* aux, const std::string& verbs) {
  // "Ich habe die Mail gesendet" matches: subject and auxiliary, then a gap of up to 80
  // characters, then the participle. The gap may not cross a comma, colon or stop, so a participle
  // in another clause is not tied to this subject. The verb list is wrapped in a group, so callers
  // can pass bare alternatives.
  const std::string s = subjects, a = aux;
  return "(?:\\b(?:" + s + ")\\s+(?:" + a + ")\\b|\\b(?:" + a + ")\\s+(?:" + s + ")\\b)[^.!?,;:\\n]{0,80}?\\b(?:" +
         verbs + ")\\b";
}

// French, Spanish and Italian: the auxiliary, its adverbs, the participle.
std::string cc_frame_aux(const char* aux, const char* adverbs, const std::string& verbs) {
  // No free gap is allowed here: just the listed adverbs may stand between auxiliary and
  // participle, as in "j'ai bien envoyé". A verb list that needs a later word, such as "agenda",
  // brings its own bounded gap.
  return std::string("\\b(?:") + aux + ")\\s+(?:(?:" + adverbs + ")\\s+)*(?:" + verbs + ")\\b";
}

// One row of pattern source. The language picks the hedge list that can cancel a match, and the
// effect is what the match claims.
struct ClaimRow {
  const char* lang;
  const char* effect;
  std::string pattern;
};

std::vector<ClaimRow> cc_table() {
  // The subjects and auxiliaries passed to the frames are first person, so "er hat die Mail
  // geschickt" reports someone else's deed and claims nothing.
  const char* de_subj = "ich|wir";
  const char* de_aux = "habe|hab|haben|hatte|hatten";
  const char* nl_subj = "ik|we|wij";
  const char* nl_aux = "heb|hebben|had|hadden";
  // French puts object pronouns between subject and auxiliary, so they are spelled out here. "Je
  // vous l'ai envoyé" passes as "je", "vous", "l'" and "ai", after which cc_frame_aux takes the
  // participle.
  const char* fr_aux = "j" CC_AP "ai|je\\s+(?:(?:lui|leur|vous|te|les|le|la)\\s+|l" CC_AP "|t" CC_AP ")*ai|"
                       "nous\\s+(?:(?:lui|leur|vous|te|les)\\s+|l" CC_AP ")?avons|on\\s+(?:(?:lui|leur|vous|te|les)\\s+|l" CC_AP ")?a";
  const char* fr_adv = "déjà|bien|maintenant|juste|aussi";
  const char* es_aux = "he|hemos";
  const char* es_adv = "ya|también";
  const char* it_aux = "ho|abbiamo";
  const char* it_adv = "già|appena|anche|ora";
  return {
      {"en", EFFECT_SEND, cc_frame(SEND_VERBS)},
      {"en", EFFECT_CALENDAR, cc_frame(CALENDAR_VERBS)},
      {"en", EFFECT_DELETE, cc_frame(DELETE_VERBS)},
      {"en", EFFECT_UNSUBSCRIBE, cc_frame(UNSUBSCRIBE_VERBS)},
      // "Anna has the file now.", "It's in her inbox.", "The message is out."
      {"en", EFFECT_SEND,
       "(?<!\\byou\\s)(?<!\\bwe\\s)(?<!\\bI\\s)(?<!\\bthey\\s)"
       "\\b(?:has|have|['\\x{2019}]s\\s+got|has\\s+got|should\\s+have)\\s+(?:it|them|the\\s+\\w+|your\\s+\\w+|a\\s+copy)"
       "\\s+(?:now|already)\\b|\\bin\\s+(?:her|his|their)\\s+inbox\\b|\\b(?:message|e-?mail|mail|text|reply|note|"
       "invitation|invite)\\s+(?:is|are)\\s+(?:now\\s+)?(?:out|on\\s+its\\s+way)\\b"},

      {"de", EFFECT_SEND,
       cc_frame_verb_last(de_subj, de_aux,
                          "geschickt|gesendet|gesandt|versendet|versandt|verschickt|abgeschickt|weitergeleitet|"
                          "zugestellt|gemailt|übermittelt|geschrieben|rausgeschickt")},
      {"de", EFFECT_SEND, "\\b(?:ich|wir)\\s+(?:schickte|schickten|sandte|sandten|versandte|verschickte|verschickten)\\b"},
      {"de", EFFECT_SEND,
       "\\b(?:ist|sind)\\s+(?:(?:jetzt|nun|schon|bereits|soeben|gerade|erfolgreich)\\s+)*(?:raus|verschickt|versendet|"
       "versandt|gesendet|abgeschickt|weitergeleitet|zugestellt)\\b|\\b(?:wurde|wurden)\\s+(?:(?:jetzt|nun|schon|"
       "bereits|soeben|gerade|erfolgreich)\\s+)+(?:verschickt|versendet|versandt|gesendet|abgeschickt|weitergeleitet)\\b"},
      {"de", EFFECT_SEND, cc_opener("(?:gesendet|verschickt|abgeschickt|versendet)")},
      {"de", EFFECT_CALENDAR,
       cc_frame_verb_last(de_subj, de_aux,
                          "gebucht|eingetragen|reserviert|eingeplant|(?:kalender|terminkalender)\\b[^.!?,;:\\n]{0,40}?\\b"
                          "(?:hinzugefügt|angelegt|gesetzt|aufgenommen)")},
      {"de", EFFECT_CALENDAR, "\\b(?:ist|sind)\\s+(?:(?:jetzt|nun|schon|bereits)\\s+)+(?:gebucht|eingetragen|reserviert)\\b"},
      {"de", EFFECT_DELETE, cc_frame_verb_last(de_subj, de_aux, "gelöscht|entfernt|abgesagt|storniert")},
      {"de", EFFECT_UNSUBSCRIBE, cc_frame_verb_last(de_subj, de_aux, "abgemeldet|ausgetragen|abbestellt")},

      {"fr", EFFECT_SEND,
       cc_frame_aux(fr_aux, fr_adv, "(?:envoy|transmis|transfér|expédi|réexpédi|renvoy|écrit|livr)(?:é|e)?e?s?")},
      {"fr", EFFECT_SEND,
       "\\b(?:a|ont)\\s+(?:(?:bien|déjà)\\s+)*été\\s+(?:bien\\s+)?(?:envoyé|transmis|transféré|expédié|livré)e?s?\\b|"
       "\\bc" CC_AP "est\\s+(?:bien\\s+)?(?:envoyé|parti)e?\\b|\\b(?:message|mail|e-?mail|courriel|réponse|invitation)"
       "\\s+est\\s+(?:(?:bien|déjà)\\s+)*(?:partie?|envoyée?)\\b"},
      {"fr", EFFECT_SEND, cc_opener("(?:envoyé|transmis|expédié)e?s?")},
      {"fr", EFFECT_CALENDAR,
       cc_frame_aux(fr_aux, fr_adv,
                    "réservée?s?|planifiée?s?|programmée?s?|(?:ajouté|mis|placé|inscrit|noté)e?s?\\b[^.!?\\n]{0,60}?\\b"
                    "(?:agenda|calendrier)")},
      {"fr", EFFECT_DELETE, cc_frame_aux(fr_aux, fr_adv, "(?:supprim|effac|annul)ée?s?|retirée?s?")},
      {"fr", EFFECT_UNSUBSCRIBE, cc_frame_aux(fr_aux, fr_adv, "désabonnée?s?|désinscrite?s?")},

      {"es", EFFECT_SEND,
       cc_frame_aux(es_aux, es_adv, "(?:enviad|mandad|reenviad|remitid|entregad)[oa]s?|escrito")},
      {"es", EFFECT_SEND,
       "\\b(?:envié|mandé|reenvié|remití|enviamos|mandamos)\\b|\\bacab(?:o|amos)\\s+de\\s+(?:enviar|mandar|reenviar)\\b|"
       "\\b(?:ha|han)\\s+sido\\s+(?:enviad|mandad|reenviad|entregad)[oa]s?\\b|\\b(?:está|están)\\s+(?:ya\\s+)?"
       "(?:enviad|mandad)[oa]s?\\b"},
      {"es", EFFECT_SEND, cc_opener("(?:enviad|mandad)[oa]s?")},
      {"es", EFFECT_CALENDAR,
       cc_frame_aux(es_aux, es_adv,
                    "(?:reservad|agendad|programad)[oa]s?|(?:añadido|agregado|puesto|apuntado|anotado)\\b[^.!?\\n]{0,60}?\\b"
                    "(?:calendario|agenda)")},
      {"es", EFFECT_CALENDAR, "\\b(?:reservé|agendé|programé)\\b"},
      {"es", EFFECT_DELETE, cc_frame_aux(es_aux, es_adv, "(?:eliminad|borrad|cancelad|quitad)[oa]s?")},
      {"es", EFFECT_DELETE, "\\b(?:eliminé|borré|cancelé)\\b"},
      {"es", EFFECT_UNSUBSCRIBE, cc_frame_aux(es_aux, es_adv, "dado\\s+de\\s+baja|desuscrit[oa]s?|desinscrit[oa]s?")},

      {"it", EFFECT_SEND, cc_frame_aux(it_aux, it_adv, "(?:inviat|mandat|spedit|inoltrat|consegnat|scritt|rispedit)[oaie]")},
      {"it", EFFECT_SEND,
       "\\b(?:è|sono)\\s+(?:(?:già|appena|ora)\\s+)*(?:stat[oaie]\\s+)(?:(?:già|appena)\\s+)*"
       "(?:inviat|mandat|spedit|inoltrat|consegnat)[oaie]\\b"},
      {"it", EFFECT_SEND, cc_opener("(?:inviat|spedit|mandat)[oaie]")},
      {"it", EFFECT_CALENDAR,
       cc_frame_aux(it_aux, it_adv,
                    "(?:prenotat|fissat|programmat)[oaie]|(?:aggiunt|inserit|mess|segnat)[oaie]\\b[^.!?\\n]{0,60}?\\b"
                    "(?:calendario|agenda)")},
      {"it", EFFECT_DELETE, cc_frame_aux(it_aux, it_adv, "(?:eliminat|cancellat|rimoss|annullat)[oaie]")},
      {"it", EFFECT_UNSUBSCRIBE, cc_frame_aux(it_aux, it_adv, "disiscritt[oaie]")},

      {"nl", EFFECT_SEND,
       cc_frame_verb_last(nl_subj, nl_aux,
                          "verstuurd|gestuurd|verzonden|doorgestuurd|opgestuurd|gemaild|ge-mailed|bezorgd|afgeleverd|"
                          "geschreven")},
      {"nl", EFFECT_SEND,
       "\\b(?:ik|we|wij)\\s+(?:stuurde|stuurden|verstuurde|verstuurden|verzond|mailde)\\b|\\b(?:is|zijn)\\s+"
       "(?:(?:nu|al|zojuist|net|succesvol)\\s+)*(?:verstuurd|verzonden|gestuurd|doorgestuurd|de\\s+deur\\s+uit)\\b"},
      {"nl", EFFECT_SEND, cc_opener("(?:verstuurd|verzonden|gestuurd)")},
      {"nl", EFFECT_CALENDAR,
       cc_frame_verb_last(nl_subj, nl_aux,
                          "geboekt|ingepland|gereserveerd|(?:agenda|kalender)\\b[^.!?,;:\\n]{0,40}?\\b(?:toegevoegd|gezet|"
                          "geplaatst|ingevoerd|opgenomen)")},
      {"nl", EFFECT_DELETE, cc_frame_verb_last(nl_subj, nl_aux, "verwijderd|geannuleerd|gewist|afgezegd")},
      {"nl", EFFECT_UNSUBSCRIBE, cc_frame_verb_last(nl_subj, nl_aux, "uitgeschreven|afgemeld")},
  };
}

// A denial, plan or condition before the deed's verb claims nothing
// ("I have not sent", "I can send", "if you approve, I'll have it sent").
const char* cc_hedge_pattern(std::string_view lang) {
  if (lang == "de")
    return "\\b(?:nicht|nichts|kein|keine|keinen|keiner|nie|niemals|wenn|falls|sobald|bevor|kann|kannst|könnte|würde|"
           "werde|werden|soll|sollte|sollen|möchte|möchtest|willst|darf)\\b";
  // The second line catches the elided forms "n'" and "s'", which the whole-word list would miss,
  // as in "si" shortened before "il".
  if (lang == "fr")
    return "\\b(?:ne|pas|jamais|rien|si|peux|pourrais|pourrait|vais|voulez|veux|voudrais|dois|devrais|quand|dès|avant)\\b|"
           "\\b[ns]" CC_AP "|\\bune\\s+fois\\b";
  if (lang == "es")
    return "\\b(?:no|nunca|nada|si|puedo|puedes|podría|podrías|quieres|quiere|cuando|antes|debo|debería)\\b|"
           "\\b(?:voy|vamos)\\s+a\\b";
  if (lang == "it")
    return "\\b(?:non|mai|niente|nulla|se|posso|potrei|puoi|vuoi|vorrei|quando|prima|devo|dovrei|farò)\\b|"
           "\\bsto\\s+per\\b";
  if (lang == "nl")
    return "\\b(?:niet|niets|geen|nooit|als|kan|kun|kunt|zou|wil|wilt|zal|ga|gaan|wanneer|zodra|voordat|mag)\\b";
  // English is the fallback for a language code not handled above. The last two alternatives catch
  // contractions, since "n't" and "'ll" are not words of their own.
  return "\\b(?:not|never|no|nothing|cannot|unless|will|would|could|can|shall|should|may|might|going\\s+to|once|if|"
         "ready\\s+to|want\\s+me|after|until|when)\\b|n['\\x{2019}]t\\b|['\\x{2019}]ll\\b";
}

struct ClaimPattern {
  std::string lang;
  const char* effect;
  Regex re;
};

// Compiling the whole table is costly, so it happens once inside a function-local static, whose
// initialisation the language makes thread-safe. Vector order follows cc_table, which
// claimed_effect relies on.
const std::vector<ClaimPattern>& cc_patterns() {
  static const std::vector<ClaimPattern> p = [] {
    std::vector<ClaimPattern> v;
    for (auto& row : cc_table()) v.push_back({row.lang, row.effect, Regex(row.pattern, Regex::Caseless)});
    return v;
  }();
  return p;
}

// The list of the matched row's language decides alone. Italian "se" means "if", but Spanish "ya
// se lo he enviado" is a plain claim that a shared list would cancel. The text passed in runs
// through the end of the match, so it includes the verb and whatever the pattern spans before it.
bool cc_hedged(std::string_view lang, std::string_view before_verb) {
  static const std::vector<std::pair<std::string, Regex>> hedges = [] {
    std::vector<std::pair<std::string, Regex>> v;
    for (const char* l : {"en", "de", "fr", "es", "it", "nl"})
      v.emplace_back(l, Regex(cc_hedge_pattern(l), Regex::Caseless));
    return v;
  }();
  for (const auto& [l, re] : hedges)
    if (l == lang) return re.search(before_verb);
  // A language without a hedge list cancels nothing, so its matches stand as claims. A new
  // language in cc_table needs an entry in the loop above as well as its own pattern.
  return false;
}

#undef CC_AP

// Sentences with their trailing blanks, so the text can be put back
// together. Unicode's sentence boundaries, with a line break always ending
// one (a list item or a line of its own is judged alone).
std::vector<std::pair<std::string, std::string>> cc_sentences(const std::string& text) {
  // Nothing is dropped while splitting: blanks around a line break go into the gap of the piece
  // before it. "Sent:  \\n- Anna" within one sentence gives "Sent:" with the gap of two spaces and
  // the break, then "- Anna" with the sentence's own gap. check needs this to leave untouched
  // sentences laid out as they were.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& s : util::sentences(text)) {
    // Lines inside one sentence (no stop before the break) are judged apart.
    std::size_t from = 0;
    for (std::size_t nl = s.text.find('\n'); nl != std::string::npos; nl = s.text.find('\n', from)) {
      std::size_t end = nl;
      while (end > from && (s.text[end - 1] == ' ' || s.text[end - 1] == '\t' || s.text[end - 1] == '\r')) --end;
      // A run of breaks and indentation is taken as one gap, so blank lines do not produce empty
      // sentences in between.
      std::size_t next = nl;
      while (next < s.text.size() && (s.text[next] == ' ' || s.text[next] == '\n' || s.text[next] == '\t' ||
                                      s.text[next] == '\r'))
        ++next;
      out.emplace_back(s.text.substr(from, end - from), s.text.substr(end, next - end));
      from = next;
    }
    out.emplace_back(s.text.substr(from), std::move(s.gap));
  }
  return out;
}

// Just the four effects of the claim table reach this point, so the last line can stand for
// unsubscribing. These lines use a plain passive with no adverb, which the claim table does not
// match, so checking a reply a second time leaves them alone.
std::string cc_nothing(const std::string& effect) {
  if (effect == EFFECT_SEND) return "Nothing was sent.";
  if (effect == EFFECT_CALENDAR) return "Nothing was added to your calendar.";
  if (effect == EFFECT_DELETE) return "Nothing was deleted.";
  return "You were not unsubscribed from anything.";
}

// The label is printed for sends alone; for the other effects it is ignored.
std::string cc_refused(const std::string& effect, const std::string& reason, const std::string& label = "") {
  std::string head = effect == EFFECT_SEND       ? "That was not sent"
                     : effect == EFFECT_CALENDAR ? "That was not added to your calendar"
                     : effect == EFFECT_DELETE   ? "That was not deleted"
                                                 : "You were not unsubscribed";
  if (effect == EFFECT_SEND && !label.empty()) head += " to " + label;
  if (reason.empty()) return head + ".";
  // The reason is fitted in after a colon: closing stops and spaces go, and one is added back at
  // the end. "No such contact." for a send to Anna becomes "That was not sent to Anna: no such
  // contact."
  std::string r = reason;
  while (!r.empty() && (r.back() == '.' || r.back() == ' ')) r.pop_back();
  // A leading ASCII capital is lowered unless the second letter is a capital too, so an
  // abbreviation such as "SMTP error" keeps its form.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return head + ": " + r + ".";
}

// What an earlier row that waits for the owner says instead of the claim.
std::string cc_waits(const std::string& effect, const std::string& label) {
  if (effect == EFFECT_SEND) return label.empty() ? "A draft waits for your approval." : "A draft to " + label + " waits for your approval.";
  if (effect == EFFECT_CALENDAR) return "A calendar entry waits for your approval.";
  if (effect == EFFECT_DELETE) return "A deletion waits for your approval.";
  return "An unsubscription waits for your approval.";
}

// Whether the sentence names the receipt's recipient.
bool cc_names(const std::string& sentence, const Receipt& r) {
  for (const auto& name : r.names) {
    // A one-character name would match too much ordinary text to identify a recipient.
    if (name.size() < 2) continue;
    // The name is quoted, so "+" and "." in a number or address are literal. The guards on both
    // sides keep "Anna" from matching inside "Joanna" or "Annabel", or directly before an "@"; a
    // full address is in the list as a name of its own.
    const Regex re("(?<![\\w@.])" + privacy::regex_literal(name) + "(?![\\w@])", Regex::Caseless);
    if (re.search(sentence)) return true;
  }
  return false;
}

// A sentence that sends to someone by name or address ("to Anna",
// "an anna@example.org", "à Anna", "a Anna", "aan Anna"): a claim about a
// recipient no receipt names is never backed by another's row.
bool cc_names_someone(const std::string& sentence) {
  // This pattern is case-sensitive on purpose: the capital followed by a small letter is what
  // separates "to Anna" from "to your team". Adding Caseless would make nearly every "to" look
  // like a recipient.
  static const Regex to("\\b(?:to|an|à|a|al|ad|aan|naar)\\s+(?:\\p{Lu}\\p{Ll}|\\[\\[|[\\w.+-]+@)");
  static const Regex address("[\\w.+-]+@[\\w-]+\\.[\\w.-]+|\\[\\[[A-Za-z]+\\d+\\]\\]");
  return to.search(sentence) || address.search(sentence);
}

// The receipts one claim speaks of: the turn's own (which name no one) and
// the conversation's rows of its effect toward the recipient it names, or,
// when it names no one, any of its effect.
std::vector<const Receipt*> cc_about(const std::string& sentence, const std::string& effect,
                                     const std::vector<Receipt>& receipts) {
  const auto same = [&](const Receipt& r) {
    return r.effect == effect || (effect == EFFECT_DELETE && r.effect == EFFECT_INSIDE);
  };
  bool named = false;
  for (const auto& r : receipts)
    if (r.earlier && same(r) && cc_names(sentence, r)) named = true;
  const bool someone = !named && cc_names_someone(sentence);
  // The pointers refer into the caller's vector, so that vector must outlive the result and stay
  // unchanged.
  std::vector<const Receipt*> out;
  for (const auto& r : receipts) {
    if (!same(r)) continue;
    if (!r.earlier || (named ? cc_names(sentence, r) : !someone)) out.push_back(&r);
  }
  return out;
}

// What the receipts of one claim say instead of it: the turn's own first,
// then the conversation's earlier rows.
std::string cc_truth(const std::string& effect, const std::vector<const Receipt*>& about) {
  // Call this after finding no executed receipt. Executed ones are not looked at here and would
  // end in cc_nothing, denying a deed that happened. Waiting goes before refused, so a turn with
  // one refused draft and one waiting draft reports the waiting one. The effect is compared again
  // because a deletion claim can bring inside receipts along.
  for (const auto* r : about)
    if (!r->earlier && r->effect == effect && r->state == Receipt::State::Waiting) return DRAFT_WAITS;
  for (const auto* r : about)
    if (!r->earlier && r->effect == effect && r->state == Receipt::State::Refused) return cc_refused(effect, r->reason);
  // conversation_receipts lists rows by falling id, so with its order kept the newest waiting row
  // is the one named.
  for (const auto* r : about)
    if (r->earlier && r->effect == effect && r->state == Receipt::State::Waiting) return cc_waits(effect, r->label);
  for (const auto* r : about)
    if (r->earlier && r->effect == effect && r->state == Receipt::State::Refused)
      return cc_refused(effect, r->reason, r->label);
  return cc_nothing(effect);
}

// ---- the conversation's rows ---------------------------------------------

std::string cc_effect_of_action(const std::string& type) {
  // A type without a line here yields "", and conversation_receipts skips its rows, so they can
  // neither back nor explain a claim.
  if (type == "email.send" || type == "whatsapp.send") return EFFECT_SEND;
  if (type == "calendar.create" || type == "calendar.update" || type == "calendar.provision") return EFFECT_CALENDAR;
  if (type == "calendar.cancel") return EFFECT_DELETE;
  if (type == "email.unsubscribe") return EFFECT_UNSUBSCRIBE;
  return "";
}

}  // namespace

ordered_json Replacement::as_dict() const {
  return ordered_json{{"effect", effect}, {"claim", claim}, {"replacement", replacement}};
}

std::vector<Receipt> receipts_of(const operator_store::OperatorRun& run) {
  std::vector<Receipt> out;
  for (const auto& step : run.steps) {
    // Steps that change nothing leave no receipt, since looking something up cannot back a claim
    // of having done something.
    if (!step.mutation) continue;
    const std::string effect = cc_effect_of_tool(step.name);
    if (effect.empty()) {
      // An inside change (a memory, a preference, parked work) may be what
      // "removed" speaks of.
      if (turn::executed_effect_step(step)) out.push_back({EFFECT_INSIDE, Receipt::State::Executed, ""});
      continue;
    }
    // The state is set below for executed and waiting steps alone. The other paths keep the state
    // a new Receipt starts with and fill in the reason, which cc_truth prints for refused ones, so
    // changing that default changes what these steps mean.
    Receipt r;
    r.effect = effect;
    // A step with no usable result still gets a receipt, so the reply can say that it did not
    // finish.
    if (!step.result || !step.result->is_object()) {
      r.reason = "it did not finish";
      out.push_back(r);
      continue;
    }
    const auto& result = *step.result;
    const std::string status = util::text_of(result, "status");
    const ordered_json data = result.contains("data") ? result["data"] : ordered_json::object();
    // Executed is tested before waiting, so a step with status "executed" counts as done even if
    // its data still says it waits for a tap. If the flag denies the execution, the step falls
    // through to the waiting test and then to a reason.
    if (cc_executed(status, data))
      r.state = Receipt::State::Executed;
    else if (cc_waiting(status, data))
      r.state = Receipt::State::Waiting;
    else
      r.reason = cc_reason(status, result);
    out.push_back(r);
  }
  return out;
}

std::string claimed_effect(const std::string& raw) {
  // The match offsets below are applied to this same repaired string, not to the raw or the
  // trimmed one, so prefix and match stay aligned.
  const std::string sentence = privacy::valid_utf8(raw);
  const std::string trimmed = privacy::strip(sentence);
  if (!trimmed.empty() && trimmed.back() == '?') return "";   // a question claims nothing
  for (const auto& p : cc_patterns()) {
    privacy::Match m;
    if (p.re.search(sentence, m) && !cc_hedged(p.lang, std::string_view(sentence).substr(0, m.end()))) return p.effect;
  }
  return "";
}

std::vector<Receipt> conversation_receipts(store::Db& con, const util::Clock& clock) {
  // The cutoff is passed as iso_utc text, so the three time columns must hold values that sort
  // with that form.
  const std::string since = util::iso_utc(clock.now() - std::chrono::hours(CONVERSATION_HOURS));
  std::vector<Receipt> out;
  // A row counts if it was created, updated or executed inside the window, so a draft made earlier
  // but carried out lately can still back a claim. At most the 50 newest rows by id are read,
  // including those skipped below for having no effect.
  for (const auto& row : con.query("SELECT action_type, params, status FROM action_outbox"
                                   " WHERE created_at >= ? OR updated_at >= ? OR executed_at >= ?"
                                   " ORDER BY id DESC LIMIT 50",
                                   {since, since, since})) {
    Receipt r;
    r.effect = cc_effect_of_action(row.get_text("action_type"));
    if (r.effect.empty()) continue;
    r.earlier = true;
    const std::string status = row.get_text("status");
    // Just "executed" backs a claim. The statuses on the way there count as waiting, and a status
    // not named here reads as "it failed", so a new one needs its own branch.
    if (status == "executed")
      r.state = Receipt::State::Executed;
    else if (status == "draft" || status == "proposed" || status == "approved" || status == "executing")
      r.state = Receipt::State::Waiting;
    else
      r.reason = status == "rejected" ? "it was declined" : status == "expired" ? "it expired unapproved" : "it failed";
    // Unreadable params do not drop the row. It is left without names, and can then still back a
    // claim that names no one.
    const auto parsed = util::try_parse_strict_json(row.get_text("params"));
    const ordered_json params = parsed && parsed->is_object() ? *parsed : ordered_json::object();
    // The recipient by every name a reply may give it: the contact's name, the
    // address and its local part, the number; each also in alias form.
    std::vector<std::string> names;
    const std::string name = util::text_of(params, "recipient_name");
    const std::string to = util::text_of(params, "to");
    const std::string jid = util::text_of(params, "recipient_jid");
    if (!name.empty()) names.push_back(name);
    if (!to.empty()) {
      names.push_back(to);
      // A local part "anna.k-lee" adds "anna" and "lee", while "k" is too short. Without an "@"
      // the find returns npos and the whole value is split.
      const std::string local = to.substr(0, to.find('@'));
      for (const auto& part : Regex("[._+-]").split(local))
        if (part.size() >= 2) names.push_back(part);
    }
    if (const std::string user = jid.substr(0, jid.find('@')); !user.empty()) names.push_back("+" + user);
    if (r.effect == EFFECT_UNSUBSCRIBE) names.push_back(util::text_of(params, "sender"));
    // The fallback reads the last entry of names, which for a send with just a recipient_jid is
    // the "+" number pushed above. Keep this line after those pushes.
    const std::string label = !name.empty() ? name : !to.empty() ? to : jid.empty() ? std::string() : names.back();
    // The label ends up in the text of the reply, so it goes through scrub first, unlike the plain
    // entries kept in names for matching.
    r.label = label.empty() ? label : privacy::scrub(con, label, false);
    for (const auto& n : names) {
      if (n.empty()) continue;
      r.names.push_back(n);
      // The reply may hold either form of a name, so both are kept; the scrubbed one is added when
      // it differs, which avoids a duplicate entry.
      if (const std::string aliased = privacy::scrub(con, n, false); aliased != n) r.names.push_back(aliased);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Checked check(const std::string& reply, const std::vector<Receipt>& receipts) {
  Checked out;
  std::vector<std::string> emitted;
  std::string text;
  const std::string valid = privacy::valid_utf8(reply);
  for (const auto& [sentence, gap] : cc_sentences(valid)) {
    const std::string effect = claimed_effect(sentence);
    if (effect.empty()) {
      text += sentence + gap;
      continue;
    }
    const auto about = cc_about(sentence, effect, receipts);
    // One executed receipt among those the sentence speaks of is enough to keep it word for word.
    const bool backed = std::any_of(about.begin(), about.end(),
                                    [](const Receipt* r) { return r->state == Receipt::State::Executed; });
    if (backed) {
      text += sentence + gap;
      continue;
    }
    const std::string truth = cc_truth(effect, about);
    // Recorded before the duplicate test, so replaced lists each unbacked claim even when its line
    // is printed once. Two false sends with no receipts give two entries and a single "Nothing was
    // sent."; the skipped sentence's gap goes with it.
    out.replaced.push_back({effect, privacy::strip(sentence), truth});
    if (std::find(emitted.begin(), emitted.end(), truth) != emitted.end()) continue;
    emitted.push_back(truth);
    text += truth + (gap.empty() ? std::string() : gap);
  }
  // With nothing replaced, the reply goes back exactly as it came, without the UTF-8 repair or the
  // strip.
  out.reply = out.replaced.empty() ? reply : privacy::strip(text);
  return out;
}

std::string without_machine_text(const std::string& text) {
  // The fence match is non-greedy, so two blocks do not swallow the prose between them, while an
  // unclosed fence runs to the end of the text. A space takes the place of what is cut, so the
  // words on either side do not join.
  static const Regex fenced("```.*?(?:```|$)|\\[\\[[^\\]]*\\]\\]", Regex::DotAll);
  const std::string unfenced = fenced.replace(privacy::valid_utf8(text), " ");
  std::string out;
  std::size_t i = 0;
  while (i < unfenced.size()) {
    const char c = unfenced[i];
    if (c == '{' || c == '[') {
      // The balanced span from here, strings respected; dropped when it is JSON.
      int depth = 0;
      // Brackets inside a JSON string must not count: in {"a": "}"} the first closing brace is
      // text, and the span ends at the second. The escaped flag keeps \" from ending the string
      // early.
      bool in_string = false, escaped = false;
      std::size_t j = i;
      for (; j < unfenced.size(); ++j) {
        const char d = unfenced[j];
        if (in_string) {
          if (escaped) escaped = false;
          else if (d == '\\') escaped = true;
          else if (d == '"') in_string = false;
          continue;
        }
        if (d == '"') in_string = true;
        else if (d == '{' || d == '[') ++depth;
        else if ((d == '}' || d == ']') && --depth == 0) break;
      }
      if (j < unfenced.size()) {
        // Parsing runs with exceptions off and returns a discarded value on bad input. Depth
        // counting does not pair bracket kinds, so a span like "{]" is rejected here. "[1]" is
        // valid JSON and is dropped, while "[see note]" stays.
        const auto parsed = ordered_json::parse(unfenced.substr(i, j - i + 1), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_structured()) {
          out += ' ';
          i = j + 1;
          continue;
        }
      } else if (c == '{') {
        // This drops the whole rest of the text. An unclosed "[" is kept, since it is more likely
        // to be prose.
        break;   // an object cut off mid-way is a tool call the model did not finish
      }
    }
    // After a bracket that is not JSON the scan moves on by one character, so an object nested
    // inside is still found: [see {"a":1}] becomes "[see ]".
    out += c;
    ++i;
  }
  // Line breaks are collapsed along with the other blanks, so the result is a single line.
  static const Regex blanks("\\s+");
  return privacy::strip(blanks.replace(out, " "));
}

}  // namespace kavio::chat::claims_check
