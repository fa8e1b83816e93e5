// Error values of the tobrin library.
//
// Inside tobrin a failure is a value: an `Error` is immutable and shared by
// reference, so copies keep their identity. Sentinels (package-level errors
// such as binary::ErrInvalidNode) compare by identity; an error that adds
// context wraps up to two causes, and `Is` walks the whole chain. An error may
// carry a typed payload (a record of the failure) that `As<T>` finds, with an
// optional match rule that lets `Is` accept targets beyond identity.
// `Result<T>` holds a value, an error, or a partial value beside its error.
// A programming error (reading the value of a failed result, a format with
// too few arguments) throws std::logic_error instead.
//
// Errors and results are safe to share between threads once built.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tobrin {

class Error {
 public:
  // The nil error: no failure.
  Error() = default;

  // A new error with its own identity and no cause.
  static Error New(std::string message);
  // A new error with `message` that wraps the given causes (at most two).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A new error carrying a typed record. `match`, when given, lets `Is`
  // accept a target besides this error itself.
  template <class P>
  static Error WithPayload(std::string message, P payload, std::vector<Error> causes = {},
                           std::function<bool(const Error& target)> match = {}) {
    return make(std::move(message), std::move(causes), std::any(std::move(payload)), std::move(match));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The exact message; empty for the nil error.
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const std::any* payload() const;

  // Identity: two errors are equal when they are the same value (or both nil).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  static Error make(std::string message, std::vector<Error> causes, std::any payload,
                    std::function<bool(const Error&)> match);
  friend bool Is(const Error& err, const Error& target);
  std::shared_ptr<const Impl> impl_;
};

// True when `target` is `err` or any error it wraps (depth first), or a
// payload's match rule on the chain accepts `target`.
bool Is(const Error& err, const Error& target);

namespace detail {
const std::any* find_payload(const Error& err, const std::function<bool(const std::any&)>& pred);
}

// The first payload of type T on the chain of `err`, or null.
template <class T>
const T* As(const Error& err) {
  const std::any* p = detail::find_payload(err, [](const std::any& a) { return a.type() == typeid(T); });
  return p ? std::any_cast<T>(p) : nullptr;
}

// ---- formatting -----------------------------------------------------------

// One argument of Errorf/Sprintf, with the forms the placeholders need.
// Types of our own take part through an ADL function `fmt_arg(const T&)`.
struct FmtArg {
  enum class Kind { Nil, Text, Signed, Unsigned, Bool, Float, Bytes, Error, Other };
  Kind kind = Kind::Nil;
  std::string text;   // Text, Bytes (raw), Other (%v form)
  std::string detail; // Other: %+v form (defaults to text)
  std::string gostr;  // Other: %#v form (empty: quoted text)
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  tobrin::Error err;
  std::string type;   // %T name

  FmtArg() : type("<nil>") {}
  FmtArg(const char* s);
  FmtArg(std::string_view s);
  FmtArg(const std::string& s) : FmtArg(std::string_view(s)) {}
  FmtArg(bool v);
  FmtArg(const tobrin::Error& e);
  FmtArg(double v);
  FmtArg(const std::vector<uint8_t>& bytes);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind = Kind::Signed;
      i = v;
    } else {
      kind = Kind::Unsigned;
      u = v;
    }
    type = type_name_of_integer(sizeof(I), std::is_signed_v<I>);
  }
  template <class T, std::enable_if_t<!std::is_arithmetic_v<T> && !std::is_convertible_v<T, std::string_view> &&
                                          !std::is_same_v<T, tobrin::Error> &&
                                          !std::is_same_v<T, std::vector<uint8_t>> && !std::is_same_v<T, FmtArg>,
                                      int> = 0>
  FmtArg(const T& v) : FmtArg(fmt_arg(v)) {}

  static FmtArg other(std::string type, std::string plain, std::string detail = {}, std::string gostr = {});

 private:
  static const char* type_name_of_integer(size_t size, bool is_signed);
};

// The %T names of the library's kinds, in one table.
std::string_view type_name(FmtArg::Kind kind);

// Formats with the placeholders %s %d %x %X %v %+v %q %#v %T %w %% and the
// indexed forms %[n]s, %[n]d, ... Too few arguments or an unknown verb is a
// programming error (std::logic_error).
std::string Sprintf(std::string_view format, const std::vector<FmtArg>& args);

// A new error with the formatted message that wraps every %w argument.
Error Errorf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}
template <class... A>
Error Errorfv(std::string_view format, const A&... args) {
  return Errorf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// ---- results --------------------------------------------------------------

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // The value built where it is kept (a large value is then never moved).
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : value_(std::in_place, std::forward<A>(args)...) {}
  Result(Error err) : err_(std::move(err)) {
    if (!err_) throw std::logic_error("Result built from a nil error");
  }
  // A partial value beside its error.
  Result(T partial, Error err) : value_(std::move(partial)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  bool has_value() const { return value_.has_value(); }
  T& value() & {
    if (!value_) throw std::logic_error("value of a failed result: " + err_.message());
    return *value_;
  }
  const T& value() const& {
    if (!value_) throw std::logic_error("value of a failed result: " + err_.message());
    return *value_;
  }
  T&& value() && {
    if (!value_) throw std::logic_error("value of a failed result: " + err_.message());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace tobrin
