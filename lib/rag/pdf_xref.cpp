#include "rag/pdf_xref.hpp"

#include <qpdf/QPDF.hh>

#include <map>
#include <set>
#include <type_traits>
#include <utility>

namespace vey::Pdf_xref {

namespace {

// The reader keeps its table in private members. Naming a member in an
// explicit instantiation is not checked for access: each instantiation below
// defines a function that answers the pointer to one member.
template <auto Member, class Tag>
struct reach {
  friend constexpr auto member(Tag) { return Member; }
};
struct state_tag {
  friend constexpr auto member(state_tag);
};
struct table_tag {
  friend constexpr auto member(table_tag);
};
struct free_tag {
  friend constexpr auto member(free_tag);
};
template struct reach<&QPDF::m, state_tag>;
template struct reach<&QPDF::Members::xref_table, table_tag>;
template struct reach<&QPDF::Members::deleted_objects, free_tag>;

const auto& table(const QPDF& pdf) { return (*(pdf.*member(state_tag{}))).*member(table_tag{}); }
const auto& free_numbers(const QPDF& pdf) { return (*(pdf.*member(state_tag{}))).*member(free_tag{}); }

// The figures of the header rest on the reader's own types: its table, its
// free set, and the map of offsets it reads an object stream's header into.
using table_type = std::remove_cvref_t<decltype(table(std::declval<const QPDF&>()))>;
using free_type = std::remove_cvref_t<decltype(free_numbers(std::declval<const QPDF&>()))>;
static_assert(std::is_same_v<table_type, std::map<QPDFObjGen, QPDFXRefEntry>>);
static_assert(std::is_same_v<free_type, std::set<int>>);
template <class Container>
constexpr std::size_t node_bytes = chunk_bytes(sizeof(std::_Rb_tree_node<typename Container::value_type>));
static_assert(node_bytes<table_type> == entry_bytes);
static_assert(node_bytes<free_type> == free_entry_bytes);
static_assert(node_bytes<std::map<int, int>> == offset_entry_bytes);

}  // namespace

std::size_t held(const QPDF& pdf) {
  return table(pdf).size() * entry_bytes + free_numbers(pdf).size() * free_entry_bytes;
}

std::set<int> object_streams(const QPDF& pdf) {
  std::set<int> streams;
  for (const auto& [og, entry] : table(pdf))
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  return streams;
}

}  // namespace vey::Pdf_xref
