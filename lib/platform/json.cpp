// The JSON value: construction, copy, comparison, destruction, access.
//
// Nested containers are never handled by recursion on the machine stack: copy,
// comparison and destruction keep their pending containers on explicit stacks,
// so a value nested kMaxDepth deep is safe on a small thread stack.
#include "platform/json.hpp"

#include <cassert>
#include <charconv>
#include <limits>
#include <new>
#include <system_error>

namespace vey {

Json::Json() noexcept {}
Json::Json(std::nullptr_t) noexcept {}
Json::Json(double d) noexcept : kind_(Kind::Float) { f_ = d; }
Json::Json(std::string s) noexcept : kind_(Kind::String) { new (&s_) std::string(std::move(s)); }
Json::Json(std::string_view s) : kind_(Kind::String) { new (&s_) std::string(s); }
Json::Json(const char* s) : Json(std::string_view(s)) {}
Json::Json(Array a) noexcept : kind_(Kind::Array) { new (&a_) Array(std::move(a)); }
Json::Json(Object o) noexcept : kind_(Kind::Object) { new (&o_) Object(std::move(o)); }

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
    case Kind::Bigint:
      new (&s_) std::string(std::move(other.s_));
      other.s_.~basic_string();
      break;
    case Kind::Array:
      new (&a_) Array(std::move(other.a_));
      other.a_.~Array();
      break;
    case Kind::Object:
      new (&o_) Object(std::move(other.o_));
      other.o_.~Object();
      break;
  }
  other.kind_ = Kind::Null;
}

Json::Json(Json&& other) noexcept { steal(other); }

Json::Json(const Json& other) {
  switch (other.kind_) {
    case Kind::Array:
    case Kind::Object: {
      Json copy;  // owns the partial copy should an allocation fail
      copy.copy_tree(other);
      steal(copy);
      break;
    }
    case Kind::String:
    case Kind::Bigint:
      new (&s_) std::string(other.s_);
      kind_ = other.kind_;
      break;
    default:
      kind_ = other.kind_;
      i_ = other.i_;  // the widest scalar: copies bool, int and float alike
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

// Destroys a container after moving every non-empty container below it onto
// a work stack, so that each vector destructor only meets shallow children.
void Json::destroy() noexcept {
  if (kind_ == Kind::String || kind_ == Kind::Bigint) {
    s_.~basic_string();
  } else if (kind_ == Kind::Array || kind_ == Kind::Object) {
    std::vector<Json> pending;
    auto detach = [&pending](Json& child) {
      if (!child.is_nonempty_container()) return;
      try {
        pending.push_back(std::move(child));
      } catch (const std::bad_alloc&) {
        // No memory for the work stack: leave the child to the vector
        // destructor, which then recurses, rather than terminate.
      }
    };
    auto release = [&detach](Json& j) {
      if (j.kind_ == Kind::Array) {
        for (Json& e : j.a_) detach(e);
        j.a_.~Array();
      } else {
        for (Member& m : j.o_) detach(m.second);
        j.o_.~Object();
      }
      j.kind_ = Kind::Null;
    };
    release(*this);
    while (!pending.empty()) {
      Json j(std::move(pending.back()));
      pending.pop_back();
      release(j);
    }
  }
  kind_ = Kind::Null;
}

// Deep copy of a container into this (null) value, breadth by breadth on an
// explicit stack. Each destination container is sized before it is filled, so
// pointers to its elements stay valid while they wait on the stack.
void Json::copy_tree(const Json& other) {
  struct Task {
    const Json* from;
    Json* to;
  };
  auto shell = [](const Json& from) {
    Json j;
    if (from.kind_ == Kind::Array) {
      j = Json(Array());
      j.a_.reserve(from.a_.size());
    } else if (from.kind_ == Kind::Object) {
      j = Json(Object());
      j.o_.reserve(from.o_.size());
    } else {
      j = from;
    }
    return j;
  };
  *this = shell(other);
  std::vector<Task> tasks{{&other, this}};
  while (!tasks.empty()) {
    Task t = tasks.back();
    tasks.pop_back();
    if (t.from->kind_ == Kind::Array) {
      for (const Json& e : t.from->a_) {
        Json& to = t.to->a_.emplace_back(shell(e));
        if (e.is_nonempty_container()) tasks.push_back({&e, &to});
      }
    } else {
      for (const Member& m : t.from->o_) {
        Json& to = t.to->o_.emplace_back(m.first, shell(m.second)).second;
        if (m.second.is_nonempty_container()) tasks.push_back({&m.second, &to});
      }
    }
  }
}

bool operator==(const Json& a, const Json& b) {
  using Kind = Json::Kind;
  // Scalars compare at once; containers compare their sizes and keys here and
  // leave their elements to the caller's stack.
  auto shallow_equal = [](const Json& x, const Json& y) {
    if (x.kind_ != y.kind_) return false;
    switch (x.kind_) {
      case Kind::Null: return true;
      case Kind::Bool: return x.b_ == y.b_;
      case Kind::Int: return x.i_ == y.i_;
      case Kind::Float: return x.f_ == y.f_;
      case Kind::String:
      case Kind::Bigint: return x.s_ == y.s_;
      case Kind::Array: return x.a_.size() == y.a_.size();
      case Kind::Object:
        if (x.o_.size() != y.o_.size()) return false;
        for (std::size_t i = 0; i < x.o_.size(); ++i) {
          if (x.o_[i].first != y.o_[i].first) return false;
        }
        return true;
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
      const Json& xe = x->kind_ == Kind::Array ? x->a_[i] : x->o_[i].second;
      const Json& ye = y->kind_ == Kind::Array ? y->a_[i] : y->o_[i].second;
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
  return s_;
}

const std::string& Json::as_string() const {
  assert(kind_ == Kind::String);
  return s_;
}

std::string& Json::as_string() {
  assert(kind_ == Kind::String);
  return s_;
}

const Json::Array& Json::as_array() const {
  assert(kind_ == Kind::Array);
  return a_;
}

Json::Array& Json::as_array() {
  assert(kind_ == Kind::Array);
  return a_;
}

const Json::Object& Json::as_object() const {
  assert(kind_ == Kind::Object);
  return o_;
}

Json::Object& Json::as_object() {
  assert(kind_ == Kind::Object);
  return o_;
}

double Json::number_as_double() const {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Float: return f_;
    case Kind::Bigint: {
      // Digits only, so the one failure is a range error: the sign decides.
      double d = 0;
      auto r = std::from_chars(s_.data(), s_.data() + s_.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        d = s_.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
      }
      return d;
    }
    default: assert(!"number_as_double of a value that is not a number"); return 0;
  }
}

const Json* Json::find(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : o_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view key) noexcept {
  return const_cast<Json*>(std::as_const(*this).find(key));
}

const Json* Json::find_last(std::string_view key) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = o_.rbegin(); it != o_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Json& Json::push_back(std::string key, Json value) {
  if (kind_ == Kind::Null) *this = Json(Object());
  assert(kind_ == Kind::Object);
  o_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Json& Json::push_back(Json value) {
  if (kind_ == Kind::Null) *this = Json(Array());
  assert(kind_ == Kind::Array);
  a_.push_back(std::move(value));
  return *this;
}

std::size_t Json::size() const noexcept {
  if (kind_ == Kind::Array) return a_.size();
  if (kind_ == Kind::Object) return o_.size();
  return 0;
}

}  // namespace vey
