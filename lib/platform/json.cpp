// The JSON value: construction, copy, comparison, destruction, access.
//
// Nested containers are never handled by recursion on the machine stack:
// comparison and destruction keep their pending containers on explicit stacks,
// so a value nested kMaxDepth deep is safe on a small thread stack.
#include "platform/json.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "platform/json_rep.hpp"
#include "platform/utf8.hpp"

namespace vey {

static_assert(sizeof(Json) == 16, "a value is a kind and one word");

Json::Json() noexcept {}
Json::Json(std::nullptr_t) noexcept {}
Json::Json(double d) noexcept : kind_(Kind::Float) { f_ = d; }
Json::Json(std::string s) : kind_(Kind::String) { s_ = new String_rep(std::move(s)); }
Json::Json(std::string_view s) : kind_(Kind::String) { s_ = new String_rep(s); }
Json::Json(const char* s) : Json(std::string_view(s)) {}
Json::Json(Array a) : kind_(Kind::Array) { a_ = new Array_rep(std::move(a)); }
Json::Json(Object o) : kind_(Kind::Object) { o_ = new Object_rep(std::move(o)); }

Json Json::from_bool(bool b) noexcept {
  Json j;
  j.kind_ = Kind::Bool;
  j.b_ = b;
  return j;
}

Json Json::from_integer(long long s, bool is_signed, unsigned long long u) {
  if (is_signed ? (s >= kIntMin && s <= kIntMax) : u <= static_cast<unsigned long long>(kIntMax)) {
    Json j;
    j.kind_ = Kind::Int;
    j.i_ = is_signed ? s : static_cast<std::int64_t>(u);
    return j;
  }
  char buf[24];
  auto r = is_signed ? std::to_chars(buf, buf + sizeof buf, s) : std::to_chars(buf, buf + sizeof buf, u);
  return bigint(std::string(buf, r.ptr));
}

Json Json::bigint(std::string digits) {
  Json j(std::move(digits));
  j.kind_ = Kind::Bigint;
  return j;
}

Json Json::array(std::initializer_list<Json> elements) { return Json(Array(elements)); }
Json Json::object(std::initializer_list<Member> members) { return Json(Object(members)); }

void Json::steal(Json& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: b_ = other.b_; break;
    case Kind::Int: i_ = other.i_; break;
    case Kind::Float: f_ = other.f_; break;
    case Kind::String:
    case Kind::Bigint: s_ = other.s_; break;
    case Kind::Array: a_ = other.a_; break;
    case Kind::Object: o_ = other.o_; break;
  }
  other.kind_ = Kind::Null;
}

Json::Json(Json&& other) noexcept { steal(other); }

Json::Json(const Json& other) : kind_(other.kind_) {
  switch (kind_) {
    case Kind::Null: break;
    case Kind::Bool: b_ = other.b_; break;
    case Kind::Int: i_ = other.i_; break;
    case Kind::Float: f_ = other.f_; break;
    case Kind::String:
    case Kind::Bigint:
      s_ = other.s_;
      s_->retain();
      break;
    case Kind::Array:
      a_ = other.a_;
      a_->retain();
      break;
    case Kind::Object:
      o_ = other.o_;
      o_->retain();
      break;
  }
}

Json& Json::operator=(const Json& other) {
  if (this != &other) *this = Json(other);
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value: take it out before destroying.
    Json taken(std::move(other));
    destroy();
    steal(taken);
  }
  return *this;
}

Json::~Json() { destroy(); }

bool Json::is_nonempty_container() const noexcept {
  return (kind_ == Kind::Array && !a_->value.empty()) || (kind_ == Kind::Object && !o_->value.empty());
}

// Drops this value's reference to its part. A container whose last reference
// it was is freed after its children have dropped theirs: the containers
// among them wait on a work stack, so that no destructor recurses into a deep
// value; the rest go with the container's vector.
void Json::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
    case Kind::Bigint:
      if (s_->release()) delete s_;
      break;
    case Kind::Array:
    case Kind::Object: {
      std::vector<Json> pending;
      // Moves a container child onto the work stack, or leaves it to the
      // vector destructor when the stack has no memory (that destructor then
      // recurses, rather than terminate).
      auto detach = [&pending](Json& child) noexcept {
        if (child.kind_ != Kind::Array && child.kind_ != Kind::Object) return;
        try {
          pending.push_back(std::move(child));
        } catch (const std::bad_alloc&) {
        }
      };
      Json j;
      j.steal(*this);
      for (;;) {
        if (j.kind_ == Kind::Array) {
          if (j.a_->release()) {
            for (Json& e : j.a_->value) detach(e);
            delete j.a_;
          }
        } else if (j.o_->release()) {
          for (Member& m : j.o_->value) detach(m.second);
          delete j.o_;
        }
        j.kind_ = Kind::Null;
        if (pending.empty()) break;
        j.steal(pending.back());
        pending.pop_back();
      }
      break;
    }
    default: break;
  }
  kind_ = Kind::Null;
}

void Json::unshare() {
  Json old;
  switch (kind_) {
    case Kind::String:
    case Kind::Bigint:
      if (!s_->shared()) return;
      old.s_ = s_;
      s_ = new String_rep(old.s_->value);
      break;
    case Kind::Array:
      if (!a_->shared()) return;
      old.a_ = a_;
      a_ = new Array_rep(old.a_->value);
      break;
    case Kind::Object:
      if (!o_->shared()) return;
      old.o_ = o_;
      o_ = new Object_rep(old.o_->value);
      break;
    default: return;
  }
  old.kind_ = kind_;  // releases this value's former reference
}

bool operator==(const Json& a, const Json& b) {
  using Kind = Json::Kind;
  // Scalars compare at once; containers compare their sizes and keys here and
  // leave their elements to the caller's stack. Shared parts are compared all
  // the same: a float NaN inside differs from itself.
  auto shallow_equal = [](const Json& x, const Json& y) {
    if (x.kind_ != y.kind_) return false;
    switch (x.kind_) {
      case Kind::Null: return true;
      case Kind::Bool: return x.b_ == y.b_;
      case Kind::Int: return x.i_ == y.i_;
      case Kind::Float: return x.f_ == y.f_;
      case Kind::String:
      case Kind::Bigint: return x.s_ == y.s_ || x.s_->value == y.s_->value;
      case Kind::Array: return x.a_->value.size() == y.a_->value.size();
      case Kind::Object: {
        const Json::Object& xo = x.o_->value;
        const Json::Object& yo = y.o_->value;
        if (xo.size() != yo.size()) return false;
        for (std::size_t i = 0; i < xo.size(); ++i) {
          if (xo[i].first != yo[i].first) return false;
        }
        return true;
      }
    }
    return false;
  };
  if (!shallow_equal(a, b)) return false;
  if (!a.is_nonempty_container()) return true;
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    for (std::size_t i = 0, n = x->size(); i < n; ++i) {
      const Json& xe = x->kind_ == Kind::Array ? x->a_->value[i] : x->o_->value[i].second;
      const Json& ye = y->kind_ == Kind::Array ? y->a_->value[i] : y->o_->value[i].second;
      if (!shallow_equal(xe, ye)) return false;
      if (xe.is_nonempty_container()) pending.emplace_back(&xe, &ye);
    }
  }
  return true;
}

bool Json::as_bool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}

std::int64_t Json::as_int() const {
  assert(kind_ == Kind::Int);
  return i_;
}

double Json::as_float() const {
  assert(kind_ == Kind::Float);
  return f_;
}

const std::string& Json::bigint_digits() const {
  assert(kind_ == Kind::Bigint);
  return s_->value;
}

const std::string& Json::as_string() const {
  assert(kind_ == Kind::String);
  return s_->value;
}

std::string& Json::as_string() {
  assert(kind_ == Kind::String);
  unshare();
  return s_->value;
}

const Json::Array& Json::as_array() const {
  assert(kind_ == Kind::Array);
  return a_->value;
}

Json::Array& Json::as_array() {
  assert(kind_ == Kind::Array);
  unshare();
  return a_->value;
}

const Json::Object& Json::as_object() const {
  assert(kind_ == Kind::Object);
  return o_->value;
}

Json::Object& Json::as_object() {
  assert(kind_ == Kind::Object);
  unshare();
  return o_->value;
}

double Json::number_as_double() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Float: return f_;
    case Kind::Bigint: {
      // Digits only, so the one failure is a range error: the sign decides.
      const std::string& digits = s_->value;
      double d = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        d = digits.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
      }
      return d;
    }
    default: assert(!"number_as_double of a value that is not a number"); return 0;
  }
}

const Json* Json::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : o_->value) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) {
  if (kind_ != Kind::Object) return nullptr;
  unshare();
  return const_cast<Json*>(std::as_const(*this).find(key));
}

const Json* Json::find_last(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = o_->value.rbegin(); it != o_->value.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Json& Json::push_back(std::string key, Json value) {
  if (kind_ == Kind::Null) *this = Json(Object());
  assert(kind_ == Kind::Object);
  unshare();
  o_->value.emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::push_back(Json value) {
  if (kind_ == Kind::Null) *this = Json(Array());
  assert(kind_ == Kind::Array);
  unshare();
  a_->value.push_back(std::move(value));
  return *this;
}

std::size_t Json::size() const noexcept {
  if (kind_ == Kind::Array) return a_->value.size();
  if (kind_ == Kind::Object) return o_->value.size();
  return 0;
}

namespace {

// A walk over every value below a root, in document order, with an explicit
// stack of the open containers, so that any depth is safe.
class Walk {
 public:
  // Calls on_name(name) for each member name and on_value(value, depth) for
  // each value below `root` (depth counting the containers around it), until
  // one of them answers true; then true.
  template <class On_value, class On_name>
  bool run(const Json& root, On_value on_value, On_name on_name) {
    enter(root);
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.next == f.container->size()) {
        frames_.pop_back();
        continue;
      }
      const Json* child;
      if (f.container->is_array()) {
        child = &f.container->as_array()[f.next++];
      } else {
        const Json::Member& m = f.container->as_object()[f.next++];
        if (on_name(m.first)) return true;
        child = &m.second;
      }
      if (on_value(*child, static_cast<int>(frames_.size()))) return true;
      enter(*child);  // f may dangle from here
    }
    return false;
  }

  // The place of the value or name looked at last, as a JSON Pointer.
  std::string place() const {
    std::string path;
    for (const Frame& f : frames_) {
      path += '/';
      if (f.container->is_array()) {
        path += std::to_string(f.next - 1);
        continue;
      }
      for (char c : f.container->as_object()[f.next - 1].first) {
        if (c == '~') path += "~0";
        else if (c == '/') path += "~1";
        else path += c;
      }
    }
    return path;
  }

 private:
  struct Frame {
    const Json* container;
    std::size_t next;  // one past the child being looked at
  };

  void enter(const Json& v) {
    if (v.size() > 0) frames_.push_back({&v, 0});
  }

  std::vector<Frame> frames_;
};

// The place of the first value for which bad_value holds, or of the first
// member whose name bad_name refuses, as a JSON Pointer.
template <class Bad_value, class Bad_name>
std::optional<std::string> first_place(const Json& root, Bad_value bad_value, Bad_name bad_name) {
  if (bad_value(root)) return std::string();
  Walk walk;
  if (walk.run(root, [&](const Json& v, int) { return bad_value(v); }, bad_name)) return walk.place();
  return std::nullopt;
}

bool is_non_finite(const Json& v) { return v.is_float() && !std::isfinite(v.as_float()); }

// The levels a container adds: 1 for an array or object, 0 for a scalar.
int own_level(const Json& v) { return v.is_array() || v.is_object() ? 1 : 0; }

}  // namespace

std::optional<std::string> Json::non_finite_at() const {
  return first_place(*this, is_non_finite, [](const std::string&) { return false; });
}

std::optional<std::string> Json::non_utf8_at() const {
  const auto bad_text = [](const std::string& s) { return !Utf8::is_valid(s); };
  return first_place(
      *this, [&](const Json& v) { return v.is_string() && bad_text(v.as_string()); }, bad_text);
}

Json::Shape Json::shape() const {
  Shape shape{own_level(*this), is_non_finite(*this) ? std::optional<std::string>("") : std::nullopt};
  Walk walk;
  walk.run(
      *this,
      [&](const Json& v, int depth) {
        shape.depth = std::max(shape.depth, depth + own_level(v));
        if (!shape.non_finite_at && is_non_finite(v)) shape.non_finite_at = walk.place();
        return false;
      },
      [](const std::string&) { return false; });
  return shape;
}

}  // namespace vey
