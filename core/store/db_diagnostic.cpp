// The long-writer diagnostic: watches how long each write transaction of a
// connection stays open and writes one line for those open a second or more.
// It only reads each statement's first words; statement text is never kept.
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "store/implicit_begin.hpp"
#include "store/sql_words.hpp"

namespace kavio::store {

namespace {

// Return addresses only: naming them costs far more than taking them, and
// only a transaction open a second or more is ever written out.
struct Frames {
  void* at[64];
  int n = 0;
};

struct Watched {
  double start = 0;
  Frames begin_stack;
  std::optional<Frames> first_write_stack;
  bool by_savepoint = false;
};

struct WatchState {
  DiagnosticHooks hooks;
  std::optional<Watched> tx;
  int depth = 0;
};

// The layer's own BEGIN for a write: its place is the write's, taken once
// when the write is seen, or once its step returns when it never is (a write
// whose first word the watch does not count). Only ever set for the length
// of that one step.
struct OwedBegin {
  WatchState* state = nullptr;
  sqlite3_stmt* stmt = nullptr;
};
thread_local OwedBegin t_owed;

void forget_owed(const WatchState& s) {
  if (t_owed.state == &s) t_owed = {};
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out) ? out : name;
  std::free(out);
  return s;
}

// Frames of our own machinery (this layer and SQLite) are not the caller.
bool own_frame(const Dl_info& info) {
  if (info.dli_fname && std::string(info.dli_fname).find("libsqlite3") != std::string::npos) return true;
  if (info.dli_sname) {
    const std::string s = info.dli_sname;
    if (s.find("5kavio5store") != std::string::npos) return true;
    if (s.find("sqlite3") != std::string::npos) return true;
  }
  return false;
}

// Where the caller's frames start, as location_chain reads them: the first
// frame past the capturing function that is not our own machinery.
bool caller_frame(void* at) {
  Dl_info info{};
  return !::dladdr(at, &info) || !own_frame(info);
}

struct Unwinding {
  Frames* frames;
  int caller = -1;   // index of the first caller frame, once seen
  _Unwind_Word cfa = 0;
};

// One frame per call, as backtrace(3) takes them (return addresses, the
// same stall check). It stops once the ten frames location_chain can write
// past the first caller frame are taken: the frames beyond them are never
// written, and unwinding is most of what a capture costs.
_Unwind_Reason_Code take_frame(struct _Unwind_Context* ctx, void* arg) {
  auto& u = *static_cast<Unwinding*>(arg);
  Frames& f = *u.frames;
  f.at[f.n] = reinterpret_cast<void*>(_Unwind_GetIP(ctx));
  const _Unwind_Word cfa = _Unwind_GetCFA(ctx);
  if (f.n > 0 && f.at[f.n - 1] == f.at[f.n] && cfa == u.cfa) return _URC_END_OF_STACK;
  u.cfa = cfa;
  if (u.caller < 0 && f.n >= 1 && caller_frame(f.at[f.n])) u.caller = f.n;
  ++f.n;
  if (f.n == static_cast<int>(std::size(f.at))) return _URC_END_OF_STACK;
  if (u.caller >= 0 && f.n >= u.caller + 10) return _URC_END_OF_STACK;
  return _URC_NO_REASON;
}

[[gnu::noinline]] Frames capture_frames() {
  Frames f;
  Unwinding u{&f};
  _Unwind_Backtrace(&take_frame, &u);
  if (f.n > 1 && f.at[f.n - 1] == nullptr) --f.n;
  return f;
}

// Up to ten innermost caller frames, written outermost first as
// <module>:<offset>:<function>, joined by " > ".
std::string location_chain(const Frames& taken) {
  void* const* frames = taken.at;
  const int n = taken.n;
  int i = 1;   // the capturing function
  while (i < n) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) && !own_frame(info)) break;
    if (!::dladdr(frames[i], &info)) break;
    ++i;
  }
  std::vector<std::string> parts;
  for (int k = i; k < n && parts.size() < 10; ++k) {
    Dl_info info{};
    std::string file = "?", func = "?";
    unsigned long offset = 0;
    if (::dladdr(frames[k], &info)) {
      if (info.dli_fname) {
        file = info.dli_fname;
        const auto slash = file.rfind('/');
        if (slash != std::string::npos) file = file.substr(slash + 1);
      }
      if (info.dli_sname) func = demangle(info.dli_sname);
      if (info.dli_fbase) {
        offset = static_cast<unsigned long>(static_cast<const char*>(frames[k]) -
                                            static_cast<const char*>(info.dli_fbase));
      }
    }
    char off[32];
    std::snprintf(off, sizeof off, "0x%lx", offset);
    parts.push_back(file + ":" + off + ":" + func);
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!out.empty()) out += " > ";
    out += *it;
  }
  return out;
}

// Upper-cased words of the statement start: the first, and the second.
std::pair<std::string, std::string> first_words(std::string_view sql) {
  auto words = leading_keywords(sql, 2);
  words.resize(2);
  return {std::move(words[0]), std::move(words[1])};
}

void start(WatchState& s, bool by_savepoint, sqlite3_stmt* opened_for = nullptr, bool never_writes = false) {
  forget_owed(s);
  Watched w;
  w.start = s.hooks.monotonic();
  if (opened_for) t_owed = {&s, opened_for};
  else if (!never_writes) w.begin_stack = capture_frames();
  w.by_savepoint = by_savepoint;
  s.tx = std::move(w);
}

void finish(WatchState& s) {
  if (s.tx && s.tx->first_write_stack) {
    double elapsed = s.hooks.monotonic() - s.tx->start;
    if (elapsed < 0) elapsed = 0;
    if (elapsed >= 1.0) {
      char num[64];
      std::snprintf(num, sizeof num, "%.3f", elapsed);
      s.hooks.sink("Long SQLite writer transaction: pid=" + std::to_string(::getpid()) +
                   " elapsed_seconds=" + num + " begin_stack=" + location_chain(s.tx->begin_stack) +
                   " first_write_stack=" + location_chain(*s.tx->first_write_stack));
    }
  }
  forget_owed(s);
  s.tx.reset();
  s.depth = 0;
}

// A statement that starts with a plain SELECT or PRAGMA, which the watch
// ignores: told apart without building its words, as most statements are.
bool plainly_ignored(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  for (std::string_view word : {std::string_view("SELECT"), std::string_view("PRAGMA")}) {
    if (sql.size() - i < word.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(sql[i + k])) == word[k];
    if (same && (sql.size() - i == word.size() || !std::isalpha(static_cast<unsigned char>(sql[i + word.size()]))))
      return true;
  }
  return false;
}

void on_statement(WatchState& s, std::string_view sql) {
  if (plainly_ignored(sql)) return;
  const auto [first, second] = first_words(sql);
  if (first == "BEGIN") {
    start(s, false, implicit_begin::opening(), implicit_begin::opening_read_scope());
    s.depth = 0;
  } else if (first == "SAVEPOINT") {
    if (!s.tx) start(s, true);
    ++s.depth;
  } else if (first == "DROP" || first == "ALTER" || first == "CREATE" || first == "DELETE" || first == "INSERT" ||
             first == "UPDATE" || first == "REPLACE") {
    if (!s.tx) start(s, false);
    if (!s.tx->first_write_stack) {
      s.tx->first_write_stack = capture_frames();
      if (t_owed.state == &s && t_owed.stmt == implicit_begin::traced()) {
        s.tx->begin_stack = *s.tx->first_write_stack;
        t_owed = {};
      }
    }
  } else if (first == "COMMIT" || first == "END" || (first == "ROLLBACK" && second != "TO")) {
    finish(s);
  } else if (first == "RELEASE") {
    s.depth = s.depth > 0 ? s.depth - 1 : 0;
    if (s.depth == 0 && s.tx && s.tx->by_savepoint) finish(s);
  }
}

}  // namespace

void implicit_begin::stepped(sqlite3_stmt* stmt) {
  if (t_owed.stmt != stmt || !t_owed.state) return;
  WatchState& s = *t_owed.state;
  t_owed = {};
  if (s.tx) s.tx->begin_stack = capture_frames();
}

void install_transaction_diagnostic(Db& db, DiagnosticHooks hooks) {
  if (!hooks.monotonic) {
    hooks.monotonic = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!hooks.sink) {
    hooks.sink = [](const std::string& line) { std::cerr << line << std::endl; };
  }
  auto state = std::make_shared<WatchState>();
  state->hooks = std::move(hooks);
  db.set_trace([state](std::string_view sql) {
    try {
      on_statement(*state, sql);
    } catch (...) {
    }
  });
}

}  // namespace kavio::store
