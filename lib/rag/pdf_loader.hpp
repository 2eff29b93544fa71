#pragma once

#include <string_view>

#include "rag/document.hpp"

namespace vey {

// One document per page, in page order (a page listed twice in the page
// tree gives two), with "page" (from 1) beside the four file keys;
// "application/pdf". A page's text is what its content streams show through
// fonts it can decode (Pdf_fonts): strings joined as shown, a line feed for
// a Td or TD moving down more than 10 units and for the apostrophe operator
// (whose string is dropped); text before the first Tf or under an unknown
// font is dropped; form XObjects are not followed.
//
// A file that opens only with a password logs "Pdf_loader: PDF is
// encrypted/password-protected: <canonical path>"; one that is no PDF or too
// damaged logs "Pdf_loader: extraction failed for <path>: <why>"; both give
// no documents. Too damaged: a page tree whose /Pages node is reached twice
// (two parents, listed twice, a loop) or with a path of more than 1,000
// levels. Past a limit of the whole file the file gives no documents either,
// the same line naming the limit: streams decoding to more than 512 MiB and
// 64 bytes per byte of the file (its first 100 MiB) in all (every byte of
// every filter stage, fonts and the reader's own object and cross-reference
// streams counted, and 256 bytes for each token of an object stream's
// objects), or documents of more than 100 MiB in all (contents, sources and
// metadata, as the CSV loader counts them), or a cross-reference that would
// take the reader more than 16 MiB and 64 bytes per byte of the file (its
// first 100 MiB): its table of the objects the file lists, counted as it
// grows (Pdf_xref), and before the reader builds entries from a stream, 40
// bytes for each byte a cross-reference stream decodes to and 128 for each
// pair of an object stream's header ("its cross-reference would take more
// than <n> bytes").
//
// A page whose content cannot be decoded or parsed (a stream that does not
// decode, a predictor row past 1 MiB, a stream stage or the page's content
// past 100 MiB, anything the reader fails on while reading them) gives an
// empty text with the warning "Pdf_loader: operator parse failed: <why>";
// the other pages load. A font whose ToUnicode map does not decode, decodes
// to more than 100 MiB, or would bring the maps alive at once past 100 MiB
// decoded, fails: its text is dropped. A failed size query or page tree the
// reader cannot read fails `load`, with the reader's message naming the file
// as the caller did. The reader never writes to standard error.
//
// The reader reads the file where it needs it, never a copy in memory, and
// the objects of object streams from a compact copy made as they decode
// (Pdf_filters::compact_object_stream), found in its table without copying
// it. The warnings it keeps (one for each damaged entry of a table) are let
// go of as it reads. Time grows with the bytes read and
// decoded: what pages share (content, a stream repeated in their /Contents
// arrays while its recorded text fits 8 MiB, fonts, maps) is decoded once
// per load. Memory stays near the documents' size plus the largest stream:
// what no later page needs is let go of as pages are read, fonts and maps
// after the last page that uses them.
namespace Pdf_loader {
Document::make_result make(const Workspace::t& workspace, std::string_view path);
}

}  // namespace vey
