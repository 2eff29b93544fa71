/*
 * Checks how Word, HTML and Markdown input becomes plain text with metadata, and how broken or
 * oversized input is refused with an exact error and within bounded time. The plain tests hand
 * strings straight to the parsing and rendering functions. The fixture tests write a file into the
 * workspace, make a loader for it, load it, and then look at the documents and the log. Log checks
 * read what earlier calls left behind, so a load has to come before the line it is expected to
 * write, and a check for an empty log before the first load that warns. Several inputs go through
 * both the HTML and the Markdown loader, because Markdown has to meet the same limits on the
 * markup it turns into.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include "loader_fixture.hpp"
#include "rag/docx_loader.hpp"
#include "rag/front_matter.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_html.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/zip_archive.hpp"
#include "unit/cost_bounds.hpp"

namespace vey {
namespace {

using namespace testing_rag;

// Binds the prefix w to the WordprocessingML namespace. It is pasted into a start tag, and it is
// what makes w:t, w:p and w:tab differ from elements of the same local name in another namespace.
const std::string W = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

std::string body(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + W + "><w:body>" + inner +
         "</w:body></w:document>";
}

// A ZIP archive holding the entries, compressed with `method`.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   zip_int32_t method = ZIP_CM_DEFLATE) {
  // The one error object serves both creating the buffer and opening the archive, and is released
  // at the end of the function.
  zip_error_t error;
  zip_error_init(&error);
  // An empty source that grows in memory: libzip writes the archive into it, so no temporary file
  // is needed.
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to the source. This second reference keeps the
  // bytes alive to be read back, and zip_source_free below releases it.
  zip_source_keep(out);
  // ZIP_TRUNCATE starts a new archive whatever the source holds; an empty buffer is not an archive
  // that could be opened as it stands.
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // The last argument, 0, leaves the bytes with the caller. libzip reads them only when the
    // archive is closed, so `content` has to be a reference into `entries` and not a copy local to
    // the loop.
    zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
    // The archive takes over `s` when the entry is added, which is why it is not freed here. With
    // ZIP_FL_OVERWRITE a repeated name replaces the earlier entry.
    zip_int64_t index = zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0);
  }
  // Compression and writing happen here, so the buffer holds the archive only after this call.
  zip_close(za);
  zip_source_open(out);
  // The size is found by seeking to the end and asking for the position; the source must then go
  // back to the start, or the read below would begin at the end and yield nothing.
  zip_source_seek(out, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// Each closing paragraph adds one newline, even an empty one. In the third case w:br gives the
// newline after b, the end of the paragraph the one after c, and the empty w:p the last:
// "a\tb\nc\n\n".
TEST(Docx_loader, ExtractsParagraphsRunsTabsAndBreaks) {
  struct Case {
    std::string inner;
    std::string text;
  };
  const Case cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld\n"},
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space='preserve'> lo </w:t></w:r></w:p>", "Hel lo \n"},
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p><w:p/>", "a\tb\nc\n\n"},
      // Tab stops count too; text outside w:t (field codes, deleted runs) does not.
      {"<w:p><w:pPr><w:tabs><w:tab w:val='left' w:pos='720'/></w:tabs></w:pPr><w:r><w:instrText>PAGE</w:instrText>"
       "<w:delText>gone</w:delText><w:t>x &amp; &lt;y&gt;</w:t></w:r></w:p>",
       "\tx & <y>\n"},
      // Another namespace's t, tab and p add nothing.
      {"<w:p><o:t xmlns:o='urn:other'>no</o:t><o:tab xmlns:o='urn:other'/><w:t>yes</w:t></w:p>", "yes\n"},
  };
  // The inner XML is part of the message because the cases have no names.
  for (const auto& c : cases) {
    auto text = Docx_loader::extract_text(body(c.inner));
    ASSERT_TRUE(text.has_value()) << c.inner << ": " << text.error();
    EXPECT_EQ(*text, c.text) << c.inner;
  }
}

TEST(Docx_loader, RefusesMalformedXmlAndEntityDeclarations) {
  // Expanded, b would be only 80 letters. The refusal is thus for declaring an entity at all, not
  // for the size it reaches.
  const std::string laughs =
      "<?xml version='1.0'?><!DOCTYPE d [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
      "<w:document " + W + "><w:t>&b;</w:t></w:document>";
  // With an external subset that is not read, XML does not count an undeclared entity as a
  // well-formedness error, so a parser may pass over it silently. The expected error shows that
  // the text is refused instead of losing the reference.
  const std::string external =
      "<?xml version='1.0'?><!DOCTYPE d SYSTEM 'x.dtd'><w:document " + W + "><w:t>&ext;</w:t></w:document>";
  struct Case {
    std::string xml;
    std::string error;
  };
  // The first two errors carry no line number and the next two do. The last case is one level past
  // the limit of 4096 and otherwise well formed, so only its depth can be at fault.
  const Case cases[] = {
      {laughs, "entity declarations are not allowed"},
      {external, "undeclared entity 'ext'"},
      {body("<w:p><w:t>&nbsp;</w:t></w:p>"), "undefined entity at line 2"},
      {body("<w:p><w:t>x</w:p>"), "mismatched tag at line 2"},
      {repeat("<a>", 4097) + repeat("</a>", 4097), "XML nesting deeper than 4096 levels"},
  };
  for (const auto& c : cases) {
    auto text = Docx_loader::extract_text(c.xml);
    ASSERT_FALSE(text.has_value()) << c.xml;
    EXPECT_EQ(text.error(), c.error);
  }
  // 4095 elements around one w:t make exactly 4096 levels, the deepest that still reads. The text
  // has no newline after it because no w:p closes.
  EXPECT_EQ(Docx_loader::extract_text(repeat("<a>", 4095) + "<w:t " + W + ">ok</w:t>" + repeat("</a>", 4095)), "ok");
  // A document type declaration without entities is ignored.
  EXPECT_EQ(Docx_loader::extract_text("<!DOCTYPE d [<!ELEMENT d ANY>]><w:t " + W + ">ok</w:t>"), "ok");
}

// The XML reader reads a token it could not finish again from its start with
// the next bytes it is handed: one comment, attribute value or tag longer
// than a piece was read again at every 64 KB piece (99 MiB: 109 s).
TEST(Docx_loader, RegressionLongTokensAreReadAgainOnlyLinearly) {
  // Text stands on both sides of the long token, so the test can tell that reading went on
  // correctly after it as well as before.
  const std::string open = "<w:document " + W + "><w:body><w:p><w:t>before</w:t></w:p>";
  const std::string close = "<w:p><w:t>after</w:t></w:p></w:body></w:document>";
  struct Case {
    std::string name;
    std::string xml;
  };
  // An 8 MiB token spans 128 pieces of 64 KiB. Read again from its start at each piece, it would
  // cost 1 + 2 + ... + 128 = 8,256 pieces, or 516 MiB.
  const Case cases[] = {
      {"comment", open + "<!--" + std::string(8 << 20, 'c') + "-->" + close},
      {"attribute value", open + "<w:p a='" + std::string(8 << 20, 'v') + "'/>" + close},
      {"attributes", open + "<w:p" + numbered(" a#=''", 400000) + "/>" + close},
      {"text", open + "<w:p><w:t>" + std::string(8 << 20, 't') + "</w:t></w:p>" + close},
  };
  for (const auto& c : cases) {
    // Runs four times what they carry over: a quarter of the part, and the
    // token unfinished before the last.
    EXPECT_LE(Docx_loader::bytes_reread_for_tests(c.xml, 65536), c.xml.size() + c.xml.size() / 4) << c.name;
    auto text = Docx_loader::extract_text(c.xml);
    // The byte count above says nothing of the result, so the same XML is also extracted for real.
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
    EXPECT_TRUE(text->starts_with("before\n") && text->ends_with("after\n")) << c.name;
  }
}

// Covers both compression methods that are accepted, deflated and stored. The other entry in the
// first archive must not show up as a document.
TEST_F(LoaderTest, DocxLoadsTheDocumentPart) {
  std::string archive = zip_of({{"[Content_Types].xml", "<Types/>"},
                                {"word/document.xml", body("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>")}});
  write("a.docx", archive);
  write("stored.docx", zip_of({{"word/document.xml", body("<w:p><w:t>Stored</w:t></w:p>")}}, ZIP_CM_STORE));
  EXPECT_EQ(load(&Docx_loader::make, "stored.docx").at(0).content, "Stored\n");
  auto docs = load(&Docx_loader::make, "a.docx");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, "Hello\n");
  EXPECT_EQ(docs[0].source, "a.docx");
  // The size is that of the archive on disk, not of the XML unpacked from it.
  EXPECT_EQ(docs[0].metadata.find("file_size")->as_int(), static_cast<std::int64_t>(archive.size()));
  EXPECT_EQ(meta_string(docs[0], "file_type"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(meta_string(docs[0], "file_name"), "a.docx");
}

// A failure here shows as an empty list and a warning, not as an error, so the log lines are what
// tell the seven reasons apart.
TEST_F(LoaderTest, DocxProblemsGiveNoDocuments) {
  write("none.docx", zip_of({{"word/other.xml", "<x/>"}}));
  write("text.docx", "just text");
  write("bad.docx", zip_of({{"word/document.xml", "<w:document " + W + "><w:t>x</w:document>"}}));
  write("dtd.docx", zip_of({{"word/document.xml", "<!DOCTYPE d [<!ENTITY e 'x'>]><d/>"}}));
  // One byte over the limit, all spaces, which deflate to a small archive: the limit applies to
  // the unpacked size.
  write("big.docx", zip_of({{"word/document.xml", std::string(Zip_archive::kMaxEntrySize + 1, ' ')}}));
  // A few hundred bytes of bzip2 hold a hundred megabytes of text.
  write("bzip2.docx", zip_of({{"word/document.xml", body("<w:p><w:t>x</w:t></w:p>")}}, ZIP_CM_BZIP2));
  // Millions of elements nested in a few kilobytes.
  write("deep.docx", zip_of({{"word/document.xml", repeat("<a>", 2000000)}}));
  // One time bound covers all seven loads together. It measures the thread's own time, so waiting
  // for other processes does not count.
  const double start = test::thread_seconds();
  for (const char* name : {"none.docx", "text.docx", "bad.docx", "dtd.docx", "big.docx", "bzip2.docx", "deep.docx"})
    EXPECT_TRUE(load(&Docx_loader::make, name).empty()) << name;
  EXPECT_LT(test::thread_seconds() - start, test::scaled(5.0));
  EXPECT_TRUE(logged(Log::Level::Warning,
                     "Docx_loader: extraction failed for none.docx: word/document.xml not found in archive"));
  EXPECT_TRUE(logged(Log::Level::Warning, "Docx_loader: extraction failed for big.docx: word/document.xml is "
                                          "larger than 104857600 bytes"));
  EXPECT_TRUE(logged(Log::Level::Warning, "Docx_loader: XML parse failed for bad.docx: mismatched tag at line 1"));
  EXPECT_TRUE(
      logged(Log::Level::Warning, "Docx_loader: XML parse failed for dtd.docx: entity declarations are not allowed"));
  EXPECT_TRUE(logged(Log::Level::Warning, "Docx_loader: extraction failed for bzip2.docx: word/document.xml: "
                                          "compression method 12 not supported (only stored and deflated)"));
  EXPECT_TRUE(
      logged(Log::Level::Warning, "Docx_loader: XML parse failed for deep.docx: XML nesting deeper than 4096 levels"));
  // Only the start of this warning is fixed; the reason after the file name is left open, so the
  // lines are searched by prefix instead of with logged().
  bool not_zip = false;
  for (const auto& line : lines(Log::Level::Warning)) not_zip = not_zip || line.starts_with("Docx_loader: extraction failed for text.docx: ");
  EXPECT_TRUE(not_zip);
}

// The title is kept as text while script, nav and footer vanish with their content. Inline markup
// leaves no gap, so the words stay separated by single spaces.
TEST_F(LoaderTest, HtmlDropsScriptsNavigationAndFooters) {
  write("p.html",
        "<html><head><title>T</title><script>x()</script></head><body><nav>menu</nav>"
        "<p>Hello <b>world</b> &amp; you</p><footer>foot</footer></body></html>");
  auto docs = load(&Html_loader::make, "p.html");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, "T Hello world & you");
  EXPECT_EQ(meta_string(docs[0], "file_type"), "text/html");
  EXPECT_TRUE(logged(Log::Level::Info, "Html_loader: admitted path p.html"));

  // A Latin-1 page is read in its own encoding.
  write("l.htm", "<meta charset=latin1><p>caf\xE9</p>");
  // Byte E9 is é in Latin-1 and comes out as its UTF-8 form, C3 A9.
  EXPECT_EQ(load(&Html_loader::make, "l.htm").at(0).content, "caf\xC3\xA9");

  // No log line for a workspace refusal.
  auto refused = Html_loader::make(ws_, "../x.html");
  ASSERT_FALSE(refused.has_value());
  // Has to come before the missing file is asked for below, since that does write a warning.
  EXPECT_TRUE(lines(Log::Level::Warning).empty());
  EXPECT_EQ(Document::load_error_to_string(Html_loader::make(ws_, "none.html").error()), "File not found: none.html");
  EXPECT_TRUE(logged(Log::Level::Warning, "Html_loader: file not found none.html"));
}

TEST_F(LoaderTest, HostileHtmlAndMarkdownFailTheLoadQuickly) {
  // The ids matter: HTML keeps at most three identical formatting elements in its list of those to
  // reopen, so without distinct attributes the 3,000 b elements would shrink to three there. The
  // same holds for the two inputs below.
  const std::string misnested = numbered("<b id=#><i><p>", 3000) + repeat("</b>x", 3000);
  const std::string reopened = "<table>" + numbered("<b id=#>", 2000) + repeat("<tr><td>y</td></tr>x", 2000);
  const std::string paragraphs = numbered("<b id=#>", 40) + repeat("<p>x</p>", 1000000);
  // The text stops before the number, so the cases hold for whatever bound the message names.
  const std::string tree = "HTML markup would make the parser build a tree of more than";
  struct Case {
    std::string name;
    std::string bytes;
    Document::maker make;
    std::string error;  // the start of the failure's text after "<name>: "
  };
  // The reference limit is 64 MiB plus 4 bytes per byte of Markdown. references.md has 180,009
  // bytes, so 67,108,864 + 720,036 = 67,828,900, while its 20,000 uses of a target of 100,001
  // bytes ask for about 2 GB.
  const Case cases[] = {
      {"deep.html", repeat("<div>", 20000), &Html_loader::make, "HTML nesting deeper than 4096 levels"},
      {"deep.md", std::string(50000, '>') + " x\n", &Markdown_loader::make, "HTML nesting deeper than 4096 levels"},
      {"misnested.html", misnested, &Html_loader::make, tree},
      {"misnested.md", misnested + "\n", &Markdown_loader::make, tree},
      // Bold reopened for each run of text moved out of a table: n elements
      // for each of n rows.
      {"reopened.html", reopened, &Html_loader::make, tree},
      {"reopened.md", reopened + "\n", &Markdown_loader::make, tree},
      // A paragraph of one letter every 8 bytes under formatting.
      {"paragraphs.html", paragraphs, &Html_loader::make, tree},
      {"paragraphs.md", paragraphs + "\n", &Markdown_loader::make, tree},
      {"attributes.html", "<p" + numbered(" a#", 40000) + ">x", &Html_loader::make,
       "HTML element with more than 4096 attributes"},
      // A link target is read at every use of its reference.
      {"references.md", "[r]: /" + std::string(100000, 'a') + "\n\n" + repeat("[r] ", 20000) + "\n",
       &Markdown_loader::make,
       "Markdown link references would make the converter read more than 67828900 bytes of targets and titles"},
      // Links without text of their own give the converter no point to stop at.
      {"empty.md", "[r]: /" + std::string(100000, 'a') + "\n\n" + repeat("[][r]", 20000) + "\n",
       &Markdown_loader::make, "Markdown link references would make the converter read more than"},
      // End tags of elements that are not open, each searched for through
      // 4,000 open elements.
      {"stray.html", "<body>" + repeat("<span>", 4000) + repeat("</div>", 200000), &Html_loader::make,
       "HTML markup would take the parser more than"},
      {"stray.md", "<body>" + repeat("<span>", 4000) + repeat("</p>", 200000) + "\n", &Markdown_loader::make,
       "HTML markup would take the parser more than"},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
    const double start = test::thread_seconds();
    // Making the loader succeeds for each of these files; the refusal comes from load(). It is
    // called directly because the error text is needed, not just an empty list.
    auto docs = c.make(ws_, c.name)->load();
    EXPECT_LT(test::thread_seconds() - start, test::scaled(5.0)) << c.name;
    ASSERT_FALSE(docs.has_value()) << c.name;
    EXPECT_TRUE(docs.error().starts_with(c.name + ": " + c.error)) << docs.error();
  }
  // References used as intended render as ever.
  write("ok.md", "[r]: /x 'title'\n\n[r] and ![r]\n");
  // The link gives its text and the image nothing: its alternative text is not part of the
  // content.
  EXPECT_EQ(load(&Markdown_loader::make, "ok.md").at(0).content, "r\nand");
}

// Ordinary Markdown that the estimate of link references refused for
// holding "]:" (it counted every "]" as a use, and every stretch from a "]:"
// to the next blank line as a target) loads with its text.
TEST_F(LoaderTest, RegressionMarkdownWithBracketColonsLoads) {
  // The code block holds 4,500 "]:" and 9,000 "]" with no blank line between them, yet none
  // defines or uses a link. The only real definition is the one at the end.
  std::string tutorial = "# Reading rows\n\n```python\n";
  for (int i = 0; i < 4500; ++i) tutorial += "    if row[0]: total += row[" + std::to_string(i % 10) + "]\n";
  tutorial += "```\n\nSee [the docs][docs].\n\n[docs]: https://example.org/docs\n";
  // The last line has i = 5999: 5999 / 60 = 99, and 99 % 60 = 39, with 59 seconds, hence the
  // 12:39:59 expected below.
  std::string log = "# Incident\n\n```\n";
  for (int i = 0; i < 6000; ++i)
    log += fmt::format("[2024-05-01 12:{:02}:{:02}]: request served\n", i / 60 % 60, i % 60);
  log += "```\n";
  std::string readme = "# Links\n\n" + numbered("See [link #][r#] and [r#].\n", 5000) + "\n" +
                       numbered("[r#]: https://example.org/page/# \"Title #\"\n", 5000);
  // 100,000 definitions that nothing uses: they cost no target reads and leave no text behind.
  std::string unused = "# Definitions\n\n" + numbered("[d#]: https://example.org/#\n", 100000) + "\ntext\n";
  struct Case {
    std::string name;
    std::string markdown;
    std::string text;  // how the content ends
  };
  // Only the end of the content is compared, which shows that the whole file was read. Text on
  // either side of an element lands on its own line, so the full stop after a link stands alone.
  const Case cases[] = {
      {"tutorial.md", tutorial, "if row[0]: total += row[9]\nSee\nthe docs\n."},
      {"log.md", log, "[2024-05-01 12:39:59]: request served"},
      {"readme.md", readme, "See\nlink 4999\nand\nr4999\n."},
      {"unused.md", unused, "Definitions\ntext"},
  };
  for (const auto& c : cases) {
    write(c.name, c.markdown);
    auto docs = load(&Markdown_loader::make, c.name);
    ASSERT_EQ(docs.size(), 1u) << c.name;
    const std::string& content = docs[0].content;
    EXPECT_TRUE(content.ends_with(c.text)) << c.name << ": "
                                           << content.substr(content.size() - std::min<std::size_t>(content.size(), 80));
  }
}

TEST(Markdown_html, LeavesLinkTargetsOutAndRefusesHtmlPastTheLimit) {
  // A reference used thousands of times renders no bigger than its uses.
  auto refs = Markdown_html::render("[r]: /" + std::string(1000, 'a') + " 't'\n\n" + repeat("[r] ![r] ", 11000));
  ASSERT_TRUE(refs.has_value()) << refs.error();
  // Each pair of uses renders to 56 bytes, about 616,000 in all. With the 1,001-byte target
  // written out at each of the 22,000 uses it would be over 22 MB.
  EXPECT_LT(refs->size(), 1000000u);
  EXPECT_TRUE(refs->starts_with("<p><a href=\"\" title=\"\">r</a> <img src=\"\" alt=\"r\" title=\"\"> <a")) << *refs;
  struct Case {
    std::string markdown;
    std::string html;
  };
  const Case cases[] = {
      // Raw HTML that looks like the converter's own link is kept as written.
      {"<div>\n<a href=\"\n/x\">\n</div>\n", "<div>\n<a href=\"\n/x\">\n</div>\n"},
      {"[a](/x \"t\") `<a href=\"`\n", "<p><a href=\"\" title=\"\">a</a> <code>&lt;a href=&quot;</code></p>\n"},
      // A title over two lines is kept.
      {"[a](/x \"t\nu\")\n", "<p><a href=\"\" title=\"t\nu\">a</a></p>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Markdown_html::render(c.markdown), c.html) << c.markdown;
  // A target and title of 1,004 bytes with their marks, handed out at each
  // of its uses (the definition's own label counts as one): 67,927 stay under
  // 64 MiB plus 4 bytes per byte of the Markdown, 67,928 pass it.
  for (int uses : {67927, 67928}) {
    // 67,927 uses count 67,928 × 1,004 = 68,199,712 bytes against a budget of 68,199,744. One more
    // use adds 1,004 bytes to the count but only 16 to the budget, and passes it.
    std::string markdown = "[r]: /" + std::string(1000, 'a') + " 't'\n\n" + repeat("[r] ", uses);
    std::size_t budget = (std::size_t{64} << 20) + 4 * markdown.size();
    EXPECT_EQ(Markdown_html::reference_bytes(markdown), std::size_t(uses + 1) * 1004);
    // Checks the arithmetic of the test itself, so that a changed constant shows up here and not
    // as a puzzling result of render below.
    EXPECT_EQ(std::size_t(uses + 1) * 1004 <= budget, uses == 67927);
  }
  std::string references = "[r]: /" + std::string(1000, 'a') + " 't'\n\n" + repeat("[r] ", 67928);
  EXPECT_EQ(Markdown_html::render(references).error(),
            fmt::format("Markdown link references would make the converter read more than {} bytes of targets and "
                        "titles",
                        (std::size_t{64} << 20) + 4 * references.size()));
  // Each quote becomes six bytes.
  auto quotes = Markdown_html::render(std::string(18 * 1024 * 1024, '"'));
  // The Markdown is 18,874,368 bytes, well under the limit; at six bytes a quote the HTML would be
  // 113,246,208.
  ASSERT_FALSE(quotes.has_value());
  EXPECT_EQ(quotes.error(), "HTML rendered from the Markdown larger than 104857600 bytes");
}

// The estimate stands in for the converter's work: with the bytes inline links
// hand out of their own text it may not count less than the converter hands
// out, whatever the shape of the definitions and their uses.
TEST(Markdown_html, ReferenceEstimateCoversWhatTheConverterReads) {
  const std::string t(200, 't');
  // Labels match after case folding, so the Kelvin sign matches k, ß matches SS, and the long s
  // matches s. Even C1 81, an overlong form of A, matches a. Some literals are split, as in "\x9F"
  // "e", because a hex escape would otherwise swallow the following letter as another digit.
  const std::string cases[] = {
      "[r]: /" + t + "\n\n[r] [R] [r][] [x][r] ![r] [ r ]\n",
      "[a  b]: /" + t + " '" + t + "'\n\n[A b] [a\nb]\n",
      "[r]:\n/" + t + "\n\"" + t + "\n" + t + "\"\n\n[r]\n",
      "[r]: <" + t + " " + t + "> (" + t + ")\n\n[r]\n",
      "[r]: /x \"" + t + "\\\"" + t + "\"\n\n[r]\n",
      "> [r]: /" + t + "\n> \"" + t + "\n> " + t + "\"\n\n[r] [r]\n",
      "- a\n\n  [r]: /" + t + "\n  '" + t + "'\n\n[r]\n",
      "[\xC3\x84]: /" + t + "\n\n[\xC3\xA4] [\xC3\x84]\n",
      "[k]: /" + t + "\n\n[\xE2\x84\xAA]\n",
      "[\xE2\x84\xAA]: /" + t + "\n\n[k]\n",
      "[r]: /x\n[r]: /" + t + "\n\n[r]\n",
      "[a [b] c][r] [a](/" + t + " \"" + t + "\") ![b](<" + t + ">)\n\n[r]: /" + t + "\n",
      "[r]: /" + t + "\n\"open\n\nnot a title\"\n\n[r]\n",
      "[l\\]]: /" + t + "\n\n[l\\]]\n",
      "[r]: /" + t + "\n\n" + repeat("[][r]", 50) + "\n",
      // Labels beyond ASCII, folded and spaced as the converter does.
      "[Stra\xC3\x9F" "e]: /" + t + "\n\n[STRASSE] [strasse] [\xE1\xBA\x9E]\n",
      "[\xCE\xA3\xCE\xB1\xCF\x82]: /" + t + " '" + t + "'\n\n[\xCF\x83\xCE\x91\xCE\xA3] [\xCF\x83\xCE\xB1\xCF\x83]\n",
      "[\xC5\xBF]: /" + t + "\n\n[S] [s]\n",
      "[a\xC2\xA0\xE3\x80\x80" "b]: /" + t + "\n\n[A b] [a\nb]\n",
      "> [\xD0\x94\n> \xD0\xB4]: /" + t + "\n\n[\xD0\xB4 \xD0\x94]\n",
      "[\xC1\x81]: /" + t + "\n\n[a]\n",
      "[a]: /" + t + "\n\n[\xC1\x81] [\xC0\xA0" "a]\n",
      "[" + repeat("\xD0\x96", 600) + "]: /" + t + "\n\n[" + repeat("\xD0\xB6", 600) + "]\n",
      "[\xE6\x96\x87](/" + t + ") [\xE6\x96\x87][r] [\xE6\x96\x87]\n\n[r]: /" + t + "\n[\xE6\x96\x87]: /" + t + "\n",
  };
  for (const auto& c : cases) {
    std::size_t read = Markdown_html::converter_reference_bytes_for_tests(c);
    // Proves that the converter did resolve a link in this shape. A case it took for plain text
    // would read 0 bytes and pass the comparison below without testing anything.
    EXPECT_GT(read, 0u) << c;
    // reference_bytes leaves inline targets to be covered by the size of the text, where each
    // stands written out once.
    EXPECT_GE(Markdown_html::reference_bytes(c) + c.size(), read) << c;
  }
}

TEST(Markdown_loader, SplitsFrontMatter) {
  using split = std::pair<std::optional<std::string>, std::string>;
  struct Case {
    std::string text;
    split expected;
  };
  // No front matter (nullopt) and empty front matter ("") are different results. Without both an
  // opening line at the very start and a close, the text comes back whole; once split, CRLF
  // becomes LF in both halves.
  const Case cases[] = {
      {"---\ntitle: x\n---\nbody", {"title: x\n", "body"}},
      {"---\r\ntitle: x\r\n---\r\nbody\r\n", {"title: x\n", "body\n"}},
      {"---\n---\n", {"", ""}},
      {"---\n", {std::nullopt, "---\n"}},
      {"---\nopen\nnever closed", {std::nullopt, "---\nopen\nnever closed"}},
      {"---\na: b---\nrest", {"a: b", "rest"}},  // the close may end a longer line
      {"text\n---\nx: 1\n---\n", {std::nullopt, "text\n---\nx: 1\n---\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Markdown_loader::split_frontmatter(c.text), c.expected) << c.text;
}

TEST(Front_matter, TypesScalarsByTheCoreSchema) {
  auto v = Front_matter::parse(
      "title: Intro\ncount: 3\nratio: -2.5e1\nhex: 0x1F\noct: 0o17\nyes: true\nno: False\nnone: ~\nempty:\n"
      "quoted: '3'\nstr: !!str 4\nold_bool: yes\ninf: .inf\nlist: [1, a, null]\nmap: {k: v}\n7: seven\n"
      "wide: 0x10000000000000000\nhuge: 1e999\n");
  ASSERT_TRUE(v.has_value()) << v.error().reason;
  // Numbers all become doubles, so 3 prints as 3.0 and 0x10000000000000000, which is 2^64, still
  // fits with rounding. What a double or JSON cannot hold as a finite number, 1e999 and .inf,
  // stays a string, and so does yes, which the core schema does not count as a boolean.
  EXPECT_EQ(v->dump(),
            R"({"title":"Intro","count":3.0,"ratio":-25.0,"hex":31.0,"oct":15.0,"yes":true,"no":false,)"
            R"("none":null,"empty":null,"quoted":"3","str":"4","old_bool":"yes","inf":".inf",)"
            R"("list":[1.0,"a",null],"map":{"k":"v"},"7":"seven","wide":1.8446744073709552e+19,"huge":"1e999"})");
}

TEST(Front_matter, RefusesAliasesDeepNestingAndBrokenText) {
  // One bracket more than the limit here, exactly the limit in `shallow`, so the two parses pin
  // down both sides of it.
  std::string deep;
  for (int i = 0; i < Front_matter::kMaxDepth + 1; ++i) deep += "[";
  std::string shallow;
  for (int i = 0; i < Front_matter::kMaxDepth; ++i) shallow += "[";
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"a: &x [1, 2]\nb: [*x, *x]\n", "aliases are not allowed"},
      {deep + std::string(Front_matter::kMaxDepth + 1, ']'), "nesting deeper than 64 levels"},
      {"a: [1\n", "did not find expected ',' or ']' at line 2"},
      {"? [a]\n: b\n", "mapping key is not a scalar"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
  };
  for (const auto& c : cases) {
    auto v = Front_matter::parse(c.yaml);
    ASSERT_FALSE(v.has_value()) << c.yaml;
    EXPECT_EQ(v.error().reason, c.error);
  }
  EXPECT_TRUE(Front_matter::parse(shallow + std::string(Front_matter::kMaxDepth, ']')).has_value());
  // Empty text is not an error: it parses to a default Json.
  EXPECT_EQ(Front_matter::parse(""), Json());
}

TEST_F(LoaderTest, MarkdownRendersTextAndMergesFrontMatter) {
  write("a.md", "---\ntitle: Intro\ncount: 3\nfile_path: fake\n---\n# Title\n\nSome *bold* text.\n");
  auto docs = load(&Markdown_loader::make, "a.md");
  ASSERT_EQ(docs.size(), 1u);
  // Each run of text around an element becomes its own line, and the front matter leaves nothing
  // in the content.
  EXPECT_EQ(docs[0].content, "Title\nSome\nbold\ntext.");
  // The file's real path wins over the file_path given in the front matter. The size, 73, counts
  // the whole file, front matter included.
  EXPECT_EQ(docs[0].metadata.to_json().dump(),
            R"({"title":"Intro","count":3.0,"file_path":")" + root_ +
                R"(/a.md","file_name":"a.md","file_size":73,"file_type":"text/markdown"})");

  write("crlf.md", "---\r\ntitle: Intro\r\n---\r\nHi <span>raw</span>\r\n");
  auto crlf = load(&Markdown_loader::make, "crlf.md");
  EXPECT_EQ(crlf.at(0).content, "Hi\nraw");
  EXPECT_EQ(meta_string(crlf.at(0), "title"), "Intro");
  // 45 bytes as stored: counting after the four CRLFs had become LF would give 41.
  EXPECT_EQ(crlf.at(0).metadata.find("file_size")->as_int(), 45);

  // Front matter that is not a mapping, or not YAML, is dropped silently.
  write("bad.md", "---\n[unclosed\n---\nbody\n");
  write("laughs.md", "---\na: &a [x]\nb: [*a, *a]\n---\nbody\n");
  for (const char* name : {"bad.md", "laughs.md"}) {
    auto d = load(&Markdown_loader::make, name);
    EXPECT_EQ(d.at(0).content, "body") << name;
    // The four are the path, name, size and type of the file, so nothing of the front matter got
    // in.
    EXPECT_EQ(d.at(0).metadata.size(), 4u) << name;
  }
  // Without a closing line this is no front matter, and the whole text is Markdown: the dashes
  // make a horizontal rule, which has no text.
  write("open.md", "---\nnot closed\n");
  EXPECT_EQ(load(&Markdown_loader::make, "open.md").at(0).content, "not closed");
}

}  // namespace
}  // namespace vey
