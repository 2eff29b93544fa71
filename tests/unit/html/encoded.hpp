// Text in other encodings, made with the C library's converter, for tests of
// pages in them.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <string_view>

namespace vey::test {

// `text` (UTF-8) in the encoding the converter calls `name`.
inline std::string encoded(std::string_view text, const char* name) {
  iconv_t cd = ::iconv_open(name, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << name;
    return {};
  }
  std::string out(4 * text.size() + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* o = out.data();
  std::size_t o_left = out.size();
  EXPECT_NE(::iconv(cd, &in, &in_left, &o, &o_left), static_cast<std::size_t>(-1)) << name;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  ::iconv_close(cd);
  out.resize(out.size() - o_left);
  return out;
}

}  // namespace vey::test
