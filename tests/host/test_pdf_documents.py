"""Loading PDF files through vey_load_document: the reader's own streams, filter
chains, parsed objects, cross-references and long documents, each bounded by
the file's bytes."""

import json
import os
import random
import resource
import unittest
import subprocess
import zlib

import vey_host
from test_documents import Document_case, pages_pdf, pdf_of, stream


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


def packed_pdf(objects, packed, per_stream=100):
    """A PDF 1.5 of `objects` (numbered from 1; the first is the catalog)
    found through a cross-reference stream, those whose numbers `packed`
    lists in object streams of `per_stream`, in that order. An object may be
    given as a list of pieces, compressed one after the other."""
    out = bytearray(b"%PDF-1.5\n")
    first_stream = len(objects) + 1
    groups = [packed[i:i + per_stream] for i in range(0, len(packed), per_stream)]
    xref = first_stream + len(groups)
    entries = [xref_row(0, 0, 65535)] * (xref + 1)

    def put(number, body):
        entries[number] = xref_row(1, len(out))
        out.extend(b"%d 0 obj\n%s\nendobj\n" % (number, body))

    in_streams = set(packed)
    for number, body in enumerate(objects, 1):
        if number not in in_streams:
            put(number, body)
    for s, group in enumerate(groups):
        header, offset, z, data = b"", 0, zlib.compressobj(9), []
        for i, number in enumerate(group):
            body = objects[number - 1]
            header += b"%d %d " % (number, offset)
            offset += sum(map(len, body)) + 1 if isinstance(body, list) else len(body) + 1
            entries[number] = bytes([2]) + (first_stream + s).to_bytes(4, "big") + i.to_bytes(2, "big")
        data.append(z.compress(header))
        for number in group:
            body = objects[number - 1]
            for piece in (body if isinstance(body, list) else [body]) + [b"\n"]:
                data.append(z.compress(piece))
        data = b"".join(data) + z.flush()
        put(first_stream + s, b"<< /Type /ObjStm /N %d /First %d /Length %d /Filter /FlateDecode >>\nstream\n%s"
            b"\nendstream" % (len(group), len(header), len(data), data))
    at = len(out)
    entries[xref] = xref_row(1, at)
    table = b"".join(entries)
    out.extend(b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Length %d >>\nstream\n%s\nendstream\n"
               b"endobj\nstartxref\n%d\n%%%%EOF\n" % (xref, xref + 1, len(table), table, at))
    return bytes(out)


def tagged_report(pages):
    """The objects of a tagged report of `pages` pages as word processors
    write it: paragraphs of text, each with its structure element, a link on
    every page with its annotation, a structure tree and its parent tree."""
    words = (b"the quarterly figures of each region show revenue growth and margin against the budget "
             b"that the committee set for the market").split()
    shapes = random.Random(3)
    objects = [None, None, None, None, HELVETICA]  # catalog, pages, structure root, document element, font
    elements, kids, parents = [], [], []

    def add(body):
        objects.append(body)
        return len(objects)

    for p in range(pages):
        page = add(None)
        kids.append(page)
        operations, marked, on_page = [], 0, []
        for paragraph in range(10):
            lines = [b" ".join(shapes.choice(words) for _ in range(12)) for _ in range(3)]
            for line in lines:
                operations.append(b"/P <</MCID %d >>BDC BT /F1 11 Tf 72 %d Td (%s) Tj ET EMC" % (
                    marked, 740 - 14 * marked, line))
                marked += 1
            element = add(b"<< /Type /StructElem /S /P /P 4 0 R /Pg %d 0 R /K [%d %d %d] /Lang (en-GB) >>" % (
                page, marked - 3, marked - 2, marked - 1))
            elements.append(element)
            on_page += [element] * 3
        annotation = add(b"<< /Type /Annot /Subtype /Link /Rect [72 40 300 52] /BS << /W 0 >> /F 4 /A << /Type "
                         b"/Action /S /URI /URI (https://example.com/reports/%d) >> /StructParent %d >>"
                         % (p, pages + p))
        elements.append(add(b"<< /Type /StructElem /S /Link /P 4 0 R /Pg %d 0 R /K [<< /Type /OBJR /Obj %d 0 R >>] >>"
                            % (page, annotation)))
        content = add(stream(b"\n".join(operations), flates=1))
        objects[page - 1] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R /Resources << "
                             b"/Font << /F1 5 0 R >> /ProcSet [/PDF /Text] >> /StructParents %d /Tabs /S /Annots "
                             b"[%d 0 R] >>" % (content, p, annotation))
        parents.append(b"%d [%s]" % (p, b" ".join(b"%d 0 R" % e for e in on_page)))
    parent_tree = add(b"<< /Nums [%s] >>" % b" ".join(parents))
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 3 0 R /MarkInfo << /Marked true >> >>"
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    objects[2] = b"<< /Type /StructTreeRoot /K [4 0 R] /ParentTree %d 0 R /ParentTreeNextKey %d >>" % (
        parent_tree, pages)
    objects[3] = b"<< /Type /StructElem /S /Document /P 3 0 R /K [%s] >>" % b" ".join(b"%d 0 R" % e for e in elements)
    return objects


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

    def test_hostile_object_streams(self):
        """An object stream beside a page holding one long array, name or
        dictionary: the reader built 355 to 450 bytes for each value and
        5.5 for each byte of a name, 6.5 KB took 578 MB, 2.2 MB 697 MB. They
        are charged as their text decodes, within 16 MiB and 320 bytes per
        byte of the file: no documents, loaded in a fresh process whose
        address space is bounded, with its peak memory and processor time."""
        page = b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"
        base = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", page,
                stream(b"BT /F1 1 Tf (hello) Tj ET"), HELVETICA]

        def beside_the_page(pieces):
            return packed_pdf(base + [pieces], [3, 6])

        kinds = [
            ("strings.pdf", beside_the_page([b"["] + [b"() " * 100000] * 20 + [b"]"]), []),
            ("names.pdf", beside_the_page([b"["] + [b"/a " * 100000] * 20 + [b"]"]), []),
            ("name.pdf", beside_the_page([b"/"] + [b"a" * (1 << 20)] * 99), []),
            ("keys.pdf", beside_the_page([b"<<"] + [b"".join(b"/k%d 0 " % i for i in range(j, j + 100000))
                                                   for j in range(0, 1000000, 100000)] + [b">>"]), []),
            ("ordinary.pdf", beside_the_page([b"null"]), ["hello"]),
        ]
        code = ("import resource\nruntime = lib.init(vey_host.config(':memory:', []))\n"
                "before = resource.getrusage(resource.RUSAGE_SELF)\n"
                "reply = json.loads(lib.text('vey_load_document', runtime, sys.argv[1]))\n"
                "after = resource.getrusage(resource.RUSAGE_SELF)\n"
                "print(json.dumps({'contents': [d['content'] for d in reply],\n"
                "                  'kib': after.ru_maxrss - before.ru_maxrss,\n"
                "                  'cpu': after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime}))\n"
                "lib.shutdown(runtime)\n")

        def bounded():
            if not vey_host.sanitized():  # the sanitizer reserves terabytes of address space
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        for name, data, contents in kinds:
            with self.subTest(name):
                self.write(name, data)
                child = subprocess.run(vey_host._host_command(code) + [name], cwd=self.root, capture_output=True,
                                       timeout=300, preexec_fn=bounded)
                self.assertEqual(child.returncode, 0, child.stderr[-2000:])
                result = json.loads(child.stdout)
                self.assertEqual(result["contents"], contents)
                self.assertLess(result["kib"] << 10, vey_host.slowed(64 << 20))
                self.assertLess(result["cpu"], vey_host.slowed(5))

    def test_ordinary_object_streams(self):
        """Tagged reports of hundreds of pages, their objects in object
        streams as a writer packs them (the reader parses every object of a
        stream it reads one of) or as the PDF tool rewrites them: the same
        texts as written without, within what the rule leaves them."""
        objects = tagged_report(300)
        loose = pdf_of(objects)
        self.write("loose.pdf", loose)
        packed = packed_pdf(objects, [n for n, body in enumerate(objects, 1) if b"stream\n" not in body])
        self.write("packed.pdf", packed)
        subprocess.run(["qpdf", "--object-streams=generate", "loose.pdf", "generated.pdf"], cwd=self.root,
                       check=True)
        expected = [d["content"] for d in json.loads(self.load("loose.pdf"))]
        self.assertEqual(len(expected), 300)
        self.assertIn("quarterly", expected[-1])
        for name in ["packed.pdf", "generated.pdf"]:
            with self.subTest(name):
                size = os.path.getsize(os.path.join(self.root, name))
                self.assertLess(size, len(loose) / 2)
                cpu, added, reply = self.measured_load(name)
                self.assertEqual([d["content"] for d in json.loads(reply)], expected)
                self.assertLess(added, vey_host.slowed((16 << 20) + 320 * size))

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


if __name__ == "__main__":
    unittest.main()
