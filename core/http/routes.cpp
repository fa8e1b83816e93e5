/*
 * Keeps one process-wide table of route handlers and server start steps, guarded by a single mutex
 * that each public function holds for its whole call. Rows are keyed by method and path joined
 * with a blank, so "GET" and "/x" meet as "GET /x" for both registering and lookup.
 */
#include "http/routes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kavio::http {

namespace {

struct Registered {
  std::mutex mu;
  std::map<std::string, RouteFn, std::less<>> rows;
  std::vector<StartFn> starts;
};

Registered& registered() {
  // Built on first use, so registration works however early it is called.
  static Registered r;
  return r;
}

std::string key_of(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

}  // namespace

void register_route(std::string_view method, std::string_view path, RouteFn handler) {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  auto [it, added] = r.rows.emplace(key_of(method, path), handler);
  // Binding the same handler again changes nothing; on a conflict the first handler stays bound.
  if (!added && it->second != handler) throw std::logic_error("route " + it->first + " has a handler already");
}

RouteFn registered_route(std::string_view method, std::string_view path) {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  const auto it = r.rows.find(key_of(method, path));
  return it == r.rows.end() ? nullptr : it->second;
}

std::size_t route_registrations() {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  return r.rows.size();
}

void register_server_start(StartFn start) {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  if (std::find(r.starts.begin(), r.starts.end(), start) == r.starts.end()) r.starts.push_back(start);
}

std::vector<StartFn> server_starts() {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  // Returns a copy, so the caller runs the steps without holding the mutex.
  return r.starts;
}

}  // namespace kavio::http
