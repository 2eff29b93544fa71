"""HTML pages that made the parser fail its own checks, or work for minutes,
through vey_load_document and vey_load_directory: each ends its own load with
an error, the host goes on, and ordinary pages beside them still load."""

import json
import os

import test_documents
import vey_host

# Pages on which the parser fails one of its checks (it aborted the host).
FAILED_CHECKS = {
    "math_select.html": ("<table><math></></math><select><mo><select></table>", "node (src/parser.c:714)"),
    "svg_select.html": ("<table><svg></></svg><select><desc><select></table>", "node (src/parser.c:714)"),
    "math_cell.html": ("<table><math></></math><td><mo><select></table>",
                       "has_an_element_in_table_scope(parser, GUMBO_TAG_TH) (src/parser.c:1538)"),
}
CHECK = "HTML parser failed its check: "
WORK = "HTML markup took the parser more than "


def hostile_pages():
    """Pages that kept the parser busy for a minute and more: each end tag
    searches a stack of open elements no estimate charged."""
    optgroups = "<optgroup>" * 4000
    image = "<math></></math><image>"
    return {
        # (page, processor seconds it took before)
        "optgroups_10mb.html": (optgroups + "</q>" * ((10000000 - len(optgroups)) // 4), 82),
        "optgroups_2mb.html": ("<optgroup>" * 100000 + "</q>" * 250000, 244),
        "math_image.html": (image * (850000 // len(image)), 60),
    }


class Failed_checks(test_documents.Document_case):
    def test_a_failed_check_ends_the_load_not_the_host(self):
        for name, (page, check) in FAILED_CHECKS.items():
            self.write(name, page)
            self.write(name[:-5] + ".md", "Before the table.\n\n" + page + "\n")
        for name, (page, check) in FAILED_CHECKS.items():
            for file in (name, name[:-5] + ".md"):
                with self.subTest(file):
                    self.assertEqual(json.loads(self.load(file)), {"error": file + ": " + CHECK + check})
        self.write("ordinary.html", "<p>Still <b>here</b>")
        self.assertEqual([d["content"] for d in json.loads(self.load("ordinary.html"))], ["Still here"])

    def test_a_directory_skips_the_page_and_loads_the_rest(self):
        for name, (page, _) in FAILED_CHECKS.items():
            self.write("site/" + name, page)
        self.write("site/index.html", "<title>Index</title><p>Welcome")
        self.write("site/notes.md", "# Notes\n\n<table><math></></math><select><mo><select></table>\n")
        self.write("site/readme.txt", "plain")
        reply = json.loads(self.lib.text("vey_load_directory", self.runtime, "site", None))
        self.assertEqual(sorted(d["content"] for d in reply), ["Index Welcome", "plain"])


class Parser_work(test_documents.Document_case):
    def test_pages_that_kept_the_parser_busy_end_within_seconds(self):
        """Each page, loaded in a fresh process, is refused for the processor
        time its parse took, far inside what it took before; the ordinary
        pages of the other tests load as they did."""
        pages = hostile_pages()
        for name, (page, _) in pages.items():
            self.write(name, page)
        for name, figure in vey_host.loads_in_fresh_process(self.root, sorted(pages)).items():
            with self.subTest(name):
                self.assertTrue(json.loads(figure["reply"])["error"].startswith(name + ": " + WORK), figure["reply"])
                # A few seconds: the budget is a second and 10 µs per token read.
                self.assertLess(figure["cpu"], vey_host.slowed(8))
                self.assertLess(figure["cpu"], pages[name][1] / 6)
