#include <gtest/gtest.h>

#include <string>

#include "platform/html/html.hpp"
#include "unit/html/encoded.hpp"

namespace vey {
namespace {

using test::encoded;

std::string page_text(const std::string& page) {
  auto doc = Html::Document::parse(page);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return doc ? Html::joined_texts(doc->root(), " ") : std::string();
}

const std::string kJapanese = "\xE3\x81\x84\xE3\x82\x8D\xE3\x81\xAF\xE3\x81\xAB\xE3\x81\xBB\xE3\x81\xB8\xE3\x81\xA8";
const std::string kChinese = "\xE4\xB8\xAD\xE6\x96\x87\xE7\xBD\x91\xE9\xA1\xB5";
const std::string kKorean = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xAC\xB8\xEC\x84\x9C";
const std::string kDejaVu = "D\xC3\xA9j\xC3\xA0 vu";
const std::string kFrench = kDejaVu + " \xC2\xAB na\xC3\xAFve \xC2\xBB";

// Labels HTML does not list are read in the C library's encoding of that
// name when it keeps ASCII, as such pages were read before.
TEST(HtmlCharset, LabelsTheCLibraryKnowsConvert) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"cp932", kJapanese}, {"CP936", kChinese}, {"euc-cn", kChinese},
      {"cp949", kKorean},   {"cp850", kFrench},  {"ibm437", kFrench},
  };
  for (const auto& c : cases) {
    const std::string page = "<html><head><meta charset=\"" + std::string(c.label) + "\"><title>" +
                             encoded(c.text, c.label) + "</title></head><body><p>" +
                             encoded(c.text, c.label) + " \\ ~</p></body></html>";
    EXPECT_EQ(page_text(page), c.text + " " + c.text + " \\ ~") << c.label;
  }
}

// Labels of GB2312 and EUC-KR read as their supersets (GB18030 and the
// unified Hangul code): characters only those hold keep their text.
TEST(HtmlCharset, NarrowChineseAndKoreanLabelsReadAsTheirSupersets) {
  const std::string chinese = kChinese + " \xE9\x95\x95 \xE8\x88\x87\xE7\xB9\x81\xE9\xAB\x94";  // 镕 與繁體
  const std::string korean = kKorean + " \xEB\x98\xA0 \xED\x96\x8F \xEB\xB7\x81";                  // 똠 햏 뷁
  struct Case {
    const char* label;
    const char* converter;
    std::string text;
  };
  const Case cases[] = {
      {"gb2312", "GBK", chinese},          {"GB_2312-80", "GBK", chinese},          {"csgb2312", "GBK", chinese},
      {"chinese", "GBK", chinese},         {"x-gbk", "GBK", chinese},               {"euc-kr", "CP949", korean},
      {"ks_c_5601-1987", "CP949", korean}, {"windows-949", "CP949", korean},        {"korean", "CP949", korean},
      {"ksc5601", "CP949", korean},        {"iso-ir-149", "CP949", korean},         {"csEUCKR", "CP949", korean},
  };
  for (const auto& c : cases) {
    const std::string page = "<meta charset=" + std::string(c.label) + "><p>" + encoded(c.text, c.converter) + "</p>";
    EXPECT_EQ(page_text(page), c.text) << c.label;
  }
}

// A label that is refused (utf-7, tscii, UTF-16 or UTF-32, EBCDIC, by name or
// because its encoding does not read ASCII as ASCII) or unknown leaves the
// page as one without a label: UTF-8 when it is, else windows-1252.
TEST(HtmlCharset, PagesWithoutAUsableLabelAreUtf8ElseWindows1252) {
  const std::string latin1 = encoded(kDejaVu, "ISO-8859-1") + " \x93q\x94";
  const std::string as_1252 = kDejaVu + " \xE2\x80\x9Cq\xE2\x80\x9D";
  const std::string utf8 = kFrench + " " + kJapanese + " a+b-c";
  for (const char* head : {"", "<meta charset=utf-7>", "<meta charset=unicode-1-1-utf-7>", "<meta charset=tscii>",
                           "<meta charset=utf-16>", "<meta charset=utf-16le>", "<meta charset=utf-32>",
                           "<meta charset=ucs-2>", "<meta charset=ebcdic-us>", "<meta charset=ibm037>",
                           "<meta charset=cp1047>", "<meta charset=x-user-defined>", "<meta charset=no-such-code>"}) {
    EXPECT_EQ(page_text(std::string(head) + "<p>" + latin1 + "</p>"), as_1252) << head;
    EXPECT_EQ(page_text(std::string(head) + "<p>" + utf8 + "</p>"), utf8) << head;
    // A usable label after it counts.
    EXPECT_EQ(page_text(std::string(head) + "<meta charset=cp850><p>" + encoded(kFrench, "CP850")), kFrench)
        << head;
  }
  // A declared UTF-8 stays so, its stray bytes read as U+FFFD.
  EXPECT_EQ(page_text("<meta charset=utf-8><p>" + latin1.substr(0, 4)), "D\xEF\xBF\xBDj\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vey
