#include "rag/pdf_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "rag/pdf_object_cost.hpp"

namespace vey::Pdf_input {

namespace {

// The tokenizer reads through a buffer of the input source's own, private
// to it. Naming a member in an explicit instantiation is not checked for
// access: the instantiation below defines a function that answers the
// pointer to that member, so that a read into it can be told from others.
template <auto Member, class Tag>
struct reach {
  friend constexpr auto member(Tag) { return Member; }
};
struct buffer_tag {
  friend constexpr auto member(buffer_tag);
};
template struct reach<&InputSource::buffer, buffer_tag>;

// Reads through one cached block, so that the reader's many seeks and short
// reads cost no system call; reads of a block or more go to the file
// directly.
class file_source final : public InputSource {
 public:
  file_source(int fd, std::string name, std::function<void()> tend, parse_charge parsed)
      : fd_(fd), name_(std::move(name)), tend_(std::move(tend)), parsed_(std::move(parsed)) {}
  ~file_source() override { ::close(fd_); }

  const std::string& getName() const override { return name_; }
  qpdf_offset_t tell() override { return position_; }
  void rewind() override { position_ = 0; }

  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size();
    if (base + offset < 0) throw std::runtime_error(name_ + ": seek before the beginning of the file");
    position_ = base + offset;
  }

  size_t read(char* buffer, size_t length) override {
    if (tend_ && read_since_tended_ >= kTendEvery) {
      read_since_tended_ = 0;
      tend_();
    }
    last_offset = position_;
    const qpdf_offset_t start = position_;
    size_t done = 0;
    while (done < length) {
      if (length - done >= kBlock && !in_block(position_)) {
        size_t n = pread_some(buffer + done, length - done, position_);
        if (n == 0) break;
        done += n;
        position_ += static_cast<qpdf_offset_t>(n);
        continue;
      }
      if (!in_block(position_) && !load(position_)) break;
      size_t at = static_cast<size_t>(position_ - block_start_);
      size_t n = std::min(length - done, block_.size() - at);
      std::memcpy(buffer + done, block_.data() + at, n);
      done += n;
      position_ += static_cast<qpdf_offset_t>(n);
    }
    read_since_tended_ += done;
    if (parsed_ && buffer == this->*member(buffer_tag{})) charge_tokens({buffer, done}, start);
    return done;
  }

  void unreadCh(char) override {
    if (position_ > 0) --position_;
  }

  // The offset of the next end of line from here; reading goes on past it
  // and the end-of-line bytes after it.
  qpdf_offset_t findAndSkipNextEOL() override {
    for (;;) {
      if (!in_block(position_) && !load(position_)) {
        last_offset = position_;
        return position_;
      }
      size_t at = static_cast<size_t>(position_ - block_start_);
      auto begin = block_.begin() + static_cast<std::ptrdiff_t>(at);
      auto eol = std::find_if(begin, block_.end(), [](char c) { return c == '\r' || c == '\n'; });
      position_ += eol - begin;
      if (eol != block_.end()) break;
    }
    qpdf_offset_t result = position_;
    char c = 0;
    while ((in_block(position_) || load(position_)) && ((c = block_[position_ - block_start_]) == '\r' || c == '\n'))
      ++position_;
    return result;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  // A block read for the tokenizer from `start`, charged before the
  // tokenizer has it, scanned as going on from the last when it starts where
  // that ended.
  void charge_tokens(std::string_view block, qpdf_offset_t start) {
    const bool goes_on = start == tokens_end_;
    tokens_end_ = start + static_cast<qpdf_offset_t>(block.size());
    if (block.empty()) return;
    auto cost = scanner_.feed(block, goes_on);
    parsed_(cost.charge, cost.credit);
  }
  static constexpr size_t kTendEvery = 4 * 1024;

  bool in_block(qpdf_offset_t at) const {
    return at >= block_start_ && at < block_start_ + static_cast<qpdf_offset_t>(block_.size());
  }
  // Loads the block that holds `at`; false at the end of the file.
  bool load(qpdf_offset_t at) {
    block_.resize(kBlock);
    block_start_ = at;
    block_.resize(pread_some(block_.data(), kBlock, at));
    return !block_.empty();
  }
  size_t pread_some(char* buffer, size_t length, qpdf_offset_t at) {
    for (;;) {
      ssize_t n = ::pread(fd_, buffer, length, at);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw std::runtime_error(name_ + ": " + std::strerror(errno));
    }
  }
  qpdf_offset_t size() {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw std::runtime_error(name_ + ": " + std::strerror(errno));
    return end;
  }

  int fd_;
  std::string name_;
  std::function<void()> tend_;
  parse_charge parsed_;
  Pdf_object_cost::scanner scanner_;
  qpdf_offset_t tokens_end_ = -1;  // where what the tokenizer read last ends
  size_t read_since_tended_ = 0;
  qpdf_offset_t position_ = 0;
  qpdf_offset_t block_start_ = 0;
  std::vector<char> block_;
};

}  // namespace

std::shared_ptr<InputSource> of_file(int fd, std::string name, std::function<void()> tend, parse_charge parsed) {
  return std::make_shared<file_source>(fd, std::move(name), std::move(tend), std::move(parsed));
}

}  // namespace vey::Pdf_input
