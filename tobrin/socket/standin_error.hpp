// Stand-in for the library's error type until it lands: an error is a shared,
// immutable node with a message, wrapped causes and an optional HTTP status.
// Sentinels are compared by identity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tobrin::standin {

class Error {
 public:
  Error() = default;
  static Error make(std::string msg) { return Error(std::make_shared<Node>(Node{std::move(msg), {}, 0})); }
  // Message given whole; causes are kept for is() and status lookups.
  static Error wrap(std::string msg, std::vector<Error> causes) {
    return Error(std::make_shared<Node>(Node{std::move(msg), std::move(causes), 0}));
  }
  static Error with_status(Error cause, int status) {
    std::string m = cause.message();
    return Error(std::make_shared<Node>(Node{std::move(m), {std::move(cause)}, status}));
  }

  explicit operator bool() const { return n_ != nullptr; }
  std::string message() const { return n_ ? n_->msg : std::string(); }
  bool is(const Error& target) const {
    if (!n_ || !target.n_) return false;
    if (n_ == target.n_) return true;
    for (auto& c : n_->causes)
      if (c.is(target)) return true;
    return false;
  }
  std::optional<int> status_code() const {
    if (!n_) return std::nullopt;
    if (n_->status) return n_->status;
    for (auto& c : n_->causes)
      if (auto s = c.status_code()) return s;
    return std::nullopt;
  }

 private:
  struct Node {
    std::string msg;
    std::vector<Error> causes;
    int status;
  };
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
};

}  // namespace tobrin::standin
