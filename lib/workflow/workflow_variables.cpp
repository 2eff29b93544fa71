// The variable lists of the engine: immutable trees of shared pairs.
#include <mutex>

#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

// A node is made once (before any other thread can see it) and never changed,
// except for the array of a Newest_first node, built under its mutex.
struct variable_list::node {
  enum class kind { Pairs, Join, Without, Newest_first, Leaves };

  explicit node(kind k) : what(k) {}
  node(const node&) = delete;
  node& operator=(const node&) = delete;
  ~node();

  // The array of a Newest_first node, built on first use; it never changes
  // afterwards, so the reference stays valid while the node lives.
  const std::shared_ptr<const Json>& array() const;

  const kind what;
  shared_pairs pairs;                 // Pairs
  std::shared_ptr<const node> first;  // Join: the front; Without: the list; Newest_first: the source
  std::shared_ptr<const node> second;  // Join: the back
  std::string name;                   // Without: the hidden name; Newest_first: the pair's name; Leaves: the head
  std::string of;                     // Newest_first: the name whose values it collects
  std::shared_ptr<const Json> value;  // Leaves: the value whose leaves it names
  mutable std::mutex m;
  mutable std::shared_ptr<const Json> made;  // guarded by m
};

// A chain as long as a Sequential would, destroyed link by link, recursion
// one level deep: a child this node owns alone gives up its own children
// before it goes.
variable_list::node::~node() {
  std::vector<std::shared_ptr<const node>> orphans;
  auto adopt = [&](std::shared_ptr<const node>& child) {
    if (child) orphans.push_back(std::move(child));
  };
  adopt(first);
  adopt(second);
  while (!orphans.empty()) {
    std::shared_ptr<const node> child = std::move(orphans.back());
    orphans.pop_back();
    if (child.use_count() == 1) {
      // Nodes are made non-const (make_node); only this owner can reach it.
      auto& owned = const_cast<node&>(*child);
      adopt(owned.first);
      adopt(owned.second);
    }
  }
}

const std::shared_ptr<const Json>& variable_list::node::array() const {
  std::lock_guard lock(m);
  if (!made) {
    std::vector<std::shared_ptr<const Json>> values;
    variable_list(first).for_each([&](const std::string& n, const value_ref& value) {
      if (n == of) values.push_back(value.share());
      return true;
    });
    Json::Array newest_first;
    newest_first.reserve(values.size());
    for (auto it = values.rbegin(); it != values.rend(); ++it) newest_first.push_back(**it);
    made = std::make_shared<const Json>(std::move(newest_first));
  }
  return made;
}

namespace {
std::shared_ptr<variable_list::node> make_node(variable_list::node::kind k) {
  return std::make_shared<variable_list::node>(k);
}
}  // namespace

const Json& variable_list::value_ref::get() const { return value_ ? *value_ : *made_->array(); }

std::shared_ptr<const Json> variable_list::value_ref::share() const {
  return value_ ? std::shared_ptr<const Json>(*owner_, value_) : made_->array();
}

variable_list::variable_list(Types::json_pairs pairs) {
  if (pairs.empty()) return;
  auto owner = std::make_shared<const Types::json_pairs>(std::move(pairs));
  auto n = make_node(node::kind::Pairs);
  n->pairs.reserve(owner->size());
  for (const auto& [name, value] : *owner) n->pairs.emplace_back(name, std::shared_ptr<const Json>(owner, &value));
  root_ = std::move(n);
}

variable_list variable_list::shared(shared_pairs pairs) {
  if (pairs.empty()) return {};
  auto n = make_node(node::kind::Pairs);
  n->pairs = std::move(pairs);
  return variable_list(std::shared_ptr<const node>(std::move(n)));
}

variable_list variable_list::newest_first(std::string name, std::string of, variable_list source) {
  auto n = make_node(node::kind::Newest_first);
  n->name = std::move(name);
  n->of = std::move(of);
  n->first = std::move(source.root_);
  return variable_list(std::shared_ptr<const node>(std::move(n)));
}

variable_list variable_list::leaves(std::string head, std::shared_ptr<const Json> value) {
  auto n = make_node(node::kind::Leaves);
  n->name = std::move(head);
  n->value = std::move(value);
  return variable_list(std::shared_ptr<const node>(std::move(n)));
}

variable_list variable_list::then(variable_list after) const {
  if (!root_) return after;
  if (!after.root_) return *this;
  auto n = make_node(node::kind::Join);
  n->first = root_;
  n->second = std::move(after.root_);
  return variable_list(std::shared_ptr<const node>(std::move(n)));
}

variable_list variable_list::without(std::string name) const {
  if (!root_) return {};
  auto n = make_node(node::kind::Without);
  n->name = std::move(name);
  n->first = root_;
  return variable_list(std::shared_ptr<const node>(std::move(n)));
}

void variable_list::for_each(const std::function<bool(const std::string&, const value_ref&)>& visit) const {
  // Nodes still to walk, last first; a null entry closes the innermost
  // Without.
  std::vector<const node*> pending;
  if (root_) pending.push_back(root_.get());
  std::vector<const std::string*> hidden;
  auto shown = [&](const std::string& name) {
    for (const std::string* h : hidden)
      if (*h == name) return false;
    return true;
  };
  while (!pending.empty()) {
    const node* n = pending.back();
    pending.pop_back();
    if (!n) {
      hidden.pop_back();
      continue;
    }
    switch (n->what) {
      case node::kind::Pairs:
        for (const auto& [name, value] : n->pairs)
          if (shown(name) && !visit(name, value_ref(value.get(), &value, nullptr))) return;
        break;
      case node::kind::Join:
        pending.push_back(n->second.get());
        pending.push_back(n->first.get());
        break;
      case node::kind::Without:
        hidden.push_back(&n->name);
        pending.push_back(nullptr);
        pending.push_back(n->first.get());
        break;
      case node::kind::Newest_first:
        if (shown(n->name) && !visit(n->name, value_ref(nullptr, nullptr, n))) return;
        break;
      case node::kind::Leaves: {
        std::string name = n->name;
        const bool went_on = for_each_leaf(name, name.size(), *n->value, [&](const std::string& leaf, const Json& v) {
          return !shown(leaf) || visit(leaf, value_ref(&v, &n->value, nullptr));
        });
        if (!went_on) return;
        break;
      }
    }
  }
}

std::shared_ptr<const Json> variable_list::find(std::string_view name) const {
  std::shared_ptr<const Json> found;
  for_each([&](const std::string& n, const value_ref& value) {
    if (n != name) return true;
    found = value.share();
    return false;
  });
  return found;
}

Types::json_pairs variable_list::pairs() const {
  Types::json_pairs out;
  for_each([&](const std::string& name, const value_ref& value) {
    out.emplace_back(name, value.get());
    return true;
  });
  return out;
}

}  // namespace vey::Workflow_engine
