// The WhatsApp road's stages, shared by its test and its benchmark: the fake
// service with two contacts, the reader and the sender paired through the
// window, the contact vaulted, the fake model scripted by schema, and then
// the contact's message through the reader's spool, intake, the graph, the
// work pass, the owner's tap and the sender, until the contact's own client
// decrypts the reply. Each call runs one stage of `road`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/peers/fake_model_server.hpp"
#include "testing/roads/road.hpp"
#include "tobrin/testserver/fake_service.hpp"

namespace kavio::testing::roads {

class WhatsAppRoad {
 public:
  static constexpr const char* CONTACT = "15550002";
  static constexpr const char* OWNER = "15550001";
  static constexpr const char* ASK = "Could you send me the photos from Saturday?";
  static constexpr const char* REPLY = "Yes, I'll send them tonight.";

  explicit WhatsAppRoad(Road& road) : road_(road) {}
  ~WhatsAppRoad();

  // Up to the moment the contact writes.
  void set_up();
  // The stretch from the contact's message to the reply the contact reads;
  // serve_for_the_tap restarts the window server without its jobs.
  void contact_writes();
  void serve_for_the_tap();
  void run_messages();
  void graph_sync();
  void run_work();
  // `run work` killed (SIGKILL) while the model call whose request holds
  // `match` (a schema's own field name) waits for its answer; the answer is
  // then let go for the next run.
  void run_work_killed_at(const std::string& match);
  void tap();
  void contact_reads();
  // The owner's own copy of the sent reply, read back as his promise.
  void owners_copy();
  void run_messages_again();
  // Keeps the requests, the service's log and the database as artefacts.
  void keep();
  void stop();

  // Milliseconds the last stage spent in the product's own work: the
  // programs it ran and the routes it called, without the road's checks.
  double working_ms() const { return working_ms_; }

  Profile& profile() { return profile_; }
  tobrin::testserver::FakeService& service() { return *svc_; }
  peers::FakeModelServer& model() { return *model_; }
  const std::string& server() const { return server_; }
  std::string jid(const std::string& user) const { return user + "@" + server_; }

 private:
  std::string spooled(const std::string& holding = "") const;
  // Runs `work`, adding its duration to working_ms().
  template <class F>
  auto working(F&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Add {
      double& to;
      std::chrono::steady_clock::time_point t0;
      ~Add() { to += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); }
    } add{working_ms_, t0};
    return work();
  }

  Road& road_;
  Profile profile_;
  std::unique_ptr<tobrin::testserver::FakeService> svc_;
  std::unique_ptr<peers::FakeModelServer> model_;
  std::unique_ptr<Core> core_;
  std::string alias_, server_, sender_alias_;
  // The model's scripted answers by their match, as set_up scripted them.
  std::vector<std::pair<std::string, json>> scripted_;
  double working_ms_ = 0;
};

}  // namespace kavio::testing::roads
