"""Loading documents through vey_load_document and vey_load_directory: every
loader on files made here, the workspace's refusals, and host loader tables."""

import io
import json
import os
import shutil
import tempfile
import time
import unittest
import zipfile
import zlib

import host_case
import vey_host

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def pdf_of(objects):
    """A PDF file from its objects (numbered from 1), cross references correct."""
    parts = [b"%PDF-1.4\n"] + [b"%d 0 obj\n%s\nendobj\n" % (number, body) for number, body in enumerate(objects, 1)]
    offsets = [0]
    for part in parts:
        offsets.append(offsets[-1] + len(part))
    parts.append(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    parts += [b"%010d 00000 n \n" % offset for offset in offsets[1:-1]]
    parts.append(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, offsets[-1]))
    return b"".join(parts)


def stream(data, flates=0, compressed=0):
    """A stream of `data`, already compressed `compressed` times, compressed
    `flates` more times, with a Flate filter for each."""
    for _ in range(flates):
        data = zlib.compress(data)
    filters = b" /Filter [%s]" % (b" /FlateDecode" * (flates + compressed)) if flates + compressed else b""
    return b"<< /Length %d%s >>\nstream\n%s\nendstream" % (len(data), filters, data)


def spaces_zlib(mebibytes):
    """A zlib stream of that many MiB of spaces, made without compressing them
    all: a flushed block of spaces that follow spaces decodes the same at any
    later place."""
    z = zlib.compressobj()
    first = z.compress(b" " * (1 << 20)) + z.flush(zlib.Z_SYNC_FLUSH)
    more = z.compress(b" " * (1 << 20)) + z.flush(zlib.Z_SYNC_FLUSH)
    return first + more * (mebibytes - 1) + z.flush()


def pages_pdf(pages, objects):
    """A PDF of page dictionaries' entries and other objects, numbered from
    len(pages) + 3 on."""
    kids = b" ".join(b"%d 0 R" % (i + 3) for i in range(len(pages)))
    return pdf_of([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(pages))]
                  + [b"<< /Type /Page /Parent 2 0 R %s >>" % page for page in pages] + objects)


def a_tenth_of(seconds):
    """A tenth of the processor time a load took before in Release. Under the
    sanitizer, which slows the pre-checks' byte loops some seventeen times,
    no more than it took before in Release."""
    return seconds / (1 if vey_host.sanitized() else 10)


def plain_page(size):
    """Prose in one paragraph, of `size` bytes: what a page of that size takes
    to load on this machine, as it runs now."""
    return ("<title>Plain</title><p>" + "A line of prose that goes on. " * (size // 30 + 1))[:size]


class Document_case(host_case.Runtime_case):
    """A runtime whose workspace is a fresh directory, with helpers to write
    files there and load them."""

    def setUp(self):
        super().setUp()
        # The runtime's workspace is the current directory when it starts.
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="docs_", dir=self.directory))
        previous = os.getcwd()
        os.chdir(self.root)
        try:
            self.runtime = self.start()
        finally:
            os.chdir(previous)

    def write(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def load(self, path):
        return self.lib.text("vey_load_document", self.runtime, path)

    def assert_contents_end(self, cases):
        """Each (name, end): the file loads as one document whose content ends
        so."""
        for name, end in cases:
            with self.subTest(name):
                documents = json.loads(self.load(name))
                self.assertIsInstance(documents, list, documents)
                self.assertTrue(documents[0]["content"].endswith(end), documents[0]["content"][-100:])


class Documents(Document_case):
    def test_text_reply_exactly(self):
        self.write("notes/a.txt", "line one\r\nline two")
        self.assertEqual(
            self.load("notes/a.txt"),
            '[{"content":"line one\\r\\nline two","metadata":{"file_path":"%s/notes/a.txt","file_name":"a.txt",'
            '"file_size":18,"file_type":"text/plain"},"source":"notes/a.txt"}]' % self.root)

    def test_each_kind_of_file(self):
        self.write("rows.csv", "name,age\nAda,36\nBob,41\n")
        self.write("Notes.MD", "---\ntitle: Intro\ncount: 3\n---\n# Title\n\nSome *bold* text.\n")
        self.write("page.htm", "<title>T</title><script>x()</script><nav>menu</nav><p>Hello <b>world</b></p>"
                               "<footer>f</footer>")
        with zipfile.ZipFile(os.path.join(self.root, "letter.docx"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("word/document.xml",
                       "<w:document %s><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
                       "<w:p><w:r><w:t>World</w:t></w:r></w:p></w:body></w:document>" % W)
        self.write("two.pdf", pdf_of([
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2"
            b" /Resources << /Font << /F1 5 0 R >> >> >>",
            b"<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
            b"<< /Type /Page /Parent 2 0 R >>",
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            stream(b"BT /F1 12 Tf (First) Tj 0 -14 Td (caf\\351) Tj ET"),
        ]))
        cases = [
            ("rows.csv", ["name: Ada\nage: 36\n", "name: Bob\nage: 41\n"], "text/csv"),
            ("Notes.MD", ["Title\nSome\nbold\ntext."], "text/markdown"),
            ("page.htm", ["T Hello world"], "text/html"),
            ("letter.docx", ["Hello\nWorld\n"],
             "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
            ("two.pdf", ["First\ncaf\u00e9", ""], "application/pdf"),
        ]
        for name, contents, mime in cases:
            with self.subTest(name):
                documents = json.loads(self.load(name))
                self.assertEqual([d["content"] for d in documents], contents)
                for d in documents:
                    self.assertEqual(d["source"], name)
                    self.assertEqual(d["metadata"]["file_type"], mime)
                    self.assertEqual(d["metadata"]["file_path"], os.path.join(self.root, name))
        csv = json.loads(self.load("rows.csv"))
        self.assertEqual(csv[1]["metadata"]["row_index"], 2)
        self.assertEqual(csv[1]["metadata"]["csv_name"], "Bob")
        markdown = json.loads(self.load("Notes.MD"))[0]["metadata"]
        self.assertEqual((markdown["title"], markdown["count"]), ("Intro", 3.0))
        pages = json.loads(self.load("two.pdf"))
        self.assertEqual([p["metadata"]["page"] for p in pages], [1, 2])

    def test_hostile_pdfs(self):
        """Each shape loads in time and memory far below what it once cost
        (measured in processor time, which a busy machine does not stretch)."""
        helvetica = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
        resources = b"/Resources << /Font << /F1 %d 0 R >> >>"
        cmap = (b"1 begincodespacerange <0000> <FFFF> endcodespacerange 60000 beginbfrange\n"
                + b"<FF00> <FF00> <0041>\n" * 59999 + b"<0000> <FEFF> <0061>\nendbfrange")
        many_td = b"BT /F1 12 Tf " + b"0 0 Td\n" * 3000000 + b"(end) Tj ET"
        kinds = [
            # name, file, seconds, MiB, contents of the pages; the seconds of
            # processor time are 20 times a Release build's or more
            ("ranges.pdf", pages_pdf([b"/Contents 4 0 R " + resources % 5], [
                stream(b"BT /F1 12 Tf <" + b"0001" * 600000 + b"> Tj ET", 1),
                b"<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>", stream(cmap, 1)]),
             3.4, 100, ["b" * 600000]),  # 0.11 s
            ("operators.pdf", pages_pdf([b"/Contents 4 0 R " + resources % 5], [stream(many_td, 1), helvetica]),
             5.0, 240, ["end"]),  # 0.24 s
            ("twice.pdf", pages_pdf([b"/Contents 5 0 R", b"/Contents 6 0 R " + resources % 7], [
                stream(spaces_zlib(1430), 1, compressed=1), stream(b"BT /F1 1 Tf (fine) Tj ET"), helvetica]),
             10.0, 460, ["", "fine"]),  # 0.43 s
            ("shared.pdf", pages_pdf([b"/Contents 23 0 R " + resources % 24] * 20, [stream(many_td, 1), helvetica]),
             3.0, 240, ["end"] * 20),  # 0.13 s
            # Twenty fonts of their own share one map.
            ("map.pdf", pages_pdf([b"/Contents 23 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type0"
                                   b" /BaseFont /X%d /Encoding /Identity-H /ToUnicode 24 0 R >> >> >>" % i
                                   for i in range(20)],
                                  [stream(b"BT /F1 1 Tf <0001> Tj ET"),
                                   stream(b"beginbfchar\n" + b"<0002> <0042>\n" * 300000 + b"<0001> <0041> endbfchar", 1)]),
             2.5, 240, ["A"] * 20),  # 0.11 s
        ]
        for name, data, seconds, mib, contents in kinds:
            with self.subTest(name):
                self.write(name, data)
                _, cpu, added, reply = vey_host.measured(lambda: self.load(name))
                documents = json.loads(reply)
                self.assertLess(cpu, vey_host.slowed(seconds))
                self.assertLess(added, vey_host.slowed(mib) << 20)
                self.assertEqual([d["content"] for d in documents], contents)

        # A page tree that once crashed the process is refused; the runtime goes on.
        chain = [b"<< /Type /Catalog /Pages 2 0 R >>"]
        chain += [b"<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % (i + 3) for i in range(20000)]
        self.write("deep.pdf", pdf_of(chain + [b"<< /Type /Page >>"]))
        self.assertEqual(json.loads(self.load("deep.pdf")), [])
        self.assertEqual(len(json.loads(self.load("operators.pdf"))), 1)

    def test_refusals(self):
        self.write("a.txt", "x")
        os.mkfifo(os.path.join(self.root, "pipe.txt"))
        self.write("deep.html", "<div>" * 20000)
        os.mkdir(os.path.join(self.root, "folder.md"))
        os.symlink("self.txt", os.path.join(self.root, "self.txt"))
        os.symlink("loop_b", os.path.join(self.root, "loop_a"))
        os.symlink("loop_a", os.path.join(self.root, "loop_b"))
        loop = "Workspace rejected: invalid input: path contains symbolic links that loop, or nest too deep to follow"
        cases = [
            ("archive.tar.gz", "Unsupported file extension: .gz"),
            (".bashrc", "Unsupported file extension: "),
            ("missing.txt", "File not found: missing.txt"),
            ("../a.txt", "Workspace rejected: invalid input: path contains .."),
            ("/etc/hostname.txt", "Workspace rejected: invalid input: absolute path not under any workspace root"),
            ("pipe.txt", "%s/pipe.txt: not a regular file" % self.root),
            ("folder.md", "%s/folder.md: Is a directory" % self.root),
            ("deep.html", "deep.html: HTML nesting deeper than 4096 levels"),
            ("self.txt", loop),
            ("loop_a/x.txt", loop),
            (os.path.join(self.root, "loop_b", "new.txt"), loop),
        ]
        for path, error in cases:
            with self.subTest(path):
                started = time.monotonic()
                self.assertEqual(json.loads(self.load(path)), {"error": error})
                # No wait for a writer to the pipe: a ceiling for a busy machine.
                self.assertLess(time.monotonic() - started, 30)
        unknown = self.lib.unknown_handle()
        self.assertEqual(self.lib.text("vey_load_document", unknown, "a.txt"), '{"error": "Invalid runtime handle"}')
        self.assertEqual(self.lib.text("vey_load_directory", unknown, ".", None),
                         '{"error": "Invalid runtime handle"}')
        self.assertIsNone(self.lib.text("vey_load_document", self.runtime, None))

    def test_hostile_files_are_refused_quickly(self):
        """Small files that asked the loaders for minutes or gigabytes: each is
        refused the way its loader refuses bad input, within a tenth of the
        processor time and memory it took."""
        def docx(name, xml, method=zipfile.ZIP_DEFLATED):
            with zipfile.ZipFile(os.path.join(self.root, name), "w", method) as z:
                z.writestr("word/document.xml", xml)

        docx("deep.docx", "<a>" * 7000000)
        docx("bzip2.docx", "<w:document %s><w:body><w:p><w:t>x</w:t></w:p></w:body></w:document>" % W,
             zipfile.ZIP_BZIP2)
        misnested = "".join("<b id=%d><i><p>" % i for i in range(3600)) + "</b>x" * 3600
        self.write("misnested.html", misnested)
        self.write("misnested.md", misnested + "\n")
        self.write("references.md", "[r]: /%s\n\n%s\n" % ("a" * 100000, "[r] " * 20000))
        self.write("attributes.html", "<p %s>x" % " ".join("a%d" % i for i in range(500000)))
        copy = "HTML markup would make the parser build a tree of more than "
        cases = [
            # (file, reply or the start of its error, seconds, MiB it took before)
            ("deep.docx", [], 7.8, 1300),
            ("bzip2.docx", [], 3.7, 400),
            ("misnested.html", "misnested.html: " + copy, 8.8, 1960),
            ("misnested.md", "misnested.md: " + copy, 8.8, 1960),
            ("references.md", "references.md: Markdown link references would make the converter read more than "
                              "67828900 bytes of targets and titles", 87, 5800),
            ("attributes.html", "attributes.html: HTML element with more than 4096 attributes", 40, 100),
        ]
        for name, expected, seconds, mib in cases:
            with self.subTest(name):
                _, cpu, added, reply = vey_host.measured(lambda: self.load(name))
                reply = json.loads(reply)
                self.assertLess(cpu, a_tenth_of(seconds))
                self.assertLess(added, vey_host.slowed(mib << 20) / 10)
                if isinstance(expected, list):
                    self.assertEqual(reply, expected)
                else:
                    self.assertTrue(reply["error"].startswith(expected), reply)

    def test_directory(self):
        self.write("d/a.txt", "alpha")
        self.write("d/b.rst", "beta")
        self.write("d/.hidden/c.md", "# gamma")
        self.write("d/sub/skip.bin", "x")
        os.mkfifo(os.path.join(self.root, "d/sub/pipe.txt"))

        def contents(loaders):
            reply = json.loads(self.lib.text("vey_load_directory", self.runtime, "d", loaders))
            return sorted(d["content"] for d in reply)

        for loaders in (None, ""):
            with self.subTest(loaders=loaders):
                self.assertEqual(contents(loaders), ["alpha", "gamma"])
        self.assertEqual(contents('{"rst": "Text", ".md": "markdown", "x": 5}'), ["beta", "gamma"])
        self.assertEqual(contents("{}"), [])
        documents = json.loads(self.lib.text("vey_load_directory", self.runtime, "d", None))
        self.assertIn(os.path.join(self.root, "d/a.txt"), [d["source"] for d in documents])
        cases = [
            ("d/a.txt", None, "File not found: d/a.txt"),
            ("../elsewhere", None, "Workspace rejected: invalid input: path contains .."),
            ("d", "{not json", None),
            ("d", '{"": "text"}', "loaders: empty extension"),
        ]
        for directory, loaders, error in cases:
            with self.subTest(directory=directory, loaders=loaders):
                reply = json.loads(self.lib.text("vey_load_directory", self.runtime, directory, loaders))
                self.assertIn("error", reply)
                if error:
                    self.assertEqual(reply["error"], error)

    def test_a_sibling_named_with_a_backslash_is_outside(self):
        """A directory beside the workspace whose name is the workspace's
        followed by a backslash and more lies outside it: neither loader reads
        it, named by its absolute path or through links in the workspace."""
        sibling = self.root + "\\evil"
        os.makedirs(os.path.join(sibling, "inner"))
        self.addCleanup(shutil.rmtree, sibling, ignore_errors=True)
        for name in ("secret.txt", "inner/deeper.md"):
            with open(os.path.join(sibling, name), "w") as f:
                f.write("SECRET")
        self.write("d/mine.txt", "mine")
        os.symlink(sibling, os.path.join(self.root, "d", "link"))
        os.symlink(os.path.join(sibling, "secret.txt"), os.path.join(self.root, "d", "secret.txt"))
        refused = {"error": "Workspace rejected: invalid input: absolute path not under any workspace root"}
        for path in (os.path.join(sibling, "secret.txt"), "d/link/secret.txt", "d/secret.txt"):
            with self.subTest(path):
                self.assertEqual(json.loads(self.load(path)), refused)
        for directory in (sibling, "d/link"):
            with self.subTest(directory):
                self.assertEqual(json.loads(self.lib.text("vey_load_directory", self.runtime, directory, None)), refused)
        documents = json.loads(self.lib.text("vey_load_directory", self.runtime, "d", None))
        self.assertEqual([d["content"] for d in documents], ["mine"])
        # Where the sibling lacks a name that the workspace's evil/ holds, the
        # path still names the sibling's; a backslash separates only where no
        # entry is named with it.
        self.write("evil/inner.txt", "inner")
        self.write("evil/deeper/x.md", "inner")
        os.symlink("../../%s\\evil" % os.path.basename(self.root), os.path.join(self.root, "d", "rel_link"))
        for path in (sibling + "/inner.txt", sibling + "\\deeper\\x.md", "d/link/inner.txt", "d/rel_link/inner.txt"):
            with self.subTest(path):
                self.assertEqual(json.loads(self.load(path)), refused)
        for directory in (sibling + "\\deeper", "d/rel_link/deeper"):
            with self.subTest(directory):
                self.assertEqual(json.loads(self.lib.text("vey_load_directory", self.runtime, directory, None)), refused)
        self.assertEqual([d["content"] for d in json.loads(self.load("evil\\inner.txt"))], ["inner"])
        self.assertEqual([d["content"] for d in json.loads(self.lib.text("vey_load_directory", self.runtime,
                                                                        "evil\\deeper", None))], ["inner"])

    def outside_with_secret(self):
        """A directory beside the workspace holding secret.txt, removed when
        the test ends."""
        outside = os.path.join(os.path.dirname(self.root), "outside_" + os.path.basename(self.root))
        os.makedirs(outside)
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        with open(os.path.join(outside, "secret.txt"), "w") as f:
            f.write("SECRET")
        return outside

    def test_dots_that_backslashes_split_off_are_dots(self):
        """A "." or ".." that a backslash splits off is a dot: Windows-style
        paths load what they name, and links whose targets climb with "..\\"
        out of the workspace, or to its parent, are refused."""
        outside = self.outside_with_secret()
        self.write("src/main.txt", "main")
        self.write("x/inside.txt", "inside")
        links = {"l": "x\\..\\..\\" + os.path.basename(outside), "m": "..\\" + os.path.basename(outside),
                 "L2": "x\\..\\.."}
        for name, target in links.items():
            os.symlink(target, os.path.join(self.root, name))
        refused = {"error": "Workspace rejected: invalid input: absolute path not under any workspace root"}
        for path in ("l/secret.txt", "m/secret.txt", "L2/x/inside.txt"):
            with self.subTest(path):
                self.assertEqual(json.loads(self.load(path)), refused)
        for directory in ("l", "m", "L2"):
            with self.subTest(directory):
                self.assertEqual(json.loads(self.lib.text("vey_load_directory", self.runtime, directory, None)), refused)
        for path in (".\\src\\main.txt", "src\\.\\main.txt", ".\\.\\src/.\\main.txt"):
            with self.subTest(path):
                self.assertEqual([d["content"] for d in json.loads(self.load(path))], ["main"])
        for directory in (".\\src", "src\\."):
            with self.subTest(directory):
                documents = json.loads(self.lib.text("vey_load_directory", self.runtime, directory, None))
                self.assertEqual([d["content"] for d in documents], ["main"])

    def replies_free_and_full(self, replies, left):
        """What the expression `replies` (Python text over `runtime`, a
        runtime in this workspace) gives in a fresh host process, first with
        the descriptor table free, then with it full but for `left`
        descriptors: {"free": ..., "full": ...}."""
        code = """
import os, resource
os.chdir(%r)
runtime = lib.init(vey_host.config(":memory:"))

def replies():
    return %s

# Free first: a sanitizer's checks, which need descriptors of their own,
# meet the calls' code before the table is full.
free = replies()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
taken = []
try:
    while True:
        taken.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
for _ in range(%d):
    os.close(taken.pop())
full = replies()
for fd in taken:
    os.close(fd)
lib.shutdown(runtime)
print(json.dumps({"full": full, "free": free}))
""" % (self.root, replies, left)
        return vey_host.run_host(code)

    def test_descriptors_running_out_fail_the_admission(self):
        """With the descriptor table full but for one, a path that must be
        resolved a component at a time cannot be: both loaders refuse it,
        never reading past a link that could not be read (sub\\L leads out of
        the workspace), while a path that resolves whole loads as ever. With
        the table free, the same paths answer as they always did."""
        outside = self.outside_with_secret()
        self.write("src/main.txt", "main")
        os.makedirs(os.path.join(self.root, "sub"))
        os.symlink("../../" + os.path.basename(outside), os.path.join(self.root, "sub", "L"))
        documents = ["sub\\L\\secret.txt", "sub/L\\secret.txt", "src\\main.txt", "src/main.txt"]
        directories = ["sub\\L", "sub/L"]
        replies = self.replies_free_and_full(
            "[json.loads(lib.text('vey_load_document', runtime, p)) for p in %r] + "
            "[json.loads(lib.text('vey_load_directory', runtime, d, None)) for d in %r]" % (documents, directories),
            left=1)
        cannot = {"error": "Workspace rejected: invalid input: path cannot be resolved: Too many open files"}
        outside_root = {"error": "Workspace rejected: invalid input: absolute path not under any workspace root"}
        texts = lambda reply: [d["content"] for d in reply] if isinstance(reply, list) else reply
        self.assertEqual([texts(r) for r in replies["full"]],
                         [cannot, cannot, cannot, ["main"], cannot, outside_root])
        self.assertEqual([texts(r) for r in replies["free"]],
                         [outside_root, outside_root, ["main"], ["main"], outside_root, outside_root])

    def test_a_file_that_cannot_be_looked_up_is_refused_not_missing(self):
        """With no descriptor free, the look-up after the admission cannot be
        made: each loader refuses the path as the resolver words it, where
        it answered "File not found" for files that exist. With the table
        free, a missing file is not found and the others load."""
        names = ["src/main.txt", "src/main.csv", "src/main.md", "src/main.html", "src/none.txt"]
        for name in names[:-1]:
            self.write(name, "main")
        replies = self.replies_free_and_full(
            "[json.loads(lib.text('vey_load_document', runtime, p)) for p in %r]" % names, left=0)
        cannot = {"error": "Workspace rejected: invalid input: path cannot be resolved: Too many open files"}
        self.assertEqual(replies["full"], [cannot] * len(names))
        self.assertEqual([r if "error" in r else "loaded" for r in replies["free"]],
                         ["loaded"] * 4 + [{"error": "File not found: src/none.txt"}])

    def test_a_name_no_file_system_takes_is_missing(self):
        """A component longer than any entry's name (255 bytes) names nothing:
        every loader answers that the file is not found, as for any missing
        file. A file that exists below a path longer than the system can open
        whole is refused, never called missing."""
        extensions = (".txt", ".csv", ".md", ".html", ".docx", ".pdf")
        # 21 levels of 200-byte names: over 4,096 bytes from the workspace.
        level, chain = "d" * 200, []
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(21):
            os.mkdir(level, dir_fd=fd)
            below = os.open(level, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd, chain = below, chain + [level]
        for extension in extensions:
            os.close(os.open("f" + extension, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
        os.close(fd)
        deep = "/".join(chain)
        # Halved on the way out, so that rmtree meets no path too long to name.
        self.addCleanup(os.rename, os.path.join(self.root, *chain[:10], level), os.path.join(self.root, "rest"))
        os.makedirs(os.path.join(self.root, "src"))
        long = "n" * 256
        too_long = {"error": "Workspace rejected: invalid input: path cannot be resolved: File name too long"}
        for extension in extensions:
            for path in (long + extension, "src/" + long + extension, long + "/f" + extension):
                with self.subTest(path=path[-20:]):
                    self.assertEqual(json.loads(self.load(path)), {"error": "File not found: " + path})
            with self.subTest(path="deep/f" + extension):
                self.assertEqual(json.loads(self.load(deep + "/f" + extension)), too_long)

    def test_a_path_through_directories_that_may_only_be_searched(self):
        """As a user who may search directories but not list them, a
        Windows-style path through 66 of them, one in another, loads; 1 MB of
        ".\\" and "\\" pieces in the first is refused, within its bounds of
        time and memory."""
        names = ["d%d" % level for level in range(1, 67)]
        deepest = os.path.join(self.root, "xo", "a", *names)
        os.makedirs(deepest)
        with open(os.path.join(deepest, "f.txt"), "w") as f:
            f.write("deep down")
        at = deepest
        while at != self.root:
            os.chmod(at, 0o111)
            at = os.path.dirname(at)
        os.chmod(self.root, 0o711)
        os.chmod(self.directory, 0o711)
        code = """
import os, random, resource, time
os.chdir(%r)
runtime = lib.init(vey_host.config(":memory:"))
loaded = json.loads(lib.text("vey_load_document", runtime, %r))
pick = random.Random(83)
pieces = "".join(pick.choice((".\\\\", "\\\\")) for _ in range(700000))[:1 << 20]
start = time.process_time()
refused = json.loads(lib.text("vey_load_document", runtime, "xo/" + pieces + "f.txt"))
print(json.dumps({"loaded": loaded, "refused": refused, "cpu": time.process_time() - start,
                  "peak": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
lib.shutdown(runtime)
""" % (self.root, "xo\\a\\" + "\\".join(names) + "\\f.txt")
        as_nobody = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups") if os.geteuid() == 0 else ()
        try:
            replies = vey_host.run_host(code, prefix=as_nobody)
        finally:
            at = deepest
            while at != self.root:
                os.chmod(at, 0o755)
                at = os.path.dirname(at)
        self.assertIn("deep down", json.dumps(replies["loaded"]))
        self.assertIn("too many backslashes", replies["refused"].get("error", ""))
        self.assertLess(replies["cpu"], vey_host.slowed(1.5))
        if not vey_host.sanitized():  # the sanitizer's shadow memory is its own
            self.assertLess(replies["peak"], 64 << 20)

    def test_loads_bounded_by_their_input(self):
        # A 48 KB CSV whose documents would repeat a 32 KB column name 8,000
        # times gives none.
        self.write("wide.csv", "n" * 32768 + "\n" + "x\n" * 8000)
        # Levels whose every directory holds two links to the next: 2^20 walks.
        for level in range(21):
            directory = os.path.join(self.root, "deep", str(level))
            os.makedirs(directory)
            for link in ("a", "b") if level < 20 else ():
                os.symlink(os.path.join(self.root, "deep", str(level + 1)), os.path.join(directory, link))
        # Eleven files of 100 MiB (sparse: nothing on disk) pass 1 GiB of
        # content; reading them takes what reading 1.1 GB takes, so no bound
        # on time there.
        os.mkdir(os.path.join(self.root, "big"))
        for i in range(11):
            with open(os.path.join(self.root, "big", "%d.txt" % i), "wb") as f:
                f.truncate(100 << 20)
        cases = [
            ("vey_load_document", "wide.csv", [], 2),
            ("vey_load_directory", "deep/0", {"error": "deep/0: more than 100000 entries"}, 10),
            ("vey_load_directory", "big", {"error": "big: more than 1 GiB of document content"}, None),
        ]
        for function, path, reply, seconds in cases:
            with self.subTest(path):
                args = (path,) if function == "vey_load_document" else (path, None)
                _, cpu, _, text = vey_host.measured(lambda: self.lib.text(function, self.runtime, *args))
                self.assertEqual(json.loads(text), reply)
                if seconds:
                    self.assertLess(cpu, vey_host.slowed(seconds))


def docx_of(*xml):
    """A DOCX whose document part is the pieces of `xml` (bytes) in turn,
    deflated as they come."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("word/document.xml", "w", force_zip64=True) as part:
            for piece in xml:
                part.write(piece)
    return buffer.getvalue()


class Markup_documents(Document_case):
    """Text, Markdown, HTML and DOCX files whose size or shape cost time or
    memory out of proportion, and ordinary ones a pre-check refused."""

    def test_files_past_the_limit_are_refused_before_reading(self):
        for name, size in (("big.txt", 1 << 30), ("big.md", 400 << 20), ("big.html", 150 << 20)):
            with self.subTest(name):
                # Sparse: nothing on disk.
                with open(os.path.join(self.root, name), "wb") as f:
                    f.truncate(size)
                _, _, added, reply = vey_host.measured(lambda: self.load(name))
                self.assertEqual(json.loads(reply), {"error": "%s: file of %d bytes is larger than the "
                                                              "104857600-byte limit" % (name, size)})
                # Reading would have taken the file's size (the 1 GiB text: 6 GB and 47 s).
                self.assertLess(added, vey_host.slowed(16 << 20))

    def test_long_docx_tokens_load_in_time_linear_in_the_part(self):
        head = ("<w:document %s><w:body><w:p><w:t>before</w:t></w:p>" % W).encode()
        tail = b"<w:p><w:t>after</w:t></w:p></w:body></w:document>"
        mib = b"c" * (1 << 20)
        self.write("comment.docx", docx_of(head, b"<!--", *[mib] * 99, b"-->", tail))
        attributes = [b"".join(b' a%d=""' % i for i in range(k, k + 100000)) for k in range(0, 1000000, 100000)]
        self.write("attributes.docx", docx_of(head, b"<w:r", *attributes, b"/>", tail))
        for name in ("comment.docx", "attributes.docx"):
            with self.subTest(name):
                _, cpu, _, reply = vey_host.measured(lambda: self.load(name))
                self.assertEqual([d["content"] for d in json.loads(reply)], ["before\nafter\n"])
                if name == "comment.docx":
                    self.assertLess(cpu, vey_host.slowed(35))  # 1.6 s; 109 s before

    def test_stray_end_tags_are_refused_quickly(self):
        stray = "<body>" + "<span>" * 4000 + "</p>" * 1000000
        self.write("stray.html", stray)
        self.write("stray.md", stray + "\n")
        steps = "HTML markup would take the parser more than "
        for name in ("stray.html", "stray.md"):
            with self.subTest(name):
                _, cpu, _, reply = vey_host.measured(lambda: self.load(name))
                self.assertTrue(json.loads(reply)["error"].startswith(name + ": " + steps), reply)
                # It took 21 to 28 s.
                self.assertLess(cpu, vey_host.slowed(2.1))

    def test_ordinary_pages_and_notes_load_with_their_text(self):
        post = "I tried the setting you suggested and it works, thanks. " * 10
        self.write("forum.html", "".join('<div class=post><font size=2><b>user%d</b> wrote:<br>%s<br>\n' % (i, post)
                                         for i in range(500)))
        self.write("thread.html", "".join("<blockquote><b>Quote from member %d: see below.\n%s" % (i, "x" * 120)
                                          for i in range(1000)))
        self.write("table.html", "<table>" + "".join("<b id=%d>x" % i for i in range(3000)) + "<tr><td>y" * 3000
                   + "</table>")
        self.write("bold.html", "<div>" * 1000 + "<b>" + "word " * 200000 + "end")
        self.write("fonts.html", "".join("<p><font color=red><b>Line %d</b> of text</font></p>\n" % i
                                         for i in range(2000)))
        self.write("tutorial.md", "```python\n" + "    if row[0]: total += row[1]\n" * 4500 + "```\n")
        self.write("log.md", "```\n" + "".join("[2024-05-01 12:%02d:%02d]: request served\n" % (i // 60 % 60, i % 60)
                                               for i in range(6000)) + "```\n")
        self.write("readme.md", "".join("See [link %d][r%d].\n" % (i, i) for i in range(5000)) + "\n"
                   + "".join('[r%d]: https://example.org/%d "Title %d"\n' % (i, i, i) for i in range(5000)))
        self.write("definitions.md", "".join("[d%d]: https://example.org/%d\n" % (i, i) for i in range(100000))
                   + "\ntext\n")
        cases = [
            ("forum.html", post.strip()),
            ("thread.html", "Quote from member 999: see below.\n" + "x" * 120),
            ("table.html", "y"),
            ("bold.html", "word end"),
            ("fonts.html", "Line 1999 of text"),
            ("tutorial.md", "if row[0]: total += row[1]"),
            ("log.md", "[2024-05-01 12:39:59]: request served"),
            ("readme.md", "See\nlink 4999\n."),
            ("definitions.md", "text"),
        ]
        self.assert_contents_end(cases)


def manual_page(size):
    """A manual of about `size` bytes: sections of headings, paragraphs with
    links and code, lists, option tables and examples."""
    parts, total, i = ["<!DOCTYPE html><html><head><title>Manual</title></head><body><main>\n"], 0, 0
    while total < size:
        rows = "".join("<tr><td>k%d</td><td>%d</td><td>what value %d means</td></tr>\n" % (r, r, r) for r in range(4))
        part = ('<h2 id="s%d">%d. Option %d</h2>\n<p>The option <code>opt_%d</code> sets how input is read; see '
                '<a href="#s%d">section %d</a> and the <em>notes</em>.</p>\n<ul><li>First: <b>on</b></li>\n'
                '<li>Second: <b>off</b></li></ul>\n<table><thead><tr><th>Key<th>Value<th>Meaning</thead>\n<tbody>\n'
                '%s</tbody></table>\n<pre><code>tool --opt-%d=on input.txt\n</code></pre>\n'
                % (i, i, i, i, i + 1, i + 1, rows, i))
        parts.append(part)
        total += len(part)
        i += 1
    parts.append("</main><p>The end of the manual.</p></body></html>\n")
    return "".join(parts)


class Html_trees(Document_case):
    """Pages whose tree grows faster than the page are refused by the count of
    what the parser would build, quickly and within little memory; ordinary
    large pages load."""

    def test_pages_are_refused_by_the_tree_they_would_build(self):
        tree = "HTML markup would make the parser build a tree of more than "
        # n unclosed bold elements in a table, then n rows each followed by
        # text that the parser moves out of the table and reopens all n for.
        reopened = "<table>" + "".join("<b id=%d>" % i for i in range(2000)) + "<tr><td>y</td></tr>x" * 2000
        # A paragraph of one letter every 8 bytes under 40 open bold elements.
        paragraphs = "".join("<b id=%d>" % i for i in range(40)) + "<p>x</p>" * (2 << 20)
        self.write("reopened.html", reopened)
        self.write("reopened.md", reopened + "\n")
        self.write("paragraphs.html", paragraphs)
        self.write("manual.html", manual_page(8 << 20))
        self.write("plain.html", plain_page(len(paragraphs)))
        cases = [
            # (file, the start of the error, or the end of the text; seconds and MiB it took before)
            ("reopened.html", "reopened.html: " + tree, 19, 1590),
            ("reopened.md", "reopened.md: " + tree, 24, 1600),
            ("paragraphs.html", "paragraphs.html: " + tree, 10, 1150),
        ]
        cpus = {}
        for name, error, seconds, mib in cases:
            with self.subTest(name):
                _, cpus[name], added, reply = vey_host.measured(lambda: self.load(name))
                self.assertTrue(json.loads(reply)["error"].startswith(error), reply[:200])
                if name != "paragraphs.html":
                    self.assertLess(cpus[name], a_tenth_of(seconds))
                self.assertLess(added, vey_host.slowed(mib << 20) / 10)
        # The paragraphs' refusal reads their 16 MB byte by byte, which the
        # address sanitizer slows most: it is held to three times what a
        # plain page of its size takes to load (a sixth in Release, about as
        # much under the sanitizer; seven times before). A busy machine
        # stretches one load's processor time, not all: the least of up to
        # three pairs of loads counts.
        def cpu(name):
            return vey_host.measured(lambda: self.load(name))[1]

        first = cpus["paragraphs.html"] / cpu("plain.html")
        self.assertLess(vey_host.least_pace(first, lambda: cpu("paragraphs.html") / cpu("plain.html"), 3), 3)
        _, _, added, reply = vey_host.measured(lambda: self.load("manual.html"))
        documents = json.loads(reply)
        self.assertIsInstance(documents, list, reply[:200])
        self.assertTrue(documents[0]["content"].endswith("The end of the manual."))
        # Its tree is charged about 25 bytes per byte; the bound is 48 and 32 MiB.
        self.assertLess(added, vey_host.slowed((32 << 20) + 48 * (8 << 20)))


def icons_page(n):
    """n icons, each an svg with an accessible title, in a list."""
    return ("<!DOCTYPE html><html><body><ul>"
            + "".join('<li><a href="/i/%d"><svg viewBox="0 0 24 24" role="img"><title>Icon %d</title>'
                      '<path d="M2 2L22 22"/></svg>icon %d</a></li>\n' % (i, i, i) for i in range(n))
            + "</ul><p>end of icons</p></body></html>")


def formulas_page(n):
    """n formulas in MathML with their TeX, as encyclopaedia pages write them."""
    return ("<!DOCTYPE html><html><body>"
            + "".join('<p>Then <math><semantics><mrow><msup><mi>x</mi><mn>2</mn></msup><mo>+</mo><mn>%d</mn>'
                      '<mtext> for all </mtext><mi>x</mi></mrow><annotation encoding="application/x-tex">x^2+%d'
                      '</annotation></semantics></math> holds.</p>\n' % (i, i) for i in range(n))
            + "<p>end of formulas</p></body></html>")


class Html_pages(Document_case):
    """Pages with svg icons and MathML load as the parser reads them; CDATA
    sections keep their text outside svg and math; pages in other charsets
    load with their text; a charset that grows a page does not grow its
    bounds."""

    def test_icons_and_formulas_load(self):
        # 1,400 icons with a title and 1,000 formulas were refused as nesting
        # deeper than 4096 levels.
        self.write("icons.html", icons_page(1400))
        self.write("formulas.html", formulas_page(1000))
        self.write("icons.md", "# Icons\n\n" + "".join(
            '<svg viewBox="0 0 24 24"><title>Icon %d</title><path d="M2 2L22 22"/></svg> icon %d\n\n' % (i, i)
            for i in range(1400)) + "end of icons\n")
        self.assert_contents_end([
            ("icons.html", "Icon 1399 icon 1399 end of icons"),
            ("formulas.html", "x 2 + 999 for all x x^2+999 holds. end of formulas"),
            ("icons.md", "Icon 1399\nicon 1399\nend of icons"),
        ])

    def test_cdata_keeps_its_text_outside_svg_and_math(self):
        self.write("cdata.html", "<title>A <![CDATA[ b ]]> c</title><textarea>x<![CDATA[y]]></textarea>"
                                 "<svg><title><![CDATA[lost]]>kept</title></svg>"
                                 "<table><svg><title><![CDATA[a]]>z</table>")
        documents = json.loads(self.load("cdata.html"))
        self.assertEqual([d["content"] for d in documents], ["A <![CDATA[ b ]]> c x<![CDATA[y]]> kept z"])

    def test_pages_in_other_charsets_load_with_their_text(self):
        text = {"windows-1252": "café “quoted” — €5", "shift_jis": "日本語のテキスト", "koi8-r": "Русский текст",
                "euc-kr": "한국어 텍스트", "gb18030": "中文文本"}
        for label, words in text.items():
            self.write(label + ".html", b'<meta charset="%s"><p>' % label.encode() + words.encode(label) + b"</p>")
        self.write("utf-16.html", "\ufeff<p>текст</p>".encode("utf-16-le"))
        self.assert_contents_end([(label + ".html", words) for label, words in text.items()]
                                 + [("utf-16.html", "текст")])

    def test_a_charset_does_not_grow_the_bounds(self):
        """A 9.9 MiB page whose charset turned each byte into twelve loaded a
        31-byte reply at a peak of 1,952 MB: its bounds were taken from the
        converted page. Now that label is passed over, and every encoding a
        page is read in (labelled or not) grows it at most three times, while
        every bound is the page's as read; in a fresh process, each is refused
        or stays within the bound."""
        # Under the sanitizer, which slows the load several times over, a
        # smaller page shows the same bounds.
        size = (2 << 20) if vey_host.sanitized() else 9900 << 10
        pages = (("tscii.html", b'<meta charset="tscii">', b"\x82"),
                 ("thai.html", b'<meta charset="windows-874">', b"\xa1"),
                 ("katakana.html", b'<meta charset="cp932">', b"\xb1"),
                 ("unlabelled.html", b"", b"\x80"))
        for name, head, byte in pages:
            self.write(name, head + b'<p><b title="' + byte * size + b'">x' + b"<p>x" * 15)
        for name, figure in vey_host.loads_in_fresh_process(self.root, [name for name, _, _ in pages]).items():
            with self.subTest(name):
                reply = json.loads(figure["reply"]) if figure["reply"].startswith("{") else None
                if reply is not None:
                    self.assertEqual(reply["error"], "%s: HTML markup would make the parser build a tree of more than "
                                                     "%d bytes" % (name, (32 << 20) + 48 * figure["size"]))
                self.assertLess(figure["cpu"], vey_host.slowed(5))
                if not vey_host.sanitized():
                    # The tree's bound, the page as read and its text as converted.
                    self.assertLess(figure["added"], (32 << 20) + (48 + 4) * figure["size"])


class Html_charsets(Document_case):
    """A page's encoding: its label when the C library knows it and it keeps
    ASCII; without a usable label, UTF-8 when the page is, else
    windows-1252."""

    def test_pages_load_with_their_text(self):
        japanese, chinese, korean, french = "いろはにほへと", "中文网页", "한국어 문서", "Déjà vu « naïve »"
        pages = [("cp932", "cp932", japanese), ("cp936", "gbk", chinese), ("euc-cn", "gb2312", chinese),
                 ("cp949", "cp949", korean), ("cp850", "cp850", french), ("ibm437", "cp437", french),
                 # Labels HTML reads as a superset of the C library's encoding of that name.
                 ("gb2312", "gbk", chinese + " 镕 與繁體"), ("euc-kr", "cp949", korean + " 똠 햏 뷁"),
                 ("ks_c_5601-1987", "cp949", "똠 햏 뷁"), ("windows-949", "cp949", "똠 햏 뷁")]
        for label, codec, text in pages:
            self.write(label + ".html", b'<html><head><meta charset="%s"><title>%s</title></head>'
                       b'<body><p>%s \\ ~</p>' % (label.encode(), text.encode(codec), text.encode(codec)))
        self.write("latin1.html", "<p>Déjà vu “q”</p>".encode("cp1252"))
        self.write("utf8.html", "<p>%s %s a+b-c</p>" % (japanese, french))
        refused = ["utf-7", "tscii", "utf-16", "utf-16le", "utf-32", "ebcdic-us", "ibm037", "cp1047"]
        for label in refused:
            self.write(label + "-latin1.html", b"<meta charset=%s><p>" % label.encode() + "Déjà vu".encode("latin-1"))
            self.write(label + "-utf8.html", "<meta charset=%s><p>%s a+b-c" % (label, japanese))
        self.assert_contents_end([(label + ".html", "%s %s \\ ~" % (text, text)) for label, _, text in pages]
                                 + [("latin1.html", "Déjà vu “q”"),
                                    ("utf8.html", "%s %s a+b-c" % (japanese, french))]
                                 + [(label + "-latin1.html", "Déjà vu") for label in refused]
                                 + [(label + "-utf8.html", japanese + " a+b-c") for label in refused])

if __name__ == "__main__":
    unittest.main()
