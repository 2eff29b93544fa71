#include "platform/html/html.hpp"

#include <fmt/format.h>
#include <gumbo.h>
#include <malloc.h>

#include <time.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/html/html_nesting.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vey::Html {

namespace {

const GumboNode* as_gumbo(const void* node) { return static_cast<const GumboNode*>(node); }

std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Every block the parser allocates is linked into one list, so a tree of any
// depth is released by walking the list: the parser's own release recurses
// once per level.
struct block_header {
  block_header* prev;
  block_header* next;
};
static_assert(sizeof(block_header) % alignof(std::max_align_t) == 0);

// The parser keeps all its state in the blocks it allocates here and has no
// other state, so a parse can be ended from inside an allocation or a failed
// check of the parser: a jump back to where it started (through the
// parser's C frames only, none of ours with anything to destroy) leaves
// nothing behind that the arena does not free. That is how an allocation
// that would pass the ceiling, or that fails, a parse past its processor
// budget, and a check the parser fails end the parse: the parser itself
// cannot fail.
struct arena {
  enum class stop { none, ceiling, memory, work, check };

  block_header head{&head, &head};
  // Bytes held and the most held at once, each block counted as the
  // allocator reserves it, header included (the unit of
  // markup_estimate::tree).
  std::size_t live = 0;
  std::size_t peak = 0;
  std::size_t allocations = 0;
  std::size_t ceiling = std::numeric_limits<std::size_t>::max();
  // Tokens the parser has read, entries of its vectors it has searched or
  // moved (see count_entries), the thread's processor time when it started
  // and what it may take (see meter).
  std::size_t tokens = 0;
  std::size_t entries = 0;
  std::size_t next_reading = 0;
  std::chrono::nanoseconds started{};
  std::chrono::nanoseconds budget{};
  std::chrono::nanoseconds spent{};  // from start to end, once ended
  stop stopped = stop::none;
  // The check that failed (texts of the parser's own).
  const char* check = "";
  const char* check_file = "";
  unsigned check_line = 0;
  std::jmp_buf escape;

  ~arena() {
    for (block_header* b = head.next; b != &head;) {
      block_header* next = b->next;
      std::free(b);
      b = next;
    }
  }

  [[noreturn]] void end(stop why) {
    stopped = why;
    std::longjmp(escape, 1);
  }

  // Ends the parse once it has taken more processor time than its budget.
  void meter() {
    if (thread_cpu_time() - started > budget) end(stop::work);
  }
};

// The parser's work between two tokens, or two allocations, is mostly
// searches and moves of its vectors (the stack of open elements, the list of
// formatting elements, a tag's attributes), which one tag may repeat for
// every element open: its processor time is read at every few hundred
// tokens, every thousand allocations and every few thousand entries searched
// or moved, a clock read costing about what they do.
constexpr std::size_t kTokensPerReading = 256;
constexpr std::size_t kAllocationsPerReading = 1024;
constexpr std::size_t kEntriesPerReading = 4096;

// The arena of the parse running on this thread, set while the parser runs
// (see parse_in), so that a failed check and the token reader find it.
thread_local arena* running_parse = nullptr;

void* arena_allocate(void* userdata, size_t size) {
  auto* a = static_cast<arena*>(userdata);
  if (++a->allocations % kAllocationsPerReading == 0) a->meter();
  auto* b = size < std::numeric_limits<std::size_t>::max() - sizeof(block_header)
                ? static_cast<block_header*>(std::malloc(sizeof(block_header) + size))
                : nullptr;
  if (!b) a->end(arena::stop::memory);
  const std::size_t reserved = ::malloc_usable_size(b);
  if (reserved > a->ceiling - a->live) {
    std::free(b);
    a->end(arena::stop::ceiling);
  }
  b->prev = &a->head;
  b->next = a->head.next;
  a->head.next->prev = b;
  a->head.next = b;
  a->live += reserved;
  a->peak = std::max(a->peak, a->live);
  return b + 1;
}

void arena_deallocate(void* userdata, void* ptr) {
  if (!ptr) return;
  auto* a = static_cast<arena*>(userdata);
  block_header* b = static_cast<block_header*>(ptr) - 1;
  b->prev->next = b->next;
  b->next->prev = b->prev;
  a->live -= ::malloc_usable_size(b);
  std::free(b);
}

// The parse of `text`, or null when the arena ended it. Nothing here may
// need destroying when the parser jumps back to the setjmp.
[[gnu::noinline]] GumboOutput* parse_in(const GumboOptions& options, const std::string& text, arena& memory) {
  if (setjmp(memory.escape) != 0) {
    running_parse = nullptr;
    return nullptr;
  }
  memory.started = thread_cpu_time();
  memory.next_reading = kEntriesPerReading;
  running_parse = &memory;
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  running_parse = nullptr;
  memory.spent = thread_cpu_time() - memory.started;
  return output;
}

}  // namespace
}  // namespace vey::Html

// The C library's assertion handler, which <assert.h> leaves undeclared
// under NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) noexcept;

// The parser's calls of the C library's assertion handler come here (its
// archive is linked with them renamed). Inside a parse the failed check ends
// that parse; elsewhere it is the C library's, as before.
extern "C" [[noreturn]] void html_parser_check_failed(const char* expression, const char* file, unsigned line,
                                                      const char* function) {
  using vey::Html::running_parse;
  if (vey::Html::arena* a = running_parse) {
    running_parse = nullptr;
    a->check = expression;
    a->check_file = file;
    a->check_line = line;
    a->end(vey::Html::arena::stop::check);
  }
  __assert_fail(expression, file, line, function);
}

// The parser reads each token through here (the link wraps its calls of the
// tokenizer), so that its work is metered between tokens, however few
// allocations it makes: a run of text is read one character at a time.
extern "C" bool __real_gumbo_lex(void* parser, void* token);
extern "C" bool __wrap_gumbo_lex(void* parser, void* token) {
  using vey::Html::running_parse;
  if (vey::Html::arena* a = running_parse; a && ++a->tokens % vey::Html::kTokensPerReading == 0) a->meter();
  return __real_gumbo_lex(parser, token);
}

namespace vey::Html {
namespace {

// Counts `n` entries of a vector that the parser is about to search or
// move, and meters the parse every kEntriesPerReading of them.
void count_entries(std::size_t n) {
  arena* a = running_parse;
  if (!a) return;
  a->entries += n;
  if (a->entries >= a->next_reading) {
    a->next_reading = a->entries + kEntriesPerReading;
    a->meter();
  }
}

}  // namespace
}  // namespace vey::Html

// The parser's calls of its vector and attribute functions, which live in
// other objects of its archive, pass through here (the link wraps them), so
// that one tag's work is metered while it runs: closing an element of a deep
// stack can search and move the whole stack for every element it closes.
// Each counts what it will search or move from the vector's length; a call
// the vector's own object makes (remove reaching remove_at) is not wrapped.
extern "C" {
int __real_gumbo_vector_index_of(GumboVector* vector, const void* element);
void* __real_gumbo_vector_remove_at(void* parser, unsigned int index, GumboVector* vector);
void __real_gumbo_vector_remove(void* parser, void* element, GumboVector* vector);
void __real_gumbo_vector_insert_at(void* parser, void* element, unsigned int index, GumboVector* vector);
void __real_gumbo_vector_add(void* parser, void* element, GumboVector* vector);
void* __real_gumbo_vector_pop(void* parser, GumboVector* vector);
GumboAttribute* __real_gumbo_get_attribute(const GumboVector* attributes, const char* name);

int __wrap_gumbo_vector_index_of(GumboVector* vector, const void* element) {
  vey::Html::count_entries(vector->length);
  return __real_gumbo_vector_index_of(vector, element);
}
void* __wrap_gumbo_vector_remove_at(void* parser, unsigned int index, GumboVector* vector) {
  vey::Html::count_entries(vector->length - std::min(index, vector->length));
  return __real_gumbo_vector_remove_at(parser, index, vector);
}
void __wrap_gumbo_vector_remove(void* parser, void* element, GumboVector* vector) {
  vey::Html::count_entries(vector->length);  // searched up to the element, moved after it
  __real_gumbo_vector_remove(parser, element, vector);
}
void __wrap_gumbo_vector_insert_at(void* parser, void* element, unsigned int index, GumboVector* vector) {
  vey::Html::count_entries(vector->length - std::min(index, vector->length) + 1);
  __real_gumbo_vector_insert_at(parser, element, index, vector);
}
void __wrap_gumbo_vector_add(void* parser, void* element, GumboVector* vector) {
  vey::Html::count_entries(1);
  __real_gumbo_vector_add(parser, element, vector);
}
void* __wrap_gumbo_vector_pop(void* parser, GumboVector* vector) {
  vey::Html::count_entries(1);
  return __real_gumbo_vector_pop(parser, vector);
}
GumboAttribute* __wrap_gumbo_get_attribute(const GumboVector* attributes, const char* name) {
  vey::Html::count_entries(attributes->length);
  return __real_gumbo_get_attribute(attributes, name);
}
}

namespace vey::Html {
namespace {

const GumboVector* child_vector(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// The name written in a tag's text ("<name ...>", "</name>"): read here
// rather than by the parser, whose reader fails a check (and, outside a
// parse, ends the process) on a text it did not expect.
std::string_view name_in_tag(std::string_view tag) {
  if (!tag.starts_with('<')) return {};
  tag.remove_prefix(1);
  if (tag.starts_with('/')) tag.remove_prefix(1);
  return tag.substr(0, tag.find_first_of("\t\n\f\r />"));
}

std::string tag_name(const GumboNode* node) {
  const GumboElement& e = node->v.element;
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    name = name_in_tag(std::string_view(e.original_tag.data ? e.original_tag.data : "", e.original_tag.length));
  }
  return Text::lower_ascii(name);
}

bool has_class_word(std::string_view classes, std::string_view word) {
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && Text::trim_blanks(classes.substr(i, 1)).empty()) ++i;
    std::size_t j = i;
    while (j < classes.size() && !Text::trim_blanks(classes.substr(j, 1)).empty()) ++j;
    if (j > i && classes.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// Visits the nodes at and below `root` in document order, without recursion.
template <class F>
void walk(const GumboNode* root, F&& visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    visit(node);
    if (const GumboVector* children = child_vector(node))
      for (unsigned i = children->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
}

// The depth of the deepest element below `root` (its children at depth 1),
// and how many elements there are.
struct tree_shape {
  std::size_t depth = 0;
  std::size_t elements = 0;
};
tree_shape shape_of(const GumboNode* root) {
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 0}};
  tree_shape shape;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (is_element(node)) {
      shape.depth = std::max(shape.depth, depth);
      ++shape.elements;
    }
    if (const GumboVector* children = child_vector(node))
      for (unsigned i = 0; i < children->length; ++i)
        stack.emplace_back(static_cast<const GumboNode*>(children->data[i]), depth + 1);
  }
  return shape;
}

}  // namespace

// ---------------------------------------------------------------------------
// Selector

std::expected<Selector, std::string> Selector::parse(std::string_view text) {
  Selector s;
  auto dot = text.find('.');
  std::string_view tag = text.substr(0, dot);
  std::string_view cls = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto word = [](std::string_view w) {
    for (char c : w)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return false;
    return true;
  };
  bool ok = word(tag) && word(cls) && (dot == std::string_view::npos ? !tag.empty() : !cls.empty());
  if (!ok) return std::unexpected("unsupported selector: " + std::string(text));
  s.tag_ = Text::lower_ascii(tag);
  s.class_ = cls;
  return s;
}

// ---------------------------------------------------------------------------
// Node

Node::Kind Node::kind() const {
  const GumboNode* n = as_gumbo(node_);
  if (n->type == GUMBO_NODE_DOCUMENT) return Kind::Document;
  if (is_element(n)) return Kind::Element;
  if (n->type == GUMBO_NODE_COMMENT) return Kind::Comment;
  return Kind::Text;
}

std::string Node::tag() const {
  const GumboNode* n = as_gumbo(node_);
  return is_element(n) ? tag_name(n) : std::string();
}

std::string_view Node::text() const {
  const GumboNode* n = as_gumbo(node_);
  if (is_text(n) || n->type == GUMBO_NODE_COMMENT) return n->v.text.text;
  return {};
}

std::optional<std::string_view> Node::attribute(std::string_view name) const {
  const GumboNode* n = as_gumbo(node_);
  if (!is_element(n)) return std::nullopt;
  const GumboVector& attributes = n->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
    if (name == a->name) return std::string_view(a->value);
  }
  return std::nullopt;
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  if (const GumboVector* children = child_vector(as_gumbo(node_)))
    for (unsigned i = 0; i < children->length; ++i) out.push_back(Node(children->data[i]));
  return out;
}

bool Node::matches(const Selector& selector) const {
  const GumboNode* n = as_gumbo(node_);
  if (!is_element(n)) return false;
  if (!selector.tag().empty() && tag_name(n) != selector.tag()) return false;
  if (selector.class_name().empty()) return true;
  auto classes = attribute("class");
  return classes && has_class_word(*classes, selector.class_name());
}

std::vector<std::string_view> Node::texts() const {
  std::vector<std::string_view> out;
  walk(as_gumbo(node_), [&](const GumboNode* n) {
    if (is_text(n)) out.emplace_back(n->v.text.text);
  });
  return out;
}

// ---------------------------------------------------------------------------
// Document

struct Document::impl {
  std::string utf8;  // the parser's tree points into it
  arena memory;
  GumboOutput* output = nullptr;  // released with `memory`
  parse_cost cost;
};

Document::Document(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The sanitized builds run the parser several times slower (the thread
// sanitizer intercepts every string comparison it makes): they give it as
// many times the budget.
#if defined(__SANITIZE_THREAD__)
constexpr std::int64_t kSlowerBuild = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kSlowerBuild = 2;
#else
constexpr std::int64_t kSlowerBuild = 1;
#endif

std::chrono::nanoseconds work_budget(std::size_t bytes) {
  return (kWorkBase + kWorkPerByte * static_cast<std::int64_t>(bytes)) * kSlowerBuild;
}

std::expected<Document, std::string> Document::parse(std::string_view bytes, Encoding encoding) {
  return parse_within(std::string(bytes), encoding, limits_for(bytes.size()), std::nullopt);
}

std::expected<Document, std::string> Document::parse_owned(std::string bytes, Encoding encoding) {
  const markup_limits limits = limits_for(bytes.size());
  return parse_within(std::move(bytes), encoding, limits, std::nullopt);
}

std::expected<Document, std::string> Document::parse_rendered(std::string html, std::size_t source_bytes) {
  return parse_within(std::move(html), Encoding::Utf8, limits_for_rendered(source_bytes), std::nullopt);
}

std::expected<Document, std::string> Document::parse_with_ceiling_for_tests(std::string_view bytes,
                                                                            std::size_t ceiling) {
  return parse_within(std::string(bytes), Encoding::Declared, limits_for(bytes.size()), ceiling);
}

std::expected<Document, std::string> Document::parse_with_budget_for_tests(std::string_view bytes,
                                                                           std::chrono::nanoseconds budget) {
  return parse_within(std::string(bytes), Encoding::Declared, limits_for(bytes.size()), std::nullopt, budget);
}

std::expected<Document, std::string> Document::parse_within(std::string bytes, Encoding encoding,
                                                            markup_limits limits,
                                                            std::optional<std::size_t> ceiling,
                                                            std::optional<std::chrono::nanoseconds> budget) {
  auto p = std::make_unique<impl>();
  p->utf8 = encoding == Encoding::Declared ? to_utf8(std::move(bytes)) : std::move(bytes);
  std::vector<rewrite> rewrites;
  markup_estimate estimate = estimate_markup(p->utf8, limits, &rewrites);
  if (auto refusal = passed_limit(estimate, limits)) return std::unexpected(*refusal);
  // The parser fails a check of its own on a CDATA section followed by text
  // in a table's HTML inside svg or math, and on a select or cell of svg or
  // math in a table, which would end the page: each "<![CDATA[" it could
  // read as the start of a section is read as a comment up to the next ">"
  // instead, as outside svg and math (the section's text is lost), and each
  // foreign element so named gets a name of its own (see estimate_markup),
  // so that the rest of such a page keeps its text. A failed check the scan
  // does not foresee still ends only the parse (html_parser_check_failed).
  for (const rewrite& r : rewrites) p->utf8[r.at] = r.with;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // each recorded error copies the stack of open elements
  options.allocator = &arena_allocate;
  options.deallocator = &arena_deallocate;
  options.userdata = &p->memory;
  // The estimate spares the parser a page it can tell is past a bound; where
  // it falls short of what the parser builds, the tree still stops at the
  // same bound, and the parser's work at its budget.
  p->memory.ceiling = ceiling.value_or(limits.tree);
  p->memory.budget = budget.value_or(work_budget(p->utf8.size()));
  p->output = parse_in(options, p->utf8, p->memory);
  if (p->memory.stopped != arena::stop::none) {
    // What the parser held goes first: the refusal's text needs memory too.
    const arena::stop stopped = p->memory.stopped;
    const std::size_t bytes = p->utf8.size();
    const auto budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(p->memory.budget);
    const std::string check =
        fmt::format("{} ({}:{})", p->memory.check, p->memory.check_file, p->memory.check_line);
    limits.tree = p->memory.ceiling;
    p.reset();
    switch (stopped) {
      case arena::stop::memory:
        return std::unexpected(std::string("HTML parser ran out of memory"));
      case arena::stop::work:
        return std::unexpected(fmt::format(
            "HTML markup took the parser more than {} ms of processor time, the budget of {} bytes",
            budget_ms.count(), bytes));
      case arena::stop::check:
        Log::warn("Html: the parser failed its check: " + check);
        return std::unexpected("HTML parser failed its check: " + check);
      default:
        return std::unexpected(*passed_limit({.tree = limits.tree + 1}, limits));
    }
  }
  tree_shape shape = shape_of(p->output->document);
  // The html element counts as the first level.
  if (auto refusal = passed_limit({.depth = shape.depth}, limits)) return std::unexpected(*refusal);
  p->cost = {.elements_charged = estimate.elements,
             .bytes_charged = estimate.tree,
             .depth_charged = estimate.depth,
             .elements_built = shape.elements,
             .depth_built = shape.depth,
             .allocations = p->memory.allocations,
             .peak_bytes = p->memory.peak,
             .tokens = p->memory.tokens,
             .entries = p->memory.entries,
             .processor_time = p->memory.spent};
  return Document(std::move(p));
}

Node Document::root() const { return Node(impl_->output->document); }

parse_cost Document::cost() const { return impl_->cost; }

std::vector<Node> Document::select(const Selector& selector) const {
  std::vector<Node> out;
  walk(impl_->output->document, [&](const GumboNode* n) {
    if (Node(n).matches(selector)) out.push_back(Node(n));
  });
  return out;
}

void Document::remove(const Selector& selector) {
  // The matches are detached first; then each parent that lost children is
  // compacted once, so removing many siblings stays linear. Matches nested in
  // a removed match go with it.
  std::unordered_set<const GumboNode*> removed;
  std::vector<GumboNode*> parents;
  for (const Node& match : select(selector)) {
    auto* node = const_cast<GumboNode*>(as_gumbo(match.node_));
    GumboNode* parent = node->parent;
    if (!parent) continue;
    const GumboVector* siblings = child_vector(parent);
    auto at = static_cast<unsigned>(node->index_within_parent);
    if (!siblings || at >= siblings->length || siblings->data[at] != node) continue;
    node->parent = nullptr;
    removed.insert(node);
    parents.push_back(parent);
  }
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  for (GumboNode* parent : parents) {
    auto* siblings = const_cast<GumboVector*>(child_vector(parent));
    unsigned kept = 0;
    for (unsigned i = 0; i < siblings->length; ++i) {
      auto* child = static_cast<GumboNode*>(siblings->data[i]);
      if (removed.contains(child)) continue;
      child->index_within_parent = kept;
      siblings->data[kept++] = child;
    }
    siblings->length = kept;
  }
}

// ---------------------------------------------------------------------------
// Texts

std::string joined_texts(const Node& node, std::string_view separator) {
  std::string out;
  bool first = true;
  for (std::string_view text : node.texts()) {
    text = Text::trim_blanks(text);
    if (text.empty()) continue;
    if (!first) out += separator;
    out += text;
    first = false;
  }
  return out;
}

}  // namespace vey::Html
