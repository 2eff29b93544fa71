// A pre-scripted chat-completions server for the agent-loop and scale
// benchmarks: it answers every POST from ready-made bytes, at once or after a
// fixed delay, so that the clients and not the server set the pace. A
// conversation whose last message is not a tool result gets a call of the
// "get_weather" tool; one that ends with a tool result gets the final answer.
// A request with "stream": true gets the same answer as server-sent events.
// One thread, epoll, keep-alive connections.
//
// Prints "PORT <n>" once it listens on 127.0.0.1; exits when its standard
// input closes, after printing "requests <n> late_max_ms <x> late_mean_ms <y>"
// to standard error: how far behind their due time delayed answers were sent.
//
//   g++ -std=c++20 -O2 agent-loop-server.cpp -o agent-loop-server
//   agent-loop-server [DELAY_MS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::string_view kToolCall =
    R"({"id":"chatcmpl-bench-1","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":null,"refusal":null,"tool_calls":)"
    R"([{"id":"call_bench_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
    R"("logprobs":null,"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":60,"completion_tokens":12,"total_tokens":72},"system_fingerprint":null})";

constexpr std::string_view kAnswer =
    R"({"id":"chatcmpl-bench-2","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"It is sunny in Paris, 21 degrees.","refusal":null},)"
    R"("logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":90,"completion_tokens":10,"total_tokens":100},"system_fingerprint":null})";

// The complete HTTP reply is built once, so that serving a request only appends finished bytes.
// Content-Length counts the bytes of the body, which lets a client find the end of the reply while
// the connection stays open.
std::string response_of(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Opens the JSON object of each event and leaves it open: the event texts below go on from its
// last comma and close it themselves.
constexpr std::string_view kChunkHead =
    R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-model",)";

constexpr std::string_view kToolCallEvents[] = {
    R"("choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_bench_1",)"
    R"("type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},"finish_reason":null}]})",
    R"("choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":60,"completion_tokens":12,"total_tokens":72}})",
};

constexpr std::string_view kAnswerEvents[] = {
    R"("choices":[{"index":0,"delta":{"role":"assistant","content":"It is sunny in Paris, 21 degrees."},"finish_reason":null}]})",
    R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":90,"completion_tokens":10,"total_tokens":100}})",
};

// Joins kChunkHead with each event text and ends it with a blank line, as server-sent events
// require. The size of the whole stream is known beforehand, so it goes out with a Content-Length
// instead of chunked encoding, and the connection can be used again afterwards.
template <std::size_t N>
std::string stream_of(const std::string_view (&events)[N]) {
  std::string body;
  for (std::string_view event : events) body.append(kChunkHead).append(event).append("\n\n");
  body.append("data: [DONE]\n\n");
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// These strings must live as long as the program: serve() stores pointers to them in `due`, and
// main() reads through those once the delay has passed.
const std::string kToolCallResponse = response_of(kToolCall);
const std::string kAnswerResponse = response_of(kAnswer);
const std::string kToolCallStream = stream_of(kToolCallEvents);
const std::string kAnswerStream = stream_of(kAnswerEvents);
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Only `text` is folded to lower case, so `prefix` has to be lower case already. The cast is
// needed because std::tolower is undefined for negative char values.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The value of header `name` (lower case, with the colon) in `head`, or empty.
std::string_view header(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  // The search starts at the first line break, which skips the request line. At the last break the
  // remaining line is empty, and the next find ends the loop.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    if (iequals_prefix(line, name)) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
  }
  return {};
}

// Whether the last message of the request's conversation is a tool result.
bool ends_with_tool_result(std::string_view body) {
  // Searches backwards for both spellings of the key, with and without a space after the colon,
  // and keeps the later match. last_role then stands on the first character of the role's value,
  // so the five characters from there are compared with tool and its closing quote. JSON quoted
  // inside a message text does not match, since its quotes are escaped.
  std::size_t last_role = std::string_view::npos;
  for (std::string_view role : {std::string_view(R"("role":")"), std::string_view(R"("role": ")")}) {
    std::size_t at = body.rfind(role);
    if (at != std::string_view::npos && (last_role == std::string_view::npos || at > last_role))
      last_role = at + role.size();
  }
  return last_role != std::string_view::npos && body.substr(last_role, 5) == "tool\"";
}

bool asks_for_stream(std::string_view body) {
  return body.find(R"("stream":true)") != std::string_view::npos ||
         body.find(R"("stream": true)") != std::string_view::npos;
}

using Steady = std::chrono::steady_clock;

// State of one client socket: `in` keeps bytes until a full request has arrived, `out` keeps them
// until they are written. `id` tells apart two connections that had the same descriptor number one
// after the other.
struct Connection {
  std::string in;
  std::string out;
  bool close_after = false;
  long id = 0;
  int delayed = 0;  // answers not yet due
};

long requests = 0;
long next_connection_id = 1;
std::chrono::milliseconds delay{0};

// Names its connection by descriptor and id, not by reference, since the connection may be gone
// and its descriptor reused before the answer is due.
struct Delayed {
  int fd;
  long connection_id;
  const std::string* response;
};
// Ordered by due time, so the first entry decides how long epoll may sleep. Answers with the same
// time point keep the order in which they were added.
std::multimap<Steady::time_point, Delayed> due;
double late_max_ms = 0, late_total_ms = 0;
long late_count = 0;

// Takes every whole request off `c.in` and queues its response; false on a
// request it cannot read.
bool serve(int fd, Connection& c) {
  for (;;) {
    // One turn per request, so that requests which arrived together are all taken. When a request
    // is incomplete the function returns with c.in untouched, and parsing starts again from its
    // first byte once more data comes.
    std::size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    // Includes the line break of the last header but not the blank line. The view points into
    // c.in, so it is valid only until the erase at the end of the loop.
    std::string_view head(c.in.data(), end + 2);
    std::size_t body_at = end + 4;
    std::string body;
    std::size_t consumed;
    if (header(head, "transfer-encoding:").find("chunked") != std::string_view::npos) {
      std::size_t at = body_at;
      for (;;) {
        std::size_t line_end = c.in.find("\r\n", at);
        if (line_end == std::string::npos) return true;
        // Chunk sizes are hexadecimal, and strtoul stops at the line break. With a chunk of size 5
        // holding hello, then one of size 0, the first turn appends five bytes and steps over the
        // line break behind them; the second steps over the closing blank line, where the next
        // request begins.
        std::size_t size = std::strtoul(c.in.c_str() + at, nullptr, 16);
        if (c.in.size() < line_end + 2 + size + 2) return true;
        body.append(c.in, line_end + 2, size);
        at = line_end + 2 + size + 2;
        if (size == 0) break;
      }
      consumed = at;
    } else {
      // Without the header the value is empty and strtoul gives 0, so the request ends with its
      // head. The copy into a std::string supplies the terminating null that a string_view lacks.
      std::size_t length = std::strtoul(std::string(header(head, "content-length:")).c_str(), nullptr, 10);
      if (c.in.size() < body_at + length) return true;
      body.assign(c.in, body_at, length);
      consumed = body_at + length;
    }
    bool post = head.starts_with("POST ");
    std::string_view target = head.substr(0, head.find("\r\n"));
    if (iequals_prefix(header(head, "connection:"), "close")) c.close_after = true;
    if (post && target.find("/chat/completions") != std::string_view::npos) {
      ++requests;
      const bool stream = asks_for_stream(body);
      const std::string& response = ends_with_tool_result(body) ? (stream ? kAnswerStream : kAnswerResponse)
                                                                : (stream ? kToolCallStream : kToolCallResponse);
      if (delay.count() > 0) {
        due.emplace(Steady::now() + delay, Delayed{fd, c.id, &response});
        ++c.delayed;
      } else {
        c.out += response;
      }
    } else {
      c.out += kNotFound;
    }
    c.in.erase(0, consumed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) delay = std::chrono::milliseconds(std::atol(argv[1]));
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No port was set, so the system picks a free one and getsockname() below finds out which.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0) {
    std::perror("agent-loop-server");
    return 1;
  }
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("PORT %d\n", ntohs(address.sin_port));
  // Standard output is fully buffered when it is a pipe; without the flush, a program waiting for
  // the port line would not see it.
  std::fflush(stdout);

  int poller = epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  event.data.fd = STDIN_FILENO;
  epoll_ctl(poller, EPOLL_CTL_ADD, STDIN_FILENO, &event);

  std::unordered_map<int, Connection> connections;
  auto drop = [&](int fd) {
    epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections.erase(fd);
  };
  epoll_event ready[64];
  char buffer[65536];
  // Writes c.out whole (responses are small: a loopback socket takes them);
  // false when the connection is to be dropped.
  auto flush = [&](int fd, Connection& c) {
    while (!c.out.empty()) {
      ssize_t sent = write(fd, c.out.data(), c.out.size());
      if (sent <= 0) {
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
      }
      c.out.erase(0, static_cast<std::size_t>(sent));
    }
    // A client that asked for the connection to be closed is kept until its last delayed answer
    // has been written.
    return !(c.close_after && c.delayed == 0);
  };
  for (;;) {
    int timeout = -1;
    if (!due.empty()) {
      // Rounded up, because epoll counts whole milliseconds: with 0.4 ms left, rounding down would
      // give a timeout of 0 and the loop would spin. A time already past gives a negative wait,
      // raised to 0 because -1 means to sleep without limit.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Steady::now());
      timeout = static_cast<int>(std::max<long>(0, wait.count()));
    }
    int n = epoll_wait(poller, ready, 64, timeout);
    // The clock is read again after each answer, so one that falls due while others are being
    // written goes out in the same pass.
    for (auto now = Steady::now(); !due.empty() && due.begin()->first <= now; now = Steady::now()) {
      auto [when, answer] = *due.begin();
      due.erase(due.begin());
      double late = std::chrono::duration<double, std::milli>(now - when).count();
      late_max_ms = std::max(late_max_ms, late);
      late_total_ms += late;
      ++late_count;
      auto it = connections.find(answer.fd);
      // The client has gone, or its descriptor now belongs to a newer connection. The answer is
      // discarded, though its lateness has been counted.
      if (it == connections.end() || it->second.id != answer.connection_id) continue;
      --it->second.delayed;
      it->second.out += *answer.response;
      if (!flush(answer.fd, it->second)) drop(answer.fd);
    }
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == STDIN_FILENO) {
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
          std::fprintf(stderr, "requests %ld late_max_ms %.1f late_mean_ms %.1f\n", requests, late_max_ms,
                       late_count ? late_total_ms / late_count : 0.0);
          return 0;
        }
        continue;
      }
      if (fd == listener) {
        int client;
        // Accepts until the non-blocking listener has no client waiting, so that a burst of
        // connections costs one wake-up.
        while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          event.events = EPOLLIN;
          event.data.fd = client;
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &event);
          connections[client].id = next_connection_id++;
        }
        continue;
      }
      Connection& c = connections[fd];
      ssize_t got;
      bool closed = false;
      while ((got = read(fd, buffer, sizeof buffer)) > 0) c.in.append(buffer, static_cast<std::size_t>(got));
      // A read of 0 means the client has finished sending. Requests already buffered are still
      // served below before the connection is dropped.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      if (!serve(fd, c)) closed = true;
      if (!flush(fd, c)) closed = true;
      if (closed) drop(fd);
    }
  }
}
