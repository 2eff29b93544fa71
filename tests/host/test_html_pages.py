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
# What the pre-scan refuses a page for before the parser sees it.
PRE_SCAN = ("HTML nesting deeper than ", "HTML markup would take the parser more than ")


def budget_ms(size):
    """The processor time the parse of a page of `size` bytes may take, in
    whole milliseconds: 1 s plus 2 µs per byte (the address sanitizer's
    build gives it twice that)."""
    return (1000000 + 2 * size) * (2 if vey_host.sanitized() else 1) // 1000


def adoption(element, size, around=("", ""), before=""):
    """`element`, nested optgroups and the element's end tag after a block, of
    `size` bytes: the end tag took the optgroups off the parser's stack one
    at a time, searching the whole stack for each (half a minute for 4 MB)."""
    head, tail = around[0] + before + "<%s>" % element, "<div></%s>x" % element + around[1]
    return head + "<optgroup>" * ((size - len(head) - len(tail)) // 10) + tail


def text_first(text, optgroups, size):
    """Cheap text, then optgroups and end tags that search them all, of
    `size` bytes: the text's characters once earned the markup its time."""
    page = "x" * text + "<optgroup>" * optgroups
    return page + "</q>" * ((size - len(page)) // 4)


def hostile_pages():
    """Pages that kept the parser busy for seconds to minutes, each of about
    the size in its name."""
    mb = 1000000
    pages = {"adoption_%s_2mb.html" % e: adoption(e, 2 * mb) for e in ("a", "b", "nobr", "font")}
    pages.update({
        "adoption_em_p_2mb.html": adoption("em", 2 * mb, before="<p>"),
        "adoption_a_td_2mb.html": adoption("a", 2 * mb, ("<table><tr><td>", "</table>")),
        "adoption_a_template_2mb.html": adoption("a", 2 * mb, ("<template>", "</template>")),
        "adoption_a_2mb.md": "Links:\n\n" + adoption("a", 2 * mb) + "\n",
        "adoption_a_4mb.html": adoption("a", 4 * mb),
        "text_optgroups_2mb.html": text_first(mb, 40000, 2 * mb),
        "text_optgroups_10mb.html": text_first(5 * mb, 4000, 10 * mb),
        "text_optgroups_10mb.md": text_first(5 * mb, 4000, 10 * mb),
    })
    return pages


def ordinary_pages():
    """Pages that use the same elements as sites do, each with its last text."""
    form = "<form><select name=s%d><optgroup label=A><option>a<option>b<optgroup label=B><option>c</select></form>"
    cards = "<a href=/%d><div><h3>Card</h3><p>Text <b>bold</b></p></div></a>"
    return {
        "forms.html": ("<title>Forms</title>" + "".join(form % i for i in range(20000)) + "<p>End of forms",
                       "End of forms"),
        "cards.html": ("<title>Cards</title>" + "".join(cards % i for i in range(20000)) + "<p>End of cards",
                       "End of cards"),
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
    def test_pages_that_kept_the_parser_busy_end_within_their_budget(self):
        """Each page, loaded in a fresh process, is refused within the
        budget of its size, before the parser sees it or while it runs; the
        ordinary pages load with their text, each in a few times what a
        plain page of its size takes."""
        pages = hostile_pages()
        ordinary = ordinary_pages()
        for name, page in pages.items():
            self.write(name, page)
        for name, (page, _) in ordinary.items():
            self.write(name, page)
            self.write("plain_" + name, test_documents.plain_page(len(page)))
        paired = [n for name in sorted(ordinary) for n in ("plain_" + name, name)]
        figures = vey_host.loads_in_fresh_process(self.root, sorted(pages) + paired)
        for name in pages:
            with self.subTest(name):
                figure = figures[name]
                error = json.loads(figure["reply"])["error"]
                self.assertTrue(error.startswith(tuple(name + ": " + e for e in (WORK,) + PRE_SCAN)), error)
                self.assertLess(figure["cpu"], budget_ms(figure["size"]) / 1000)
        # After the hostile pages, forms and cards take about three times a
        # plain page's time in Release, five to seven under the address
        # sanitizer. A busy machine stretches one load's processor time, not
        # all: the least of up to three pairs of loads counts.
        for name, (_, last) in ordinary.items():
            with self.subTest(name):
                self.assertTrue(json.loads(self.load(name))[0]["content"].endswith(last))
                def pace(figures):
                    return figures[name]["cpu"] / figures["plain_" + name]["cpu"]

                again = lambda: pace(vey_host.loads_in_fresh_process(self.root, ["plain_" + name, name]))
                self.assertLess(vey_host.least_pace(pace(figures), again, 20), 20)

    def test_a_page_far_past_its_budget_ends_near_it(self):
        """Markup the pre-scan lets through that takes the parser thirty
        times the budget of its size (a minute in Release) ends once the
        parse has taken its budget."""
        image = "<math></></math><image>"
        self.write("math_image.html", image * (850000 // len(image)))
        figure = vey_host.loads_in_fresh_process(self.root, ["math_image.html"])["math_image.html"]
        error = json.loads(figure["reply"])["error"]
        expected = budget_ms(figure["size"])
        self.assertEqual(error, "math_image.html: %s%d ms of processor time, the budget of %d bytes" % (
            WORK, expected, figure["size"]))
        self.assertGreaterEqual(figure["cpu"], expected / 1000)
        self.assertLess(figure["cpu"], 1.5 * expected / 1000 + 0.5)
