// Stand-in for kavio-core in the shell's tests: "serve --port <p> ..." answers
// GET /api/product with the handshake on 127.0.0.1:<p>. It writes what it was
// given (argv, token, group, paths) to $FAKE_CORE_REPORT, and with
// FAKE_CORE_GRANDCHILD=1 leaves a SIGTERM-ignoring child in its group whose
// pid goes to $FAKE_CORE_REPORT.grandchild. FAKE_CORE_EXIT_AFTER_MS makes it
// exit on its own; FAKE_CORE_IGNORE_TERM=1 makes it ignore SIGTERM.
// FAKE_CORE_REQUESTS names a file that gets each request line appended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
  std::string report = env("FAKE_CORE_REPORT");
  if (env("FAKE_CORE_GRANDCHILD") == "1") {
    pid_t g = fork();
    if (g == 0) {
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
    if (!report.empty()) std::ofstream(report + ".grandchild") << g << "\n";
  }
  if (env("FAKE_CORE_IGNORE_TERM") == "1") signal(SIGTERM, SIG_IGN);
  if (!report.empty()) {
    std::ofstream out(report + ".tmp");
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    out << "token=" << env("KAVIO_CORE_TOKEN") << "\n";
    out << "db=" << env("QUENDO_DB") << "\n";
    out << "config=" << env("QUENDO_CONFIG") << "\n";
    out << "shell_pid=" << env("KAVIO_SHELL_PID") << "\n";
    out << "pid=" << getpid() << "\npgid=" << getpgrp() << "\n";
    out.close();
    std::rename((report + ".tmp").c_str(), report.c_str());
  }
  std::printf("fake core serving on %d\n", port);
  std::fflush(stdout);
  if (!env("FAKE_CORE_EXIT_AFTER_MS").empty()) {
    int ms = std::atoi(env("FAKE_CORE_EXIT_AFTER_MS").c_str());
    std::thread([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); std::_Exit(0); }).detach();
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  const std::string body = "{\"product\": \"kavio-core\", \"api_version\": 1}";
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[2048];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    if (!env("FAKE_CORE_REQUESTS").empty())
      std::ofstream(env("FAKE_CORE_REQUESTS"), std::ios::app) << req.substr(0, req.find("\r\n")) << "\n";
    std::string reply;
    if (req.rfind("GET /api/product ", 0) == 0)
      reply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    else
    {
      const std::string page = "<html><body>core</body></html>";
      reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
              "\r\n\r\n" + page;
    }
    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  }
}
