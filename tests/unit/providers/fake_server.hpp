// Test helpers: the fake model server as a child process, and a raw TCP peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vey::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A fresh directory under the system's temporary directory, removed at the end.
class Temp_dir {
 public:
  Temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vey-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// tests/fakes/fake_model_server.py with a scenario, on 127.0.0.1. Its standard
// input is a pipe held here, so the server ends with the test even on a crash.
class Fake_server {
 public:
  explicit Fake_server(std::string_view scenario_json, std::vector<std::string> extra_args = {}) {
    write_file(dir_.path() / "scenario.json", scenario_json);
    std::filesystem::create_directory(dir_.path() / "rec");
    std::vector<std::string> args = {VEY_PYTHON3, std::string(VEY_SOURCE_DIR) + "/tests/fakes/fake_model_server.py",
                                     "--scenario", (dir_.path() / "scenario.json").string(),
                                     "--record-dir", (dir_.path() / "rec").string(), "--watch-stdin"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    start(args);
  }

  Fake_server(const Fake_server&) = delete;
  Fake_server& operator=(const Fake_server&) = delete;

  ~Fake_server() {
    ::kill(pid_, SIGTERM);
    ::close(stdin_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }

  // The raw bytes of the n-th request (from 1), as received.
  std::string request(int n) const { return read_file(dir_.path() / "rec" / (std::to_string(n) + ".req")); }
  // The TLS server name the client sent with the n-th request ("" when none).
  std::string server_name(int n) const { return read_file(dir_.path() / "rec" / (std::to_string(n) + ".sni")); }
  int request_count() const {
    int n = 0;
    while (std::filesystem::exists(dir_.path() / "rec" / (std::to_string(n + 1) + ".req"))) ++n;
    return n;
  }

 private:
  void start(const std::vector<std::string>& args) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("cannot start the fake server");
    std::string line;
    char c;
    pollfd p{out_pipe[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 && ::read(out_pipe[0], &c, 1) == 1) {
      line.push_back(c);
    }
    ::close(out_pipe[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("fake server did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }

  Temp_dir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// One TCP connection on 127.0.0.1: reads a request (head, then a body of its
// Content-Length), answers with fixed bytes, then closes unless told to hold
// the connection until the client closes it.
class Raw_peer {
 public:
  explicit Raw_peer(std::string reply, bool hold_open = false) : reply_(std::move(reply)), hold_open_(hold_open) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw peer: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~Raw_peer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }

  // What the client sent; waits for the exchange to end.
  const std::string& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    read_request(fd);
    ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (hold_open_) {
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(fd);
  }

  void read_request(int fd) {
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received_.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      received_.append(buf, static_cast<std::size_t>(n));
      auto end = received_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) want = end + 4 + content_length(received_.substr(0, end));
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto at = lower.find("\r\ncontent-length: ");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 18));
  }

  std::string reply_;
  bool hold_open_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

// A TCP port on 127.0.0.1 where nothing listens (bound and closed at once).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vey::test
