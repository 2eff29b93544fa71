// Streaming throughput of the OpenAI-compatible provider.
//
//   bench_providers serve EVENTS   pre-renders one event stream of EVENTS small
//                                  chat-completion chunks, prints "PORT <n>"
//                                  and serves it to every POST on 127.0.0.1
//                                  until its standard input closes
//   bench_providers read PORT RUNS streams it through Openai_provider once to
//                                  warm up, then RUNS times, printing "events
//                                  <n> bytes <b> seconds <wall> cpu <cpu>" for
//                                  each timed run
//
// The server answers from memory with plain send() calls in a process of its
// own, so it is never the bottleneck and its CPU time is not counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "providers/http_client.hpp"
#include "providers/openai_provider.hpp"

namespace {

using namespace vey;

// Builds the body as `events` chunks of a content delta, then a finish chunk, a usage chunk and
// the [DONE] line. The first delta carries the role and an empty string, so only events - 1 of
// them hold text: with 10 events, nine 4-byte pieces from "tok0" to "tok8", 36 bytes in all, and a
// usage of 10 completion and 15 total tokens.
std::string event_stream(long events) {
  std::string body;
  body.reserve(static_cast<std::size_t>(events) * 200 + 1024);
  const std::string head =
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","system_fingerprint":null,"choices":[{"index":0,"delta":{"content":")";
  const std::string tail = R"("},"logprobs":null,"finish_reason":null}],"usage":null})";
  // Cuts the 11 characters that open the content field off the end of head, leaving an open delta
  // object that the role and the empty content then fill.
  body += head.substr(0, head.size() - std::string_view(R"("content":")").size()) +
          R"("role":"assistant","content":""},"logprobs":null,"finish_reason":null}],"usage":null})" + "\n\n";
  for (long i = 0; i < events - 1; ++i) body += head + "tok" + std::to_string(i % 10) + tail + "\n\n";
  body += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","system_fingerprint":null,"choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}],"usage":null})"
          "\n\n";
  body += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model","system_fingerprint":null,"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":)" +
          std::to_string(events) + R"(,"total_tokens":)" + std::to_string(events + 5) + "}}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a connection closed by
// the peer into an error return; without it SIGPIPE would end the whole server process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request (head, then a body of its Content-Length).
bool read_request(int fd) {
  std::string in;
  char buf[8192];
  // Stays npos until the blank line that ends the head has arrived, then holds the full request
  // size, head included.
  std::size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::string head = in.substr(0, end);
      // Header names are case-insensitive, so the head is lowered before the search.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("content-length:");
      // The 4 is the blank line's CRLFCRLF and the 15 the length of "content-length:"; strtoul
      // skips the space after the colon. A 120-byte head announcing 30 body bytes gives 120 + 4 +
      // 30 = 154. Without the header the body counts as empty.
      want = end + 4 + (at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10));
    }
  }
  return true;
}

// Returns only when the socket cannot be set up; otherwise the process ends from the thread that
// watches standard input.
int serve(long events) {
  const std::string body = event_stream(events);
  const std::string response = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname writes it back
  // into addr for the PORT line.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  // Standard output is fully buffered when it is a pipe, so a parent waiting for the port would
  // not see the line without this flush.
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // Leaves without running destructors or exit handlers, since detached connection threads may
    // still be sending.
    std::_Exit(0);
  }).detach();
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The response is shared by reference, which holds because the accept loop never leaves this
    // frame; fd is copied because each pass has its own.
    std::thread([fd, &response] {
      if (read_request(fd)) send_all(fd, response);
      ::shutdown(fd, SHUT_WR);
      char drain[256];
      // Reads until the client closes or the connection fails. Closing a socket with unread input
      // can send a reset, which may cost the client the end of the response.
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

// User plus system time of all threads of the process so far; callers subtract two readings.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Makes runs + 1 requests over one provider, each a full download of the served stream. The first
// stream that fails ends the program with status 1.
int read_runs(int port, int runs) {
  auto provider = Openai_provider::create(Types::llm_provider_config::Openai{
                                              "bench-key", fmt::format("http://127.0.0.1:{}/v1", port), std::nullopt,
                                              std::nullopt, std::nullopt})
                      .value();
  Openai_provider::set_network(*provider);
  Types::model_config model{};
  model.provider = Types::model_provider::Openai{};
  model.model_name = "bench-model";
  model.temperature = 0.0;
  Types::conversation conversation;
  Types::message user{};
  user.role = Types::message_role::User;
  user.content_blocks.push_back(Types::content_block::Text_block{"Count.", std::nullopt});
  conversation.messages.push_back(user);

  for (int run = 0; run <= runs; ++run) {
    long events = 0;
    std::size_t text_bytes = 0;
    Engine::chunk_callback on_chunk = [&](const Types::llm_response_chunk& chunk) {
      // Only text deltas are counted, so the finish and usage chunks add nothing to the printed
      // figures.
      if (const auto* text = std::get_if<Types::llm_response_chunk::Text_delta>(&chunk)) {
        ++events;
        text_bytes += text->text.size();
      }
    };
    double cpu0 = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto result = Openai_provider::stream(*provider, model, {}, conversation, Types::stream_config{}, on_chunk);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu0;
    if (!result) {
      std::fprintf(stderr, "stream failed: %s\n", error_text(result.error()).c_str());
      return 1;
    }
    // Skipped only after the error check, so a failing warm-up still stops the benchmark.
    if (run == 0) continue;  // warm-up
    std::printf("events %ld bytes %zu seconds %s cpu %s\n", events, text_bytes, fmt::format("{:.6f}", wall).c_str(),
                fmt::format("{:.6f}", cpu).c_str());
  }
  return 0;
}

}  // namespace

// The argument count must match exactly. atoi and atol read text that is not a number as 0, so a
// mistyped RUNS does the warm-up and prints nothing.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "serve") return serve(std::atol(argv[2]));
  if (argc == 4 && std::string_view(argv[1]) == "read") return read_runs(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: bench_providers serve EVENTS | read PORT RUNS\n");
  return 2;
}
