// Test helpers over the loopback service process: a condition waited for
// without fixed sleeps, a temporary folder, and a library client of the test
// paired as a linked device of the owner by scanning its first code with the
// harness phone. Header-only; used from one thread per object.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tobrin/client.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testserver/fake_service.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/sqldb/sqldb.h"

namespace tobrin::testserver {

// Polls cond until it holds or the limit passes; the default limit holds for
// a whole road through the service process on two loaded cores.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tobrin-fake-service-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The lines of the service's node log holding every one of `parts`.
inline std::size_t count_lines(const FakeService& s, const std::vector<std::string>& parts) {
  std::size_t n = 0;
  for (const auto& l : s.log_lines()) {
    bool all = true;
    for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// One service per test process; this process's library clients trust its
// root, so the table is set once, before any client reads it.
inline FakeService& shared_service(const std::string& program) {
  struct Shared {
    TempDir dir;
    std::unique_ptr<FakeService> svc;
    explicit Shared(const std::string& program) {
      svc = std::make_unique<FakeService>(FakeService::Options{program, dir.path / "state"});
      auto constants = types::DefaultServiceConstants();
      constants[types::ServiceRole::WACertPubKey] = svc->root_hex();
      types::SetServiceConstants(constants);
      // The media hosts' CA, as a program's overrides would keep it.
      const std::string url = svc->url(), ca = svc->media_ca().string();
      types::ApplyServiceTestOverrides([](const std::string&) { return true; },
                                       [&](std::string_view name) -> std::optional<std::string> {
                                         if (name == "TOBRIN_TEST_SERVER_URL") return url;
                                         if (name == "TOBRIN_TEST_MEDIA_CA") return ca;
                                         return std::nullopt;
                                       });
    }
  };
  static Shared shared(program);
  return *shared.svc;
}

struct Linked {
  // The counts live apart from this object: a dispatch already under way on
  // one of the client's threads can still reach them after it is gone.
  struct Counts {
    std::atomic<int> connected{0}, disconnected{0};
  };
  TempDir dir;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<Client> client;
  std::shared_ptr<log::RecordingLogger> log = log::RecordingLogger::Create();
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::atomic<int>& connected = counts->connected;
  std::atomic<int>& disconnected = counts->disconnected;

  explicit Linked(FakeService& s) {
    auto bg = rt::Context::background();
    container = *sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress((dir.path / "s.db").string()));
    client = NewClient(container->NewDevice(), log);
    client->WebsocketURL = s.url();
    client->AddEventHandler([counts = counts](const events::Event& e) {
      if (e.Is<events::Connected>()) ++counts->connected;
      if (e.Is<events::Disconnected>()) ++counts->disconnected;
    });
    auto qr = client->GetQRChannel(bg);
    if (!qr) throw std::runtime_error("no QR channel");
    if (Error err = client->Connect()) throw std::runtime_error(err.message());
    auto first = qr->recv(bg);
    if (!first || first->Event != "code") throw std::runtime_error("no code");
    auto r = s.post("/_peer/scan", nlohmann::json{{"code", first->Code}}.dump());
    if (r.status != 200) throw std::runtime_error("scan: " + r.body);
    for (;;) {
      auto item = qr->recv(bg);
      if (!item) throw std::runtime_error("the QR channel closed");
      if (item->Event == "success") break;
      if (item->Event != "code") throw std::runtime_error("pairing: " + item->Event);
    }
    if (!eventually([&] { return connected > 0; })) {
      std::string lines;
      for (const auto& l : log->Lines()) lines += l.text + "\n";
      for (const auto& l : s.log_lines()) lines += l.substr(0, 300) + "\n";
      throw std::runtime_error("the linked device did not log in:\n" + lines + s.stderr_text());
    }
  }
  ~Linked() {
    client->EnableAutoReconnect = false;
    client->Disconnect();
    eventually([&] { return client.use_count() == 1; }, std::chrono::seconds(30));
    container->Close();
  }
  Linked(const Linked&) = delete;
  Linked& operator=(const Linked&) = delete;
  types::JID jid() const { return *client->Store->ID; }
  std::string user_device() const {
    return "15550001:" + std::to_string(jid().Device) + "@" + types::PhoneServer();
  }
};

}  // namespace tobrin::testserver
