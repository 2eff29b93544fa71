// Reply texts and the debug trace.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_reply.hpp"

namespace vey::Vey_capi {

// Builds JSON replies as text and writes trace lines to file descriptor 2. Escaping is done by
// json_escape for error_json, while ok_reply pastes its members unchanged and the remaining
// builders leave quoting to Json. A request that cannot be parsed goes from parse_request to
// fd_log, which stays silent unless the environment variable VEY_FFI_DEBUG is set.
std::string json_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control characters below; as unsigned it is copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string error_json(std::string_view message) {
  return R"({"error": ")" + json_escape(message) + "\"}";
}

std::string ok_reply(std::initializer_list<std::pair<std::string_view, std::string>> members) {
  std::string out = R"({"status": "ok")";
  // Keys are not escaped either. The pair "id", "7" adds the number 7; a text value must arrive
  // already quoted and escaped.
  for (const auto& [key, value] : members) {
    out += ", \"";
    out += key;
    out += "\": ";
    out += value;
  }
  out += '}';
  return out;
}

std::string error_json_text(const Types::error_category& error) { return Types::error_category_to_json(error).dump(); }

std::optional<Json> parse_request(std::string_view text, std::string_view handler) {
  auto json = Json::parse(text);
  if (json) return std::move(*json);
  fd_log("[" + std::string(handler) + "] EXCEPTION: " + json.error());
  return std::nullopt;
}

std::string string_array(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const auto& text : texts) array.push_back(Json(text));
  return array.dump();
}

namespace {

void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at the
    // fifth byte with 6 left.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again;
      // other errors drop the rest of the line.
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void fd_log(std::string_view text) noexcept {
  if (std::getenv("VEY_FFI_DEBUG") == nullptr) return;
  // One write for the line where memory allows, so that the lines of several
  // threads do not interleave.
  std::string line;
  // The reservation covers the text and its newline, so it is the step that can run out of memory.
  // The exception must be caught here, because leaving a noexcept function would end the process.
  try {
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
  } catch (const std::bad_alloc&) {
    write_all(2, text.data(), text.size());
    write_all(2, "\n", 1);
    return;
  }
  write_all(2, line.data(), line.size());
}

}  // namespace vey::Vey_capi
