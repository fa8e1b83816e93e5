// The command table, on CLI11. Values land in slots owned by the parser and
// are handed to handlers as one JSON mapping per command line.
#include <CLI/CLI.hpp>
#include <deque>
#include <functional>
#include <map>
#include <sstream>

#include "cli/cli.hpp"

#include <algorithm>
#include "jobs/runner.hpp"

using nlohmann::ordered_json;

namespace kavio::cli {

// Outside the unnamed namespace: Parser::Impl, which the header declares,
// holds the slots.
enum class Kind { Text, Int, Number, Flag, List };

// One destination of one command. CLI11 is bound to whichever of the value fields matches kind, so
// a slot must keep its address for as long as the parser lives. The same dest may occur under
// several commands (limit, source_ref); owner is what tells those slots apart.
struct Slot {
  CLI::App* owner = nullptr;
  std::string dest;
  Kind kind = Kind::Text;
  // JSON null here makes the destination show up as null, which a handler can tell from a value
  // that was typed.
  ordered_json fallback;  // value when not given
  // Filled in by the helper that adds the option, right after the slot is made; value_of() reads
  // it without a null check.
  CLI::Option* option = nullptr;
  std::string text;
  long long integer = 0;
  double number = 0;
  bool flag = false;
  std::vector<std::string> list;
};

namespace {

// The program's own commands in help order: the one list both the parser and
// the program's help are made from, so that help needs no parser.
struct TopCommand {
  const char* name;
  const char* help;
  // A hidden command is put in CLI11's empty group, which keeps it out of help, out of
  // visible_commands() and out of the "choose from" list of an error.
  bool hidden = false;   // parsed, but not listed in help
};
// Row order is more than display order: Impl::build() makes one CLI11 command per row and
// Impl::top() finds it again by the row's index. A row with no later() call, such as init or
// doctor, is a command that takes nothing but the help flag.
constexpr TopCommand TOP_COMMANDS[] = {
    {"vault", "Entity vault: real values and their aliases"},
    {"quarantine", "Held-back texts"},
    {"backup", "Back up the database"},
    {"migrate-home", "Copy a command-line installation into the app's data home"},
    {"nugget-import", "Import corpus nuggets"},
    {"init", "Set up this profile"},
    {"doctor", "Check this installation"},
    {"capabilities", "What the assistant can do now"},
    {"run", "Run one background job once"},
    {"mute", "mute voice-out for a duration (D15/D16)"},
    {"company", "people are here: Kavio speaks only when spoken to by name"},
    {"say-test", "speak text now, bypassing all gates"},
    {"sync", "Synchronise a source"},
    {"sense", "Context sources"},
    {"mail", "Mail account"},
    {"wa", "WhatsApp"},
    {"promise", "promise ledger"},
    {"place", "Places"},
    {"goal", "Goals"},
    {"hypothesis", "Hypotheses"},
    {"intake", "inspect ingestion decisions"},
    {"learning", "inspect and answer Kavio's curiosity ledger"},
    {"interview", "the life interview \u2014 answer questions so Kavio learns you"},
    {"agency", "Acting on the owner's behalf"},
    {"calendar", "Calendars"},
    {"agenda", "The day's plan"},
    {"action", "Actions"},
    {"behavior", "teach Kavio how to change a behavior"},
    {"memory", "durable facts, rules, and life periods"},
    {"graph", "Knowledge graph"},
    {"demo", "Demo profile"},
    {"believe", "inspect/correct the personal model"},
    {"why", "Explain a recommendation"},
    {"log", "quick private note"},
    {"chat", "Chat with the assistant"},
    {"serve", "Run the daemon: window server and, with --with-jobs, the jobs"},
    {"private-model-runtime", "Private model guardian", true},
    {"shell", "Presence shell"},
};
constexpr const char* PROGRAM_DESCRIPTION = "Kavio, a private personal assistant.";
constexpr const char* PROGRAM_NAME = "quendo";
constexpr const char* HELP_FLAG = "-h,--help";
constexpr const char* HELP_FLAG_TEXT = "Show this help and exit";
// `connections` is answered before the parser, so the table has no row for
// it; the footer names it so that --help still shows every command.
constexpr const char* PROGRAM_FOOTER =
    "Also: connections  Your own servers ('quendo connections' shows its usage)\n"
    "Run 'quendo <command> --help' for a command's options.";

// Usage lines and errors speak of the program as "quendo".
class QuendoFormatter : public CLI::Formatter {};

// The command path above app, "quendo" first ("" for the program itself):
// what CLI11's help() takes to spell a sub-command's usage line in full.
std::string parent_path(const CLI::App* app) {
  std::string out;
  // Walks upwards and puts each name in front: for "vault add" it gives "vault", then "quendo
  // vault". The command's own name is left out because help() appends it.
  for (const CLI::App* a = app->get_parent(); a; a = a->get_parent()) out = out.empty() ? a->get_name() : a->get_name() + " " + out;
  return out;
}

// The deepest command the parser reached.
const CLI::App* reached(const CLI::App& root) {
  const CLI::App* target = &root;
  for (;;) {
    // Without a filter, get_subcommands() gives the commands met on the parsed line, not the ones
    // registered, so this also works after a parse that failed halfway.
    auto subs = target->get_subcommands();
    if (subs.empty()) return target;
    target = subs.front();
  }
}

// The separator goes before each word except the first, so one word stays bare and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

// The parser's own error text, except where CLI11 misleads: an unknown
// command reads as a missing one, and stray arguments come last-first.
std::string error_text(const CLI::ParseError& e, const CLI::App* target) {
  // Only the leftovers held by this very command, not those of its sub-commands. When it holds
  // none, both special cases below are skipped and CLI11's own text is used.
  const std::vector<std::string> stray = target->remaining(false);
  if (dynamic_cast<const CLI::ExtrasError*>(&e) && !stray.empty()) {
    return std::string(stray.size() > 1 ? "The following arguments were not expected: "
                                        : "The following argument was not expected: ") +
           joined(stray, " ");
  }
  // RequiredError also stands for a missing option or positional, hence the extra tests: the
  // command must need a sub-command, none was reached, and a stray word is there to blame. "vault
  // ad" gives "unknown command 'ad' (choose from add, list)".
  if (dynamic_cast<const CLI::RequiredError*>(&e) && !stray.empty() && target->get_require_subcommand_min() > 0 &&
      target->get_subcommands().empty()) {
    std::vector<std::string> names;
    // With a filter, get_subcommands() looks at the registered commands instead of the parsed
    // ones, which is what a list of choices needs.
    for (const CLI::App* s : target->get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
      names.push_back(s->get_name());
    return "unknown command '" + stray.front() + "' (choose from " + joined(names, ", ") + ")";
  }
  // An error without a message still has to print something, so its name stands in.
  std::string what = e.what();
  return what.empty() ? e.get_name() : what;
}

// Spells a command's usage in one line for error output; full help goes through CLI11 instead.
// "vault" gives "usage: quendo vault [OPTIONS] {add,list}" and "vault add" gives "usage: quendo
// vault add [OPTIONS] <real_value>". It reads the live table, so the command must have been filled
// by expand() to show its sub-commands.
std::string usage_line(const CLI::App* app) {
  std::vector<std::string> path;
  // Inserting at the front turns the walk from leaf to root into reading order.
  for (const CLI::App* a = app; a; a = a->get_parent()) path.insert(path.begin(), a->get_name());
  std::ostringstream out;
  out << "usage:";
  for (auto& p : path) out << ' ' << p;
  // Options in the empty group are hidden and do not count here; the help flag does.
  if (!app->get_options([](const CLI::Option* o) { return !o->get_group().empty() && o->nonpositional(); })
           .empty())
    out << " [OPTIONS]";
  // Positionals appear in the order they were added, which is also the order CLI11 fills them:
  // required ones as <name>, optional ones as [<name>].
  for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    const std::string n = o->get_name();
    if (o->get_required()) out << " <" << n << ">";
    else out << " [<" << n << ">]";
  }
  auto subs = app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  if (!subs.empty()) {
    out << " {";
    for (std::size_t i = 0; i < subs.size(); ++i) out << (i ? "," : "") << subs[i]->get_name();
    out << "}";
  }
  return out.str();
}

// One entry of a help list as the parser's formatter lays it out: the name
// in a column of 30, the text beside it (below it when the name fills the column).
void help_entry(std::string& out, const std::string& name, const std::string& text) {
  constexpr std::size_t width = 30;
  const std::string cell = "  " + name;
  out += cell;
  // The two leading spaces count towards the column: "  vault" is 7 characters, so 23 spaces
  // follow. A cell of 30 or more gets no padding, and its text starts on the next line at the same
  // column.
  if (cell.size() < width) out.append(width - cell.size(), ' ');
  else out += "\n" + std::string(width, ' ');
  for (const char c : text) {
    out += c;
    // Keeps the later lines of a multi-line text under the first one.
    if (c == '\n') out.append(width, ' ');
  }
  out += '\n';
}

}  // namespace

// Reads only the constants and TOP_COMMANDS, so no command has to be registered. The layout is
// written out by hand to match CLI11's, while a line such as "--help" with further words still
// goes through CLI11; a change of formatter, heading or footer has to be made on both sides.
std::string program_help() {
  std::string out = std::string(PROGRAM_DESCRIPTION) + "\nUsage: " + PROGRAM_NAME + " [OPTIONS] SUBCOMMAND\n";
  out += "\nOptions:\n";
  help_entry(out, HELP_FLAG, HELP_FLAG_TEXT);
  out += "\nSubcommands:\n";
  for (const TopCommand& c : TOP_COMMANDS)
    if (!c.hidden) help_entry(out, c.name, c.help);
  out += "\n";
  out += PROGRAM_FOOTER;
  out += "\n";
  return out;
}

// A missing key gives a reference to one shared null rather than an exception, so a handler can
// ask for a destination its command does not have. A missing key and a stored null look the same
// to the caller.
const ordered_json& Args::operator[](const std::string& key) const {
  static const ordered_json null_value;
  auto it = values.find(key);
  return it == values.end() ? null_value : *it;
}

// Holds the CLI11 tree and what is needed to turn its result into Args. The options refer to
// fields of the slots and the deferred functions capture this object's address, so it must not be
// moved or copied; Parser keeps it on the heap and forbids copying.
struct Parser::Impl {
  CLI::App app{PROGRAM_DESCRIPTION, PROGRAM_NAME};
  // A deque because push_back leaves existing elements where they are. CLI11 keeps references to
  // their fields, and a vector that grew would leave those references dangling.
  std::deque<Slot> slots;
  // Has an entry for each command made by command(), groups such as "vault" included;
  // leaf_handlers() does the narrowing.
  std::map<const CLI::App*, std::string> leaf_handler;

  // --- table building -----------------------------------------------------
  CLI::App* command(CLI::App* parent, const std::string& name, const std::string& help, bool hidden = false) {
    CLI::App* sub = parent->add_subcommand(name, help);
    sub->formatter(app.get_formatter());
    if (hidden) sub->group("");
    std::string key;
    // Climbs from the new command and stops before the program itself, so the key has no "quendo"
    // in it: "add" becomes "vault.add".
    for (const CLI::App* a = sub; a && a != &app; a = a->get_parent())
      key = key.empty() ? a->get_name() : a->get_name() + "." + key;
    leaf_handler[sub] = key;
    return sub;
  }
  // Records the destination first so that the caller can bind an option to the returned slot's
  // fields. The caller must then set option, or value_of() would follow a null pointer.
  Slot& slot(CLI::App* owner, const std::string& dest, Kind kind, ordered_json fallback) {
    slots.push_back(Slot{});
    Slot& s = slots.back();
    s.owner = owner;
    s.dest = dest;
    s.kind = kind;
    s.fallback = std::move(fallback);
    return s;
  }
  // Turns an option name into its key in Args: "--safe-facts" gives "safe_facts". It expects a
  // single long name; a combined form such as "-a,--all" would give "a,__all", and a name made
  // only of dashes throws.
  static std::string dest_of(const std::string& flag) {
    std::string d = flag.substr(flag.find_first_not_of('-'));
    for (auto& c : d)
      if (c == '-') c = '_';
    return d;
  }
  CLI::Option* text(CLI::App* a, const std::string& name, ordered_json fallback = nullptr, bool required = false,
                    const std::vector<std::string>& choices = {}) {
    Slot& s = slot(a, dest_of(name), Kind::Text, std::move(fallback));
    s.option = a->add_option(name, s.text);
    if (required) s.option->required();
    // An empty list of choices means any text is accepted. Otherwise a value outside the list is a
    // parse error, which parse() reports with status 2.
    if (!choices.empty()) s.option->check(CLI::IsMember(choices));
    return s.option;
  }
  CLI::Option* integer(CLI::App* a, const std::string& name, ordered_json fallback = nullptr, bool required = false,
                       const std::vector<std::string>& choices = {}) {
    // Choices are strings even for a number, because CLI11 checks the word as typed before
    // converting it. With the choices 0, 1 and 2, "2" passes and "02" is rejected.
    Slot& s = slot(a, dest_of(name), Kind::Int, std::move(fallback));
    s.option = a->add_option(name, s.integer);
    if (required) s.option->required();
    if (!choices.empty()) s.option->check(CLI::IsMember(choices));
    return s.option;
  }
  // A TCP port: a whole number from 0 to 65535.
  CLI::Option* port(CLI::App* a, const std::string& name, bool required = false) {
    // The fallback is null, so a handler can tell a port that was not given from an explicit 0,
    // which the range lets through.
    return integer(a, name, nullptr, required)->check(CLI::Range(0, 65535));
  }
  CLI::Option* number(CLI::App* a, const std::string& name, ordered_json fallback) {
    Slot& s = slot(a, dest_of(name), Kind::Number, std::move(fallback));
    s.option = a->add_option(name, s.number);
    return s.option;
  }
  CLI::Option* flag(CLI::App* a, const std::string& name, bool hidden = false) {
    // Falls back to false rather than null, so an absent flag still reads as a boolean.
    Slot& s = slot(a, dest_of(name), Kind::Flag, false);
    s.option = a->add_flag(name, s.flag);
    if (hidden) s.option->group("");
    return s.option;
  }
  // An option that may be repeated, one value each time: "--variant a --variant b" gives
  // ["a","b"]. When it is not given the value is null, not an empty list.
  CLI::Option* list(CLI::App* a, const std::string& name) {
    Slot& s = slot(a, dest_of(name), Kind::List, nullptr);
    // A CLI11 vector option would otherwise go on taking the words that follow. Limiting it to one
    // word per use leaves the rest for the positionals: in "--source-ref r1 x y" only r1 joins the
    // list.
    s.option = a->add_option(name, s.list)->take_all()->allow_extra_args(false);
    s.option->expected(1);
    s.option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return s.option;
  }
  CLI::Option* pos_text(CLI::App* a, const std::string& name, bool required = true, ordered_json fallback = nullptr) {
    // A name without leading dashes makes a positional in CLI11 and serves as the key unchanged,
    // so it skips dest_of(). The fallback matters only when required is false.
    Slot& s = slot(a, name, Kind::Text, std::move(fallback));
    s.option = a->add_option(name, s.text);
    if (required) s.option->required();
    return s.option;
  }
  // A word that is not a whole number fails CLI11's conversion and ends as a usage error, so
  // handlers receive an integer, or null where the positional is optional.
  CLI::Option* pos_int(CLI::App* a, const std::string& name, bool required = true) {
    Slot& s = slot(a, name, Kind::Int, nullptr);
    s.option = a->add_option(name, s.integer);
    if (required) s.option->required();
    return s.option;
  }

  // A top-level command's options and sub-commands, added only when a command
  // line names it: building the whole table was most of a short command's
  // start (help, errors and the other commands never look inside).
  std::map<CLI::App*, std::function<void()>> deferred;
  // Registers the fill for one command. emplace keeps an existing entry, so a second call for the
  // same command would have no effect: everything the command needs belongs in one function.
  void later(CLI::App* top, std::function<void()> fill) { deferred.emplace(top, std::move(fill)); }
  // Fills each top-level command whose name occurs anywhere in the line, not just in first place.
  // "log chat" therefore fills chat as well, which costs a little time but does not select it:
  // CLI11 decides that later.
  void expand(const std::vector<std::string>& argv) {
    for (const auto& word : argv) {
      for (auto it = deferred.begin(); it != deferred.end(); ++it) {
        if (it->first->get_name() != word) continue;
        // The function is moved out before erase() destroys its entry. With the entry gone, a
        // repeated word or a later parse cannot add the same options twice, which CLI11 would
        // refuse with an exception.
        auto fill = std::move(it->second);
        deferred.erase(it);
        fill();
        break;
      }
    }
  }

  // The top-level commands, in the order of TOP_COMMANDS.
  std::vector<CLI::App*> tops;
  // Pairs tops with TOP_COMMANDS by index, so it works only once build() has made the commands.
  // The add_ methods call it while the parser is being built, so a misspelt name throws from the
  // constructor instead of going unnoticed until the command is used.
  CLI::App* top(std::string_view name) const {
    for (std::size_t i = 0; i < tops.size(); ++i)
      if (name == TOP_COMMANDS[i].name) return tops[i];
    throw std::logic_error("no such command in the table: " + std::string(name));
  }
  // Demands exactly one sub-command. The minimum it sets also marks the command as a group:
  // leaf_handlers() leaves it out and error_text() may report an unknown command for it.
  static void need(CLI::App* a) { a->require_subcommand(1); }

  void build();
  void add_setup_commands();
  void add_job_and_voice_commands();
  void add_source_commands();
  void add_ledger_commands();
  void add_learning_commands();
  void add_acting_commands();
  void add_memory_commands();
  void add_conversation_commands();

  ordered_json value_of(const Slot& s) const {
    // Goes by whether the option was given, not by what the slot holds, so "--limit 0" gives 0 and
    // not the default of 20.
    if (s.option->count() == 0) return s.fallback;
    switch (s.kind) {
      case Kind::Text: return s.text;
      case Kind::Int: return s.integer;
      case Kind::Number: return s.number;
      case Kind::Flag: return s.flag;
      case Kind::List: return s.list;
    }
    return nullptr;
  }
};

// Makes the top-level commands bare and only registers how to fill them; the add_ methods add no
// options themselves.
void Parser::Impl::build() {
  // These settings come before the first command because a CLI11 sub-command copies its parent's
  // formatter, help flag, footer and maximum number of sub-commands when it is created. The
  // minimum is not copied, so each group asks for it with need().
  app.formatter(std::make_shared<QuendoFormatter>());
  app.require_subcommand(1);
  app.set_help_flag(HELP_FLAG, HELP_FLAG_TEXT);
  app.footer(PROGRAM_FOOTER);

  // Must precede the add_ calls, which look their commands up in tops. This loop also fixes the
  // order shown in help, so the order of those calls does not affect it.
  for (const TopCommand& c : TOP_COMMANDS) tops.push_back(command(&app, c.name, c.help, c.hidden));
  add_setup_commands();
  add_job_and_voice_commands();
  add_source_commands();
  add_ledger_commands();
  add_learning_commands();
  add_acting_commands();
  add_memory_commands();
  add_conversation_commands();
}

// The vault and held-back texts, backups, a moved home, imports and what the assistant may do.
void Parser::Impl::add_setup_commands() {
  // vault
  auto* vault = top("vault");
  // The function runs after this method has returned, so it captures the command pointer by value;
  // a reference to the local would dangle. The same holds for the other later() calls.
  later(vault, [=, this] {
    need(vault);
    {
      auto* add = command(vault, "add", "Add a real value to the vault");
      pos_text(add, "real_value");
      text(add, "--kind", nullptr, true, {"person", "place", "org", "medical", "contact", "other"});
      text(add, "--role", nullptr, true);
      list(add, "--variant");
      text(add, "--safe-facts", "");
      // Left out, this gives 1. The fallback does not pass through the check, so it has to be kept
      // among the choices by hand.
      integer(add, "--sensitivity", 1, false, {"0", "1", "2"});
      command(vault, "list", "List vault entries");
    }
  });
  auto* quarantine = top("quarantine");
  later(quarantine, [=, this] {
    need(quarantine);
    command(quarantine, "review", "Review quarantined texts");
  });

  auto* backup = top("backup");
  later(backup, [=, this] {
    text(backup, "--to");
  });

  auto* migrate = top("migrate-home");
  later(migrate, [=, this] {
    flag(migrate, "--execute");
    flag(migrate, "--overwrite-fresh-destination");
    text(migrate, "--source-dir");
    text(migrate, "--dest-dir");
  });

  auto* nugget = top("nugget-import");
  later(nugget, [=, this] {
    text(nugget, "--corpus", nullptr, true);
    flag(nugget, "--execute");
    flag(nugget, "--json");
  });


  auto* caps = top("capabilities");
  // No need() here: "capabilities" is a command in its own right, with --json, and also the parent
  // of trust and revoke. leaf_handlers() therefore lists "capabilities" next to
  // "capabilities.trust" and "capabilities.revoke".
  later(caps, [=, this] {
    flag(caps, "--json");
    {
      auto* trust = command(caps, "trust", "Grant trust to a capability");
      pos_text(trust, "capability");
      text(trust, "--note", "");
      auto* revoke = command(caps, "revoke", "Revoke trust in a capability");
      pos_text(revoke, "capability");
    }
  });
}

// One background job, and the voice switches.
void Parser::Impl::add_job_and_voice_commands() {
  auto* run = top("run");
  later(run, [=, this] {
    {
      Slot& s = slot(run, "job", Kind::Text, nullptr);
      // The job names are fetched when run is filled, so other command lines do not ask for them.
      // A name outside the list is rejected here and does not reach a handler.
      s.option = run->add_option("job", s.text)->required()->check(CLI::IsMember(jobs::JOB_NAMES()));
      // Hidden: it is parsed and reaches the handler as startup_catchup, but help does not show
      // it.
      flag(run, "--startup-catchup", true);
    }
  });

  auto* mute = top("mute");
  later(mute, [=, this] {
    // The duration is passed on as the text that was typed; nothing about its form is checked
    // while parsing.
    pos_text(mute, "duration");
  });
  auto* company = top("company");
  later(company, [=, this] {
    pos_text(company, "duration");
  });
  auto* say = top("say-test");
  later(say, [=, this] {
    // The text may be left out: "say-test" alone gives the sentence below as its value.
    pos_text(say, "text", false, "Quendo voice check.");
  });
}

// The sources: calendar sync, context senses, mail and WhatsApp.
void Parser::Impl::add_source_commands() {
  auto* sync = top("sync");
  later(sync, [=, this] {
    need(sync);
    command(sync, "calendar", "Synchronise calendars");
  });

  auto* sense = top("sense");
  later(sense, [=, this] {
    need(sense);
    command(sense, "list", "List context sources");
    // command() returns the new sub-command, so the positional belongs to enable and not to sense.
    // disable gets a slot of its own with the same name.
    pos_text(command(sense, "enable", "Enable a context source"), "source");
    pos_text(command(sense, "disable", "Disable a context source"), "source");
  });

  auto* mail = top("mail");
  later(mail, [=, this] {
    need(mail);
    command(mail, "test-login", "Test the IMAP login");
  });

  auto* wa = top("wa");
  later(wa, [=, this] {
    need(wa);
    command(wa, "pair", "Pair the WhatsApp reader");
    command(wa, "status", "Show the WhatsApp service constants and the roles still placeholders");
    command(wa, "build", "Build the WhatsApp reader");
    command(wa, "sender-build", "Build the WhatsApp sender");
  });
}

// Promises, places, goals and hypotheses.
void Parser::Impl::add_ledger_commands() {
  auto* promise = top("promise");
  later(promise, [=, this] {
    need(promise);
    {
      auto* add = command(promise, "add", "record a promise");
      pos_text(add, "what");
      text(add, "--to", nullptr, true);
      text(add, "--due");
      command(promise, "list", "list open promises");
      // The verb becomes both the command's name and the last part of its handler key: "promise
      // done 3" gives "promise.done" with promise_id 3. A verb added here needs a handler under
      // the matching key.
      for (const char* verb : {"done", "broke", "renegotiate", "confirm", "reject"})
        pos_int(command(promise, verb, std::string("mark a promise ") + verb), "promise_id");
    }
  });

  auto* place = top("place");
  later(place, [=, this] {
    need(place);
    command(place, "list", "List places");
    {
      auto* name = command(place, "name", "Name a place");
      // The order of these two calls is the order on the command line: "place name 4 Home" gives
      // place_id 4 and label "Home".
      pos_int(name, "place_id");
      pos_text(name, "label");
    }
  });

  auto* goal = top("goal");
  later(goal, [=, this] {
    need(goal);
    {
      auto* add = command(goal, "add", "Add a goal");
      pos_text(add, "title");
      text(add, "--domain", nullptr, true);
      // Any text is accepted as a priority; "medium" is only what an absent option gives.
      text(add, "--priority", "medium");
      list(add, "--metric");
      command(goal, "list", "List goals");
      pos_int(command(goal, "done", "Mark a goal done"), "goal_id");
      pos_int(command(goal, "pause", "Pause a goal"), "goal_id");
    }
  });

  auto* hyp = top("hypothesis");
  later(hyp, [=, this] {
    need(hyp);
    command(hyp, "list", "List hypotheses");
    pos_int(command(hyp, "confirm", "Confirm a hypothesis"), "hypothesis_id");
    pos_int(command(hyp, "reject", "Reject a hypothesis"), "hypothesis_id");
  });
}

// What Kavio learns of the owner: intake decisions, the curiosity ledger, the life interview.
void Parser::Impl::add_learning_commands() {
  auto* intake = top("intake");
  later(intake, [=, this] {
    need(intake);
    {
      auto* l = command(intake, "list", "list recent per-datum decisions");
      integer(l, "--limit", 20);
      flag(l, "--open")->description("only unresolved ask/act decisions");
    }
  });

  auto* learning = top("learning");
  later(learning, [=, this] {
    need(learning);
    {
      // --limit belongs to list, so it has to come after that word: "learning list --limit 5" is
      // accepted, "learning --limit 5 list" is not.
      integer(command(learning, "list", "list open questions Kavio wants answered"), "--limit", 20);
      auto* answer = command(learning, "answer", "answer a learning question");
      pos_int(answer, "question_id");
      pos_text(answer, "answer");
      pos_int(command(learning, "dismiss", "dismiss a learning question"), "question_id");
    }
  });

  auto* interview = top("interview");
  later(interview, [=, this] {
    need(interview);
    {
      command(interview, "next", "show the next question Kavio would like answered");
      auto* answer = command(interview, "answer", "answer an interview question");
      pos_int(answer, "question_id");
      pos_text(answer, "value");
      integer(command(interview, "list", "list open interview questions"), "--limit", 50);
      command(interview, "status", "coverage and the onboarding gate");
    }
  });
}

// Acting for the owner: the agency, calendars, the day's plan and actions.
void Parser::Impl::add_acting_commands() {
  auto* agency = top("agency");
  later(agency, [=, this] {
    need(agency);
    {
      command(agency, "status", "Show the agency switch and policies");
      command(agency, "on", "Allow actions");
      command(agency, "off", "Stop all actions");
      auto* policy = command(agency, "policy", "Set the approval policy of a scope");
      pos_text(policy, "scope");
      {
        Slot& s = slot(policy, "mode", Kind::Text, nullptr);
        // Added directly to attach the fixed set of modes. It follows scope, so in "agency policy
        // mail auto" the scope is "mail" and the mode "auto".
        s.option = policy->add_option("mode", s.text)
                       ->required()
                       ->check(CLI::IsMember(
                           {"auto", "notify_grace", "notify_confirm", "conversation_confirm", "forbidden"}));
      }
      text(policy, "--reason", "");
    }
  });

  auto* calendar = top("calendar");
  later(calendar, [=, this] {
    need(calendar);
    {
      pos_text(command(calendar, "connect", "Connect a calendar account"), "account");
      command(calendar, "set-secret", "Store the calendar secret");
      command(calendar, "status", "Calendar status");
      // Optional, unlike the account of connect: without it the handler sees null for calendar.
      pos_text(command(calendar, "plan-calendar", "Choose the plan calendar"), "calendar", false);
    }
  });

  auto* agenda = top("agenda");
  later(agenda, [=, this] {
    need(agenda);
    text(command(agenda, "plan", "Run the planner's pass for a date"), "--date", nullptr, true);
  });

  auto* action = top("action");
  later(action, [=, this] {
    need(action);
    {
      auto* email = command(action, "draft-email", "Draft an e-mail");
      pos_text(email, "to");
      text(email, "--subject", nullptr, true);
      // --subject is a named option and takes no part in the positional order, so the two bare
      // words are to and then body.
      pos_text(email, "body");
      flag(email, "--tainted");
      list(email, "--source-ref");
      flag(email, "--notify");
      auto* cal = command(action, "draft-calendar", "Draft a calendar event");
      pos_text(cal, "summary");
      text(cal, "--start", nullptr, true);
      text(cal, "--end", nullptr, true);
      text(cal, "--calendar", "");
      text(cal, "--location", "");
      text(cal, "--description", "");
      flag(cal, "--tainted");
      list(cal, "--source-ref");
      flag(cal, "--notify");
      auto* code = command(action, "request-code", "Request a code change");
      pos_text(code, "title");
      pos_text(code, "body");
      auto* l = command(action, "list", "List actions");
      text(l, "--status");
      integer(l, "--limit", 20);
      // As with promises, each verb yields its own key: "action.approve", "action.reject" and
      // "action.send", each with an action_id.
      for (const char* verb : {"approve", "reject", "send"})
        pos_int(command(action, verb, std::string("Action: ") + verb), "action_id");
      integer(command(action, "run-ready", "Execute approved actions"), "--limit", 10);
    }
  });
}

// Lessons on conduct, durable memory, the graph, the demo profile and beliefs.
void Parser::Impl::add_memory_commands() {
  auto* behavior = top("behavior");
  later(behavior, [=, this] {
    need(behavior);
    {
      auto* add = command(behavior, "add", "record a behavior correction");
      text(add, "--cue", nullptr, true)->description("when this shows up");
      text(add, "--desired", nullptr, true)->description("what Kavio should do instead");
      text(add, "--current", "")->description("what Kavio did that felt wrong");
      text(add, "--why", "")->description("why this matters");
      text(add, "--source-ref", "");
      integer(command(behavior, "list", "list active behavior lessons"), "--limit", 20);
      auto* why = command(behavior, "why", "add why/context to a behavior lesson");
      pos_int(why, "behavior_id");
      // The key "why" is used twice under behavior, by this positional and by the --why option of
      // add. They do not clash, since values are collected by the slot's owner.
      pos_text(why, "why");
      pos_int(command(behavior, "retire", "retire a behavior lesson"), "behavior_id");
    }
  });

  auto* memory = top("memory");
  later(memory, [=, this] {
    need(memory);
    {
      auto* rem = command(memory, "remember", "store a durable memory");
      pos_text(rem, "key");
      pos_text(rem, "value");
      text(rem, "--kind", "fact");
      // The one fractional option in the table; left out, it gives 0.8.
      number(rem, "--confidence", 0.8);
      flag(rem, "--unconfirmed");
      text(rem, "--source-ref", "");
      list(rem, "--evidence");
      text(rem, "--valid-from")->description("UTC ISO timestamp");
      text(rem, "--valid-until")->description("UTC ISO timestamp");
      integer(command(memory, "list", "list active memory"), "--limit", 30);
      auto* retire = command(memory, "retire", "retire a memory");
      pos_int(retire, "memory_id");
      // Unlike remember's --kind, the status is limited to a fixed set. The default is handed over
      // without being checked, so it must stay one of the three.
      text(retire, "--status", "superseded", false, {"superseded", "rejected", "expired"});
    }
  });

  auto* graph = top("graph");
  later(graph, [=, this] {
    need(graph);
    command(graph, "sync", "Project sources into the graph");
    flag(command(graph, "tidy", "merge exact duplicates; propose near duplicates and stale facts for review"), "--apply");
  });

  auto* demo = top("demo");
  later(demo, [=, this] {
    need(demo);
    command(demo, "seed", "Seed a demo profile");
  });

  auto* believe = top("believe");
  // Like capabilities, believe has no need(), so "believe" alone is a valid line with the key
  // "believe".
  later(believe, [=, this] {
    {
      auto* set = command(believe, "set", "Set a belief");
      pos_text(set, "key");
      pos_text(set, "value");
      pos_text(command(believe, "confirm", "Confirm a belief"), "key");
    }
  });
}

// Explanations, notes and chat; the daemon, the model guardian and the shell.
void Parser::Impl::add_conversation_commands() {
  auto* why = top("why");
  later(why, [=, this] {
    // "why" alone is accepted and gives null for rec_id.
    pos_int(why, "rec_id", false);
  });

  auto* log = top("log");
  later(log, [=, this] {
    pos_text(log, "text");
    // Nothing ties --to and --due to --promise at this level: all three are passed on
    // independently, so a handler may see a recipient without the flag.
    flag(log, "--promise");
    text(log, "--to");
    text(log, "--due");
  });

  auto* chat = top("chat");
  later(chat, [=, this] {
    text(chat, "--ask");
  });

  auto* serve = top("serve");
  later(serve, [=, this] {
    port(serve, "--port");
    flag(serve, "--open");
    flag(serve, "--with-jobs");
  });

  auto* pmr = top("private-model-runtime");
  later(pmr, [=, this] {
    // Both options are required, so starting the guardian without either ends in a usage error
    // with status 2.
    integer(pmr, "--parent", nullptr, true);
    // Any whole number: the guardian itself exits 1 for a port outside 1 to 65535.
    integer(pmr, "--port", nullptr, true);
  });

  auto* shell = top("shell");
  later(shell, [=, this] {
    port(shell, "--port");
    flag(shell, "--show");
  });
}

// The table is built once Impl has its final place on the heap, which the captured this pointers
// and the slot references rely on.
Parser::Parser() : impl_(std::make_unique<Impl>()) { impl_->build(); }
// Defined here rather than in the header because unique_ptr needs the complete Impl to delete it.
Parser::~Parser() = default;

std::vector<std::string> Parser::visible_commands() const {
  std::vector<std::string> names;
  // Reads only the bare top-level commands, so nothing has to be filled first.
  for (const CLI::App* s : impl_->app.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
    names.push_back(s->get_name());
  return names;
}

// Fills the whole table before looking at it: until then a group such as vault has no sub-commands
// and no minimum, and would pass for a leaf. The parser stays filled afterwards and can still
// parse.
std::vector<std::string> Parser::leaf_handlers() {
  // The names are copied first because expand() removes entries from deferred as it goes.
  std::vector<std::string> tops;
  for (const auto& [top, fill] : impl_->deferred) tops.push_back(top->get_name());
  impl_->expand(tops);
  std::vector<std::string> keys;
  for (const auto& [app, key] : impl_->leaf_handler)
    if (app->get_require_subcommand_min() == 0) keys.push_back(key);
  // The map is ordered by pointer, which can differ from run to run; sorting makes the result
  // repeatable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Turns one command line into help, an error or a handler key with its values, and runs no
// handler. It can be called again on the same parser: commands already filled stay filled and the
// values are reset. For "goal add Read --domain health" the key is "goal.add" and the values are
// title "Read", domain "health", priority "medium" and metric null.
ParseOutcome Parser::parse(const std::vector<std::string>& argv) {
  ParseOutcome outcome;
  auto& app = impl_->app;
  // The program's own help, the same text the parser's help path gives,
  // without its exception: the first throw of a process maps and searches
  // the unwind tables, a tenth of a bare start's page faults.
  if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
    outcome.finished = true;
    outcome.status = 0;
    outcome.out = program_help();
    return outcome;
  }
  // Must come before the parse, or CLI11 would not know the options and sub-commands of the
  // command named.
  impl_->expand(argv);
  app.clear();
  // clear() resets CLI11's own counts, not the variables bound to the options, so the slots are
  // emptied here to keep values of an earlier line out of this one.
  for (auto& s : impl_->slots) {
    s.text.clear();
    s.integer = 0;
    s.number = 0;
    s.flag = false;
    s.list.clear();
  }
  // CLI11 wants the arguments last-first.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  // CallForHelp derives from ParseError in CLI11, so its handler has to stand first; otherwise a
  // request for help would end as an error with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help is given for the deepest command reached, even when its required arguments are missing:
    // "vault add --help" shows the help of add with status 0.
    const CLI::App* target = reached(app);
    outcome.finished = true;
    outcome.status = 0;
    outcome.out = target->help(parent_path(target));
    return outcome;
  } catch (const CLI::ParseError& e) {
    const CLI::App* target = reached(app);
    outcome.finished = true;
    outcome.status = 2;
    // Two lines, usage and then the reason. "vault ad" gives "usage: quendo vault [OPTIONS]
    // {add,list}" followed by "quendo: error: unknown command 'ad' (choose from add, list)".
    outcome.err = usage_line(target) + "\nquendo: error: " + error_text(e, target) + "\n";
    return outcome;
  }

  // The commands from the top level down to the one reached, without the program itself, so that
  // the path and the values come out in the order typed.
  std::vector<const CLI::App*> chain;
  for (const CLI::App* a = &app;;) {
    auto subs = a->get_subcommands();
    if (subs.empty()) break;
    a = subs.front();
    chain.push_back(a);
  }
  for (const CLI::App* a : chain) {
    outcome.args.command.push_back(a->get_name());
    // Takes the slots of the commands on this path only; other filled commands may own slots with
    // the same dest. Options that were not given are stored too, with their fallback. Going from
    // the outside in, a deeper command would win if two levels shared a name.
    for (const auto& s : impl_->slots)
      if (s.owner == a) outcome.args.values[s.dest] = impl_->value_of(s);
  }
  // at() relies on command() having recorded a key for each command it made. An empty chain is not
  // expected after a successful parse, since the program requires a sub-command, but it would give
  // an empty key.
  outcome.handler = chain.empty() ? std::string{} : impl_->leaf_handler.at(chain.back());
  return outcome;
}

std::unique_ptr<Parser> build_parser() { return std::make_unique<Parser>(); }

}  // namespace kavio::cli
