// What the fuzz targets share: the input as text, as JSON, as lines and as a
// byte stream delivered in pieces of sizes the input chooses.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "providers/http_client.hpp"

namespace vey::Fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input read as JSON; nothing when it is not JSON.
inline std::optional<Json> json_of(std::string_view text) {
  auto parsed = Json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A new directory of this process's own for files a reader opens by path:
// under TMPDIR, else in memory (/dev/shm) where there is one, else /tmp.
inline std::string scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  struct stat st {};
  std::string base = tmp && *tmp ? tmp : ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/vey_fuzz_XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Compact text of a value a reader gave back; a value JSON cannot hold (a
// non-finite float) is refused, as the C boundary refuses it with an error
// reply.
inline void write_out(const Json& value) {
  (void)value.write();
  (void)value.write_indented();
}

// The lines of the text split at LF, without a final CR, as a body's line
// reader hands them out.
class Text_lines final : public Http_client::Line_reader {
 public:
  explicit Text_lines(std::string_view text) : rest_(text) {}
  std::optional<std::string> next_line() override {
    if (done_) return std::nullopt;
    auto lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    if (lf == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(lf + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A byte source over the text after its first byte; that byte chooses how
// many bytes each read hands out (1 to 16 in turn), so that every boundary a
// network may split at is tried.
class Split_source {
 public:
  explicit Split_source(std::string_view text) {
    if (!text.empty()) {
      step_ = static_cast<unsigned char>(text.front());
      text.remove_prefix(1);
    }
    rest_ = text;
  }
  Http_client::Byte_source source() {
    return [this](char* into, std::size_t max) -> std::expected<std::size_t, Http_client::Http_failure> {
      std::size_t n = std::min({max, rest_.size(), piece()});
      rest_.copy(into, n);
      rest_.remove_prefix(n);
      return n;
    };
  }

 private:
  std::size_t piece() {
    step_ = step_ * 33u + 7u;
    return 1 + (step_ >> 4) % 16;
  }
  std::string_view rest_;
  unsigned step_ = 0;
};

}  // namespace vey::Fuzz
