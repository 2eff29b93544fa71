// The one error type that crosses every boundary, and the result alias built
// on it. Kept apart from the rest of the data model so that every module can
// include it cheaply.
#pragma once

#include <expected>
#include <string>
#include <variant>

namespace vey::Types {

namespace error_category_ctor {
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
struct Rate_limited {
  bool operator==(const Rate_limited&) const = default;
};
struct Embedding_unsupported {
  bool operator==(const Embedding_unsupported&) const = default;
};
struct Invalid_input {
  std::string message;
  bool operator==(const Invalid_input&) const = default;
};
struct External_failure {
  std::string message;
  bool operator==(const External_failure&) const = default;
};
struct Permission_denied {
  std::string message;
  bool operator==(const Permission_denied&) const = default;
};
struct Internal {
  std::string message;
  bool operator==(const Internal&) const = default;
};
}  // namespace error_category_ctor

// A variant: construct it from one of its constructors
// (`error_category e = error_category::Internal{"boom"};`) and take it apart
// with std::visit, std::holds_alternative or std::get_if.
struct error_category
    : std::variant<error_category_ctor::Timeout, error_category_ctor::Rate_limited,
                   error_category_ctor::Embedding_unsupported,
                   error_category_ctor::Invalid_input, error_category_ctor::External_failure,
                   error_category_ctor::Permission_denied, error_category_ctor::Internal> {
  using base = std::variant<error_category_ctor::Timeout, error_category_ctor::Rate_limited,
                            error_category_ctor::Embedding_unsupported,
                            error_category_ctor::Invalid_input,
                            error_category_ctor::External_failure,
                            error_category_ctor::Permission_denied,
                            error_category_ctor::Internal>;
  using base::base;
  using Timeout = error_category_ctor::Timeout;
  using Rate_limited = error_category_ctor::Rate_limited;
  using Embedding_unsupported = error_category_ctor::Embedding_unsupported;
  using Invalid_input = error_category_ctor::Invalid_input;
  using External_failure = error_category_ctor::External_failure;
  using Permission_denied = error_category_ctor::Permission_denied;
  using Internal = error_category_ctor::Internal;
};

}  // namespace vey::Types

namespace vey {

// The result of every fallible operation.
template <class T>
using Result = std::expected<T, Types::error_category>;

// The usual text of an error: "Timeout", "Rate_limited",
// "Embedding_unsupported", "Invalid_input: <message>",
// "External_failure: <message>", "Permission_denied: <message>",
// "Internal: <message>".
std::string error_text(const Types::error_category& error);

}  // namespace vey
