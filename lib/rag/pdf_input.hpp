// What the PDF reader reads a file through: the file itself, read where the
// reader asks, a block at a time, never copied whole into memory.
#pragma once

#include <functional>
#include <memory>
#include <qpdf/InputSource.hh>
#include <string>

namespace vey::Pdf_input {

// What the reader's tokenizer is about to read, told before it reads it:
// what the values that begin there cost the reader (Pdf_object_cost), and
// what is given back of values charged before. What it throws fails the read.
using parse_charge = std::function<void(std::size_t charge, std::size_t credit)>;

// An input source over the open descriptor `fd` of a regular file, which it
// closes at its end; `name` names the file in the reader's messages. A
// failed read throws with the system's message. `tend`, when given, is
// called before a read once the reads since its last call handed out 4 KiB
// or more; what it throws fails that read. `parsed`, when given, is called
// for each block the reader's tokenizer reads (the objects it parses, with
// what follows them in the block), before the tokenizer has it.
std::shared_ptr<InputSource> of_file(int fd, std::string name, std::function<void()> tend = {},
                                     parse_charge parsed = {});

}  // namespace vey::Pdf_input
