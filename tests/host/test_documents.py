"""Loading documents through vey_load_document and vey_load_directory: every
loader on files made here, the workspace's refusals, and host loader tables."""

import io
import json
import os
import random
import resource
import tempfile
import subprocess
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
        cases = [
            ("archive.tar.gz", "Unsupported file extension: .gz"),
            (".bashrc", "Unsupported file extension: "),
            ("missing.txt", "File not found: missing.txt"),
            ("../a.txt", "Workspace rejected: invalid input: path contains .."),
            ("/etc/hostname.txt", "Workspace rejected: invalid input: absolute path not under any workspace root"),
            ("pipe.txt", "%s/pipe.txt: not a regular file" % self.root),
            ("folder.md", "%s/folder.md: Is a directory" % self.root),
            ("deep.html", "deep.html: HTML nesting deeper than 4096 levels"),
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


def zlib_runs(parts):
    """zlib data of the concatenation of (bytes, times) parts, made without
    compressing every repetition: a block of 64 KiB or more, once compressed
    and flushed after itself, decodes the same at every later place."""
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    out, adler = [], 1
    for data, times in parts:
        if times == 0:
            continue
        out.append(z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH))
        adler = zlib.adler32(data, adler)
        if times > 1:
            if len(data) < 65536:
                raise ValueError("a repeated block shorter than the window")
            again = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
            out.append(again * (times - 1))
            for _ in range(times - 1):
                adler = zlib.adler32(data, adler)
    out.append(z.flush())
    return b"\x78\xda" + b"".join(out) + adler.to_bytes(4, "big")


def mebibyte_of(unit):
    return unit * ((1 << 20) // len(unit))


def flated(data, times):
    """A stream of `data` compressed `times` more times, with its filters."""
    for _ in range(times):
        data = zlib.compress(data, 9)
    return stream(data, compressed=times)


HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def object_streams_pdf(pages, per_stream=100, spaces=0):
    """A PDF 1.5 of `pages` pages, each with a content of its own, the pages
    in object streams of `per_stream`, found through a cross-reference
    stream; with `spaces`, each stream goes on with that many MiB of spaces
    and is compressed twice."""
    content, font = 3 + pages, 3 + 2 * pages
    first_stream = font + 1
    stream_count = (pages + per_stream - 1) // per_stream
    xref = first_stream + stream_count
    out = bytearray(b"%PDF-1.5\n")
    entries = [b"\x00\x00\x00\x00\x00\xff\xff"] * (xref + 1)

    def put(number, body):
        entries[number] = b"\x01" + len(out).to_bytes(4, "big") + b"\x00\x00"
        out.extend(b"%d 0 obj\n%s\nendobj\n" % (number, body))

    put(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    put(2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % (3 + i) for i in range(pages)), pages))
    for i in range(pages):
        put(content + i, stream(b"BT /F1 1 Tf (page %d) Tj ET" % i))
    put(font, HELVETICA)
    for s in range(stream_count):
        numbers = range(s * per_stream, min(pages, (s + 1) * per_stream))
        bodies = [b"<< /Type /Page /Parent 2 0 R /Contents %d 0 R /Resources << /Font << /F1 %d 0 R >> >> >>\n"
                  % (content + i, font) for i in numbers]
        header, offset = b"", 0
        for i, body in zip(numbers, bodies):
            header += b"%d %d " % (3 + i, offset)
            offset += len(body)
            entries[3 + i] = b"\x02" + (first_stream + s).to_bytes(4, "big") + (i - s * per_stream).to_bytes(2, "big")
        if spaces:
            data = stream(zlib.compress(zlib_runs([(header + b"".join(bodies), 1), (mebibyte_of(b" "), spaces)]), 9),
                          compressed=2)
        else:
            data = stream(zlib.compress(header + b"".join(bodies)), compressed=1)
        put(first_stream + s, data.replace(b"<<", b"<< /Type /ObjStm /N %d /First %d" % (len(bodies), len(header)), 1))
    at = len(out)
    entries[xref] = b"\x01" + at.to_bytes(4, "big") + b"\x00\x00"
    table = b"".join(entries)
    out.extend(b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Length %d >>\nstream\n%s\nendstream\n"
               b"endobj\nstartxref\n%d\n%%%%EOF\n" % (xref, xref + 1, len(table), table, at))
    return bytes(out)


class Pdf_files(Document_case):
    """PDF shapes that crashed the host, passed any bound of a whole file, or
    cost far more than their reply, loaded as a host loads them."""

    def measured_load(self, name):
        elapsed, cpu, added, reply = vey_host.measured(lambda: self.load(name))
        return cpu, added, reply

    def test_page_tree_whose_chains_join(self):
        # 25 chains of 990 levels, each chain's last node listing the next
        # chain's first, the root listing every chain's first: SIGSEGV.
        chains, levels = 25, 990
        objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] >>" % b" ".join(
            b"%d 0 R" % (3 + c * levels) for c in range(chains))]
        objects += [b"<< /Type /Pages /Kids [%d 0 R] >>" % (n + 1) for n in range(3, 3 + chains * levels)]
        self.write("joined.pdf", pdf_of(objects + [b"<< /Type /Page >>"]))
        self.assertEqual(json.loads(self.load("joined.pdf")), [])
        self.write("one.pdf", pages_pdf([b"/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>"],
                                        [stream(b"BT /F1 1 Tf (alive) Tj ET"), HELVETICA]))
        self.assertEqual([d["content"] for d in json.loads(self.load("one.pdf"))], ["alive"])

    def test_long_filter_chains(self):
        """300,000 ASCIIHex filters (1.5 MB) or 1,000,000 Flate ones (4 MB)
        overflowed the stack of the worker: SIGSEGV. A chain of more than 32
        is refused before a stage is built, on any stack: in this process and
        in a fresh one whose threads get 1 MiB of stack."""
        def chain(name, count, padding):
            return pages_pdf([b"/Contents 5 0 R", b"/Contents 6 0 R /Resources << /Font << /F1 7 0 R >> >>"], [
                b"<< /Length 0 /Filter [%s] >>\nstream\n\nendstream" % b" ".join([name] * count),
                stream(b"BT /F1 1 Tf (after) Tj ET"), HELVETICA, stream(b" " * padding)])
        kinds = [
            # The reader's objects for 1,000,000 names pass what 4 MB may make it build.
            ("flate.pdf", chain(b"/Fl", 1000000, 0), []),
            # With 1.5 MB more of the file the names may be built: the chain is refused, its page empty.
            ("hex.pdf", chain(b"/AHx", 300000, 1500000), ["", "after"]),
        ]
        for name, data, contents in kinds:
            with self.subTest(name):
                self.write(name, data)
                cpu, added, reply = self.measured_load(name)
                self.assertEqual([d["content"] for d in json.loads(reply)], contents)
                self.assertLess(cpu, vey_host.slowed(10))  # 0.3 to 0.9 s
                self.assertLess(added, vey_host.slowed(272 << 20))  # 16 MiB and 64 bytes per byte of the file
                code = ("runtime = lib.init(vey_host.config(':memory:', []))\n"
                        "print(lib.text('vey_load_document', runtime, %r))\nlib.shutdown(runtime)\n" % name)
                child = subprocess.run(vey_host._host_command(code), cwd=self.root, capture_output=True, timeout=120,
                                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20)))
                self.assertEqual(child.returncode, 0, child.stderr[-2000:])
                self.assertEqual([d["content"] for d in json.loads(child.stdout)], contents)

    def test_objects_the_reader_parses(self):
        """A page holding a direct array or dictionary: the reader built 130 to
        300 bytes for each byte of it, 8 MB of zeros 1,070 MB and 11 s. What
        it would build is charged from the text before it parses it, at most
        16 MiB and 64 bytes per byte of the file: the file gives no documents."""
        def page_with(junk):
            return pages_pdf([b"/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> /Junk " + junk],
                             [stream(b"BT /F1 1 Tf (hello) Tj ET"), HELVETICA])
        kinds = [
            # name, file, pages' texts, MiB it took before
            ("zeros.pdf", page_with(b"[" + b"0 " * (4 << 20) + b"]"), [], 1070),
            ("nested.pdf", page_with(b"[" + b"[[]]" * (1 << 20) + b"]"), [], 748),
            ("names.pdf", page_with(b"[" + b"/" * (4 << 20) + b"]"), [], 1198),
            ("dictionary.pdf", page_with(b"<<" + b"".join(b"/k%d 0 " % i for i in range(400000)) + b">>"), [], 275),
            # Ordinary: a page tree of 20,000 pages, each with its own dictionary.
            ("pages.pdf", pages_pdf([b"/MediaBox [0 0 612 792] /Contents 20003 0 R /Resources << /Font << /F1 20004 0 R "
                                     b">> >>"] * 20000, [stream(b"BT /F1 1 Tf (p) Tj ET"), HELVETICA]),
             ["p"] * 20000, None),
        ]
        for name, data, contents, before in kinds:
            with self.subTest(name):
                self.write(name, data)
                cpu, added, reply = self.measured_load(name)
                self.assertEqual([d["content"] for d in json.loads(reply)], contents)
                self.assertLess(added, vey_host.slowed((16 << 20) + 64 * len(data)))
                if before and not vey_host.sanitized():
                    self.assertLess(added, (before << 20) / 4)

    def test_limits_of_a_whole_file(self):
        """Each shape once passed gigabytes: now refused (or, for one stream
        past its own limit, its page empty) within a few seconds."""
        spaces = zlib.compress(zlib_runs([(mebibyte_of(b" "), 99)]), 9)
        # A code that shows 256 letters.
        letters = stream(b"begincodespacerange <00> <FF> endcodespacerange beginbfchar <01> <" + b"0041" * 256
                         + b"> endbfchar")
        codes = zlib.compress(zlib_runs([(b"BT /F1 1 Tf <", 1), (mebibyte_of(b"01"), 0), (b"01" * 409584, 1),
                                         (b"> Tj ET", 1)]), 9)
        map_of_spaces = zlib.compress(zlib_runs([(b"beginbfchar ", 1), (mebibyte_of(b" "), 99), (b"endbfchar", 1)]), 9)
        kinds = [
            # name, file, pages' contents, processor seconds (20 times the
            # Release figure: the bytes decoded are counted by the unit tests)
            # and MiB it may take
            ("pages.pdf", pages_pdf([b"/Contents %d 0 R" % (23 + i) for i in range(20)],
                                    [stream(spaces, compressed=2)] * 20), [], 35, 64),  # 1.7 s
            ("text.pdf", pages_pdf([b"/Contents %d 0 R /Resources << /Font << /F1 37 0 R >> >>" % (20 + i)
                                    for i in range(17)],
                                   [stream(codes, compressed=2)] * 17
                                   + [b"<< /Type /Font /Subtype /Type1 /BaseFont /X /ToUnicode 38 0 R >>", letters]),
             [], 70, 300),  # 3.3 s
            ("maps.pdf", pages_pdf([b"/Contents 4 0 R /Resources << /Font << %s >> >>" % b" ".join(
                b"/F%d %d 0 R" % (i, 5 + 2 * i) for i in range(10))],
                [stream(b"BT " + b"".join(b"/F%d 1 Tf <0001> Tj " % i for i in range(10)) + b"ET")]
                + [b"<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode %d 0 R >>" % (6 + 2 * i) if k == 0
                   else stream(map_of_spaces, compressed=2) for i in range(10) for k in range(2)]),
             [], 50, 300),  # 2.4 s
            ("stages.pdf", pages_pdf([b"/Contents 4 0 R"], [
                b"<< /Length %d /Filter [/FlateDecode /FlateDecode /ASCIIHexDecode] >>\nstream\n%s\nendstream"
                % (len(d), d) for d in [zlib.compress(zlib_runs([(mebibyte_of(b" "), 4096)]), 9)]]), [""], 12, 64),  # 0.5 s
        ]
        for name, data, contents, seconds, mib in kinds:
            with self.subTest(name):
                self.write(name, data)
                cpu, added, reply = self.measured_load(name)
                self.assertEqual([d["content"] for d in json.loads(reply)], contents)
                self.assertLess(cpu, vey_host.slowed(seconds))
                self.assertLess(added, vey_host.slowed(mib) << 20)

    def test_read_from_the_file(self):
        # 2 GiB, sparse: a stream of zeros no page uses.
        objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] >>",
                   b"<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                   stream(b"BT /F1 1 Tf (far) Tj ET"), HELVETICA]
        path = os.path.join(self.root, "big.pdf")
        size = 2 << 30
        with open(path, "wb") as f:
            offsets = []
            f.write(b"%PDF-1.4\n")
            for number, body in enumerate(objects, 1):
                offsets.append(f.tell())
                f.write(b"%d 0 obj\n%s\nendobj\n" % (number, body))
            offsets.append(f.tell())
            f.write(b"6 0 obj\n<< /Length %d >>\nstream\n" % size)
            f.seek(size, os.SEEK_CUR)
            f.write(b"\nendstream\nendobj\n")
            at = f.tell()
            f.write(b"xref\n0 7\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets))
            f.write(b"trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % at)
        cpu, added, reply = self.measured_load("big.pdf")
        self.assertEqual([d["content"] for d in json.loads(reply)], ["far"])
        self.assertLess(added, vey_host.slowed(32) << 20)

    def test_shared_contents_cost_what_they_hold(self):
        """One array of 1,000,000 references: 100 pages took 2.45 GB and
        31 s, one page listed 200 times 4.75 GB. With 200,000 references,
        the cost of one page's content."""
        refs = b"[" + b"104 0 R " * 200000 + b"]"
        listed = b" ".join([b"3 0 R"] * 200)
        kinds = [
            ("array.pdf", pages_pdf([b"/Contents 103 0 R"] * 100, [refs, stream(b"")]), 100),
            ("listed.pdf", pdf_of([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] >>" % listed,
                                   b"<< /Type /Page /Contents 4 0 R >>", b"[" + b"5 0 R " * 200000 + b"]",
                                   stream(b"")]), 200),
        ]
        for name, data, pages in kinds:
            with self.subTest(name):
                self.write(name, data)
                cpu, added, reply = self.measured_load(name)
                self.assertEqual([d["content"] for d in json.loads(reply)], [""] * pages)
                self.assertLess(cpu, vey_host.slowed(120))  # 6.0 s and 2.1 s
                self.assertLess(added, vey_host.slowed(96) << 20)

    def test_operands_and_predictor_rows(self):
        # A TJ array of 99 MiB of empty strings took 2.1 GB; a predictor row
        # of 128 MiB 292 MB; rows the reader refused failed the whole file.
        empty_strings = zlib.compress(zlib_runs([(b"BT /F1 1 Tf [", 1), (mebibyte_of(b"()"), 99), (b"] TJ ET", 1)]), 9)
        one = stream(b"BT /F1 1 Tf (one) Tj ET")

        def predicted(parms):
            data = zlib.compress(b"BT /F1 1 Tf (two) Tj ET")
            return pages_pdf([b"/Contents 5 0 R /Resources << /Font << /F1 7 0 R >> >>",
                              b"/Contents 6 0 R /Resources << /Font << /F1 7 0 R >> >>"],
                             [one, b"<< /Length %d /Filter /FlateDecode /DecodeParms << %s >> >>\nstream\n%s\nendstream"
                              % (len(data), parms, data), HELVETICA])

        kinds = [
            ("strings.pdf", pages_pdf([b"/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>"],
                                      [stream(empty_strings, compressed=2), HELVETICA]), [""]),
            ("wide.pdf", predicted(b"/Predictor 12 /Colors 4 /BitsPerComponent 16 /Columns 16777216"), ["one", ""]),
            ("png.pdf", predicted(b"/Predictor 12 /Colors 4 /BitsPerComponent 16 /Columns 67108864"), ["one", ""]),
            ("tiff.pdf", predicted(b"/Predictor 2 /Colors 4 /BitsPerComponent 16 /Columns 67108864"), ["one", ""]),
        ]
        for name, data, contents in kinds:
            with self.subTest(name):
                self.write(name, data)
                cpu, added, reply = self.measured_load(name)
                self.assertEqual([d["content"] for d in json.loads(reply)], contents)
                self.assertLess(added, vey_host.slowed(48) << 20)

    def test_many_pages_hold_a_few_times_their_reply(self):
        """One page listed 500,000 times answered 95 MB at 1.46 GB; 200,000
        pages in object streams 646 MB for 38 MB. A quarter of each here."""
        listed = b" ".join([b"3 0 R"] * 125000)
        kinds = [
            ("listed.pdf", pdf_of([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] >>" % listed,
                                   b"<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                                   stream(b"BT /F1 1 Tf (x) Tj ET"), HELVETICA]), 125000),
            ("streams.pdf", object_streams_pdf(50000), 50000),
        ]
        for name, data, pages in kinds:
            with self.subTest(name):
                self.write(name, data)
                cpu, added, reply = self.measured_load(name)
                documents = json.loads(reply)
                self.assertEqual(len(documents), pages)
                self.assertEqual(documents[-1]["metadata"]["page"], pages)
                if not vey_host.sanitized():
                    self.assertLess(added, 5 * len(reply))


def xref_row(kind, offset, generation=0):
    """An entry of a cross-reference stream of widths 1, 4 and 2."""
    return bytes([kind]) + offset.to_bytes(4, "big") + generation.to_bytes(2, "big")


def xref_sections_pdf(sections):
    """A PDF 1.5 of one page that shows "hello", its objects listed by a
    cross-reference stream that reaches `sections` ((keys, data) of the
    streams written before it) by /Prev one after the other."""
    out = bytearray(b"%PDF-1.5\n")
    rows = [xref_row(0, 0, 65535)]
    for number, body in enumerate([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                                   stream(b"BT /F1 1 Tf (hello) Tj ET"), HELVETICA], 1):
        rows.append(xref_row(1, len(out)))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    prev = b""
    for number, (keys, data) in enumerate(sections, 100):
        at = len(out)
        out += b"%d 0 obj\n<< /Type /XRef %s%s /Length %d >>\nstream\n%s\nendstream\nendobj\n" % (
            number, keys, prev, len(data), data)
        prev = b" /Prev %d" % at
    at = len(out)
    table = b"".join(rows) + xref_row(1, at)
    out += b"6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R%s /Length %d >>\nstream\n%s\nendstream\nendobj\n" \
           b"startxref\n%d\n%%%%EOF\n" % (prev, len(table), table, at)
    return bytes(out)


def zeros_section(width, entries, unit=b"\x00"):
    """The keys and data of a cross-reference stream of `entries` entries of
    `width` bytes, each `unit` repeated, compressed."""
    data = zlib_runs([(mebibyte_of(unit * width), entries * width // len(mebibyte_of(unit * width)))])
    listed = entries * width // len(mebibyte_of(unit * width)) * (len(mebibyte_of(unit * width)) // width)
    keys = b"/Size %d /W %s /Index [1000 %d] /Filter /FlateDecode" % (
        1000 + listed, {7: b"[1 4 2]", 2: b"[0 2 0]"}[width], listed)
    return keys, data


def streams_over_each_other_pdf(streams):
    """Raw cross-reference streams of two-byte entries, each one's data
    running to one end shared by all, over the dictionaries of the streams
    after it: what all list grows with the square of the file."""
    head = xref_sections_pdf([])
    last = head.rindex(b"6 0 obj")
    rows = head[head.index(b"stream\n", last) + 7:][:6 * 7]
    out = bytearray(head[:last])

    def keys(k, length, prev):
        return b"%d 0 obj\n<< /Type /XRef /Size 7 /W [0 2 0] /Index [%010d %010d] /Prev %010d /Length %010d >>\n" \
               b"stream\n" % (100 + k, 1000000 * (k + 1), length // 2, prev, length)

    first, each = len(out), len(keys(0, 0, 0))
    end = first + streams * each + 4096
    for k in range(streams):
        at = first + k * each
        out += keys(k, end - at - each, at + each if k + 1 < streams else 0)
    at = out.rindex(b"/Prev 0000000000")
    out[at:at + 16] = b" " * 16
    out += b"\x00" * 4096 + b"\nendstream\nendobj\n"
    at = len(out)
    table = rows + xref_row(1, at)
    out += b"6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R /Prev %d /Length %d >>\nstream\n%s\nendstream\n" \
           b"endobj\nstartxref\n%d\n%%%%EOF\n" % (first, len(table), table, at)
    return bytes(out)


class Pdf_documents_at_scale(Document_case):
    """Long ordinary PDFs load while a small file still cannot decode
    gigabytes; what a load costs follows what it decodes and holds."""

    def test_long_documents_load_and_small_files_stay_bounded(self):
        shapes = random.Random(1)
        drawing = b"".join(b"%d %d m %d %d l S%s\n" % (shapes.randrange(612), shapes.randrange(792),
                                                       shapes.randrange(612), shapes.randrange(792), b" " * 60)
                           for _ in range(13000))
        text = b"BT /F1 10 Tf 72 700 Td (Quarterly figures, page %d) Tj ET\n"
        # Each page its own copy of a megabyte of drawing: 520 MiB decoded,
        # nine times the file (a flate bomb's ratio is near a thousand).
        long_pages = [b"/Contents %d 0 R /Resources << /Font << /F1 %d 0 R >> >>" % (523 + i, 1043) for i in range(520)]
        long_objects = [stream(drawing, flates=1)] * 520 + [HELVETICA]
        # A letterhead drawing in every page's /Contents array.
        letter_pages = [b"/Contents [303 0 R %d 0 R] /Resources << /Font << /F1 604 0 R >> >>" % (304 + i)
                        for i in range(300)]
        letter_objects = ([stream(drawing * 2, flates=1)] + [stream(text % i, flates=1) for i in range(300)]
                          + [HELVETICA])
        # 600 pages of one line repeated to a megabyte, some 700 KB.
        bomb = stream(b"   \n" * (1 << 18), flates=1)
        maps = pages_pdf([b"/Contents 8 0 R /Resources << /Font << /F1 %d 0 R >> >>" % (9 + i) for i in range(5)],
                         [stream(b"BT /F1 1 Tf <0001> Tj ET")]
                         + [b"<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode %d 0 R >>" % (14 + i)
                            for i in range(5)]
                         + [stream(zlib_runs([(b"beginbfchar <0001> <%04X> endbfchar " % (0x41 + i), 1),
                                              (mebibyte_of(b" "), 30)]), compressed=1) for i in range(5)])
        kinds = [
            # name, file, pages' texts (None: as many pages, any text), CPU
            # seconds (20 times the Release figure) and MiB it may take
            ("long.pdf", pages_pdf(long_pages, long_objects), [""] * 520, 60, 64),  # 3 s
            ("letter.pdf", pages_pdf(letter_pages, letter_objects),
             ["Quarterly figures, page %d" % i for i in range(300)], 6, 64),  # 5 s refused whole
            ("bomb.pdf", pages_pdf([b"/Contents %d 0 R" % (603 + i) for i in range(600)], [bomb] * 600), [], 80, 64),
            ("objects.pdf", object_streams_pdf(5, 1, 99), ["page %d" % i for i in range(5)], 50, 32),  # 25 s, 235 MB
            ("maps.pdf", maps, ["A", "B", "C", "D", "E"], 30, 100),  # kept all, the last two could not load
            # The reader's objects for 100,000 names pass what 500 KB may make it build.
            ("chain.pdf", pages_pdf([b"/Contents 4 0 R"], [b"<< /Length 0 /Filter [%s] >>\nstream\n\nendstream"
                                                           % b" ".join([b"/AHx"] * 100000)]), [], 10, 120),  # 460 MB
        ]
        for name, data, contents, seconds, mib in kinds:
            with self.subTest(name):
                self.write(name, data)
                _, cpu, added, reply = vey_host.measured(lambda: self.load(name))
                self.assertEqual([d["content"] for d in json.loads(reply)], contents)
                self.assertLess(cpu, vey_host.slowed(seconds))
                self.assertLess(added, vey_host.slowed(mib) << 20)

    def test_cross_references_hold_what_the_file_holds(self):
        """A 21 KB file whose cross-reference stream listed 3,000,000
        entries took 458 MB; 99 MiB of two-byte entries, 7.9 GB and 87 s;
        raw streams over each other, 248 MB from 29 KB; a table of 500,000
        objects twice what the reader holds for it. The reader may hold 16 MiB
        and 64 bytes per byte of the file for them."""
        objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   b"<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                   stream(b"BT /F1 1 Tf (hello) Tj ET"), HELVETICA]
        kinds = [
            # name, file, pages' texts, MiB it may take
            ("entries.pdf", xref_sections_pdf([zeros_section(7, 3000000, b"\x01")]), [], 32),
            ("two_bytes.pdf", xref_sections_pdf([zeros_section(2, 99 << 19)]), [], 32),
            ("over.pdf", streams_over_each_other_pdf(200), [], 48),
            # 500,000 objects, listed by a table the reader holds once.
            ("table.pdf", pdf_of(objects + [b"null"] * 500000), ["hello"], 56),
        ]
        for name, data, contents, mib in kinds:
            with self.subTest(name):
                self.write(name, data)
                _, cpu, added, reply = vey_host.measured(lambda: self.load(name))
                self.assertEqual([d["content"] for d in json.loads(reply)], contents)
                self.assertLess(added, vey_host.slowed(mib) << 20)

    def test_reader_failures_name_the_file_as_asked_for(self):
        body = b"1 0 obj\n<< /Type /Pages /Kids [] >>\nendobj\n"
        self.write("sub/no_root.pdf", b"%PDF-1.4\n" + body + b"xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \n"
                   b"trailer\n<< /Size 2 >>\nstartxref\n%d\n%%%%EOF\n" % (9 + len(body)))
        self.assertEqual(json.loads(self.load("sub/no_root.pdf")),
                         {"error": "sub/no_root.pdf: unable to find /Root dictionary"})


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
        cases = [
            # (file, the start of the error, or the end of the text; seconds and MiB it took before)
            ("reopened.html", "reopened.html: " + tree, 19, 1590),
            ("reopened.md", "reopened.md: " + tree, 24, 1600),
            ("paragraphs.html", "paragraphs.html: " + tree, 10, 1150),
        ]
        for name, error, seconds, mib in cases:
            with self.subTest(name):
                _, cpu, added, reply = vey_host.measured(lambda: self.load(name))
                self.assertTrue(json.loads(reply)["error"].startswith(error), reply[:200])
                self.assertLess(cpu, a_tenth_of(seconds))
                self.assertLess(added, vey_host.slowed(mib << 20) / 10)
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
        converted page. Now that label is passed over, and a label HTML knows
        grows a page at most three times, while every bound is the page's as
        read; in a fresh process, each is refused or stays within the bound."""
        # Under the sanitizer, which slows the load several times over, a
        # smaller page shows the same bounds.
        size = (2 << 20) if vey_host.sanitized() else 9900 << 10
        for name, head, byte in (("tscii.html", b'<meta charset="tscii">', b"\x82"),
                                 ("thai.html", b'<meta charset="windows-874">', b"\xa1")):
            self.write(name, head + b'<p><b title="' + byte * size + b'">x' + b"<p>x" * 15)
        code = """
import os
os.chdir(%r)
runtime = lib.init(vey_host.config(":memory:"))
figures = {}
for name in ("tscii.html", "thai.html"):
    _, cpu, added, reply = vey_host.measured(lambda: lib.text("vey_load_document", runtime, name))
    figures[name] = {"cpu": cpu, "added": added, "size": os.path.getsize(name), "reply": reply[:300]}
lib.shutdown(runtime)
print(json.dumps(figures))
""" % self.root
        for name, figure in vey_host.run_host(code).items():
            with self.subTest(name):
                reply = json.loads(figure["reply"]) if figure["reply"].startswith("{") else None
                if reply is not None:
                    self.assertEqual(reply["error"], "%s: HTML markup would make the parser build a tree of more than "
                                                     "%d bytes" % (name, (32 << 20) + 48 * figure["size"]))
                self.assertLess(figure["cpu"], vey_host.slowed(5))
                if not vey_host.sanitized():
                    # The tree's bound, the page as read and its text as converted.
                    self.assertLess(figure["added"], (32 << 20) + (48 + 4) * figure["size"])

if __name__ == "__main__":
    unittest.main()
