// Internal to lib/mcp: a stop token that stops when either of two tokens
// does (the caller's cancellation and a transport's close).
#pragma once

#include <stop_token>

namespace vey::Mcp_detail {

class stop_link {
 public:
  stop_link(const std::stop_token& a, const std::stop_token& b) : a_(a, Request{&source_}), b_(b, Request{&source_}) {}
  stop_link(const stop_link&) = delete;
  stop_link& operator=(const stop_link&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Request> a_;
  std::stop_callback<Request> b_;
};

}  // namespace vey::Mcp_detail
