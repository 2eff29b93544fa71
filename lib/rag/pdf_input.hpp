// What the PDF reader reads a file through: the file itself, read where the
// reader asks, a block at a time, never copied whole into memory.
#pragma once

#include <functional>
#include <memory>
#include <qpdf/InputSource.hh>
#include <string>

namespace vey::Pdf_input {

// An input source over the open descriptor `fd` of a regular file, which it
// closes at its end; `name` names the file in the reader's messages. A
// failed read throws with the system's message. `tend`, when given, is
// called before a read once the reads since its last call handed out 4 KiB
// or more; what it throws fails that read.
std::shared_ptr<InputSource> of_file(int fd, std::string name, std::function<void()> tend = {});

}  // namespace vey::Pdf_input
