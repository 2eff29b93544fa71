"""Loading Markdown through vey_load_document: pages whose reference labels
are not ASCII or not UTF-8, link lists and tables, and shapes that would make
the converter hold far more than the file, refused before it converts."""

import json

import vey_host
from test_documents import Document_case, a_tenth_of


class Markdown_in_other_scripts(Document_case):
    """Markdown pages whose link texts and reference labels are not ASCII: the
    reference estimate matches labels as the converter does, across case. Long
    link lists and tables load; a paragraph of many lines with links is
    refused before converting, whatever blocks the lines before it start."""

    def test_long_link_lists_and_tables_load(self):
        # 60,000 lines of links were refused as if they made one paragraph.
        self.write("projects.md", "".join("- [Project %d](https://e.org/%d)\n" % (i, i) for i in range(60000)))
        self.write("projects_ru.md", "".join("* [Проект %d](u) — описание\n" % i for i in range(60000)))
        # Rows are lines of one paragraph to the converter.
        self.write("table.md", "| a | b |\n|---|---|\n" + "".join("| [x%d](u) | y |\n" % i for i in range(60000)))
        self.assert_contents_end([
            ("projects.md", "Project 59999"),
            ("projects_ru.md", "Проект 59999\n— описание"),
            ("table.md", "x59999\n| y |"),
        ])
        self.write("lines.md", "[a](b)\n" * 150000)
        self.write("after_tag.md", "<span [a]>\n" + "[a](b)\n" * 250000)
        refused = "Markdown links in paragraphs of many lines would make the converter take more than "
        for name in ("lines.md", "after_tag.md"):
            with self.subTest(name):
                _, cpu, _, reply = vey_host.measured(lambda: self.load(name))
                self.assertTrue(json.loads(reply)["error"].startswith(name + ": " + refused), reply)
                self.assertLess(cpu, vey_host.slowed(2))  # 0.1 s; 15.6 s converting after_tag.md

    def test_cyrillic_page_with_many_links_loads(self):
        self.write("cyrillic.md", "# Документация\n\n"
                   + "".join("См. [Ссылка на раздел %d](https://example.org/%d).\n" % (i, i) for i in range(20000))
                   + "\nСм. [Значок][] и [ЗНАЧОК].\n\n[значок]: data:image/svg+xml;base64," + "A" * 2048 + "\n")
        documents = json.loads(self.load("cyrillic.md"))
        self.assertIsInstance(documents, list, documents)
        content = documents[0]["content"]
        self.assertTrue(content.startswith("Документация\nСм.\nСсылка на раздел 0\n.\nСм."), content[:80])
        self.assertTrue(content.endswith("Ссылка на раздел 19999\n.\nСм.\nЗначок\nи\nЗНАЧОК\n."), content[-80:])
        # The same label in capitals a thousand times, defined by a long target.
        self.write("refused.md", "[значок]: /" + "a" * 100000 + "\n\n" + "[ЗНАЧОК] " * 1000 + "\n")
        error = json.loads(self.load("refused.md"))["error"]
        self.assertTrue(error.startswith("refused.md: Markdown link references would make the converter read more "
                                         "than "), error)


def memo_changelog(encoding):
    """A changelog of 1,500 entries each citing a memo by its number, in the
    memo's reference, with a few short definitions and a 48 KB logo written as
    a data: URI."""
    entries = "".join("## Version 2.%d\n\n* Corrige la fuite d\u00e9crite dans la [m\u00e9moire n\u00b0 %d][m\u00e9moire].\n\n"
                      % (i, i) for i in range(1500))
    definitions = "[m\u00e9moire]: https://example.org/memoire\n" + "".join(
        "[ref-%d]: https://example.org/ref/%d\n" % (i, i) for i in range(11))
    text = "![logo][logo]\n\n# Journal des modifications\n\n" + entries + definitions + "[logo]: data:image/png;base64," + "A" * 48000 + "\n"
    return text.encode(encoding)


class Markdown_in_latin1(Document_case):
    """A Latin-1 changelog: its labels match as the converter reads their
    bytes, so it loads as its UTF-8 copy does, each byte that is not UTF-8 read
    as a replacement character."""

    def test_loads_as_its_utf8_copy(self):
        self.write("utf8.md", memo_changelog("utf-8"))
        self.write("latin1.md", memo_changelog("latin-1"))
        utf8 = json.loads(self.load("utf8.md"))
        latin1 = json.loads(self.load("latin1.md"))
        self.assertIsInstance(latin1, list, latin1)
        self.assertTrue(utf8[0]["content"].endswith("m\u00e9moire n\u00b0 1499\n."), utf8[0]["content"][-80:])
        self.assertEqual(latin1[0]["content"],
                         utf8[0]["content"].replace("\u00e9", "\ufffd").replace("\u00b0", "\ufffd"))


class Markdown_converter_memory(Document_case):
    """Markdown that would make the converter hold far more than the file
    (marks of brackets, nested containers), or front matter of many small
    values, is refused before it takes that, each load measured in a fresh
    process; ordinary files load."""

    def fresh_load(self, name, address_headroom=None):
        """(peak bytes above the start, processor seconds, reply) of loading
        `name` in a fresh process, its address space held to
        `address_headroom` bytes above what it maps before the load (not under
        the sanitizer, which maps terabytes)."""
        code = (
            "import os, resource, time\n"
            "os.chdir(%r)\n"
            "runtime = lib.init(vey_host.config(':memory:', []))\n"
            "def kib(key):\n"
            "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(key + ':'))\n"
            "if %r and not vey_host.sanitized():\n"
            "    limit = kib('VmSize') * 1024 + %r\n"
            "    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
            "open('/proc/self/clear_refs', 'w').write('5')\n"
            "before, cpu = kib('VmRSS'), time.process_time()\n"
            "reply = lib.text('vey_load_document', runtime, %r)\n"
            "cpu = time.process_time() - cpu\n"
            "print(json.dumps([(kib('VmHWM') - before) * 1024, cpu, reply]))\n"
            "lib.shutdown(runtime)\n") % (self.root, address_headroom, address_headroom, name)
        return vey_host.run_host(code)

    def test_shapes_the_converter_would_hold_too_much_of_are_refused(self):
        cases = [
            # (file, its text; seconds and MB its load took before)
            ("brackets.md", "[" * 10000000, 4.9, 630),
            ("brackets_and_ticks.md", "[`" * 2000000, 8.8, 729),
            ("quotes.md", ">" * 10000000, 7.1, 620),
        ]
        for name, text, seconds, mb in cases:
            with self.subTest(name):
                self.write(name, text)
                peak, cpu, reply = self.fresh_load(name)
                self.assertEqual(json.loads(reply), {"error": "%s: Markdown markup would make the converter hold more "
                                                              "than %d bytes" % (name, (32 << 20) + 48 * len(text))})
                self.assertLess(cpu, a_tenth_of(seconds))
                self.assertLess(peak, vey_host.slowed(mb * 1000000) / 10)

    def test_front_matter_of_many_small_values_is_refused_within_its_rule(self):
        # 18.6 MB of nested maps took 470 MiB more while it loaded; the rule of
        # the file (64 MiB plus 10 bytes per byte) is 242 MiB.
        front = "[" + "{a: {b: {}}}, " * 1330000 + "{}]\n"
        text = "---\n" + front + "---\nBody\n"
        ordinary = ("---\ntitle: Release notes\ntags: [python, rust, go]\n"
                    "author:\n  name: Jane Doe\n  email: jane@example.com\n"
                    "summary: >\n" + "  A line of prose that goes on.\n" * 200 + "---\n# Notes\n\nBody text.\n")
        # A data table of 2.2 MB, whose values take 36 MB: refused by the rule
        # before (16 MiB plus 2 bytes per byte, 21 MB).
        rows = [{"a": 1, "b": "x%d" % i} for i in range(100000)]
        table = "---\nrows:\n" + "".join("  - {a: 1, b: %s}\n" % row["b"] for row in rows) + "---\nBody\n"
        # Front matter of the same size that loads: a flat list of strings.
        flat = "---\nitems:\n" + "  - a line of prose\n" * (len(front) // 20) + "---\nBody\n"
        self.write("nested.md", text)
        self.write("notes.md", ordinary)
        self.write("table.md", table)
        self.write("flat.md", flat)
        headroom = 400 << 20
        peak, cpu, reply = self.fresh_load("nested.md", headroom)
        self.assertEqual(json.loads(reply), {"error": "nested.md: YAML front matter would take more than %d bytes of "
                                                      "values" % ((64 << 20) + 10 * len(text))})
        # What the rule lets its values take and the file's text three times
        # over (read, lines ended, split).
        self.assertLess(peak, vey_host.slowed((64 << 20) + 13 * len(text)))
        # Refused in one to one and a half times what the flat file takes to
        # load. A busy machine stretches one load's processor time, not all:
        # the least of up to three pairs of loads counts.
        _, flat_cpu, reply = self.fresh_load("flat.md", headroom)
        self.assertEqual(len(json.loads(reply)[0]["metadata"]["items"]), len(front) // 20)
        again = lambda: self.fresh_load("nested.md", headroom)[1] / self.fresh_load("flat.md", headroom)[1]
        self.assertLess(vey_host.least_pace(cpu / flat_cpu, again, 3), 3)
        peak, cpu, reply = self.fresh_load("table.md", headroom)
        docs = json.loads(reply)
        self.assertEqual(docs[0]["metadata"]["rows"], rows)
        peak, cpu, reply = self.fresh_load("notes.md", headroom)
        docs = json.loads(reply)
        self.assertEqual(docs[0]["content"], "Notes\nBody text.")
        self.assertEqual(docs[0]["metadata"]["tags"], ["python", "rust", "go"])
        self.assertEqual(docs[0]["metadata"]["author"], {"name": "Jane Doe", "email": "jane@example.com"})
