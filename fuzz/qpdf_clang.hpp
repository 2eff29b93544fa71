// Included before the PDF loader in fuzz builds. The PDF reader's JSON header
// holds a vector of its own class inside that class, and clang (C++20 and
// later) defines the vector's constexpr destructor before the class is
// complete. Declaring the two destructors here and defining them after the
// header keeps clang from doing so; the bodies are the library's own.
#pragma once

#include <vector>

class JSON;
template <>
constexpr std::_Vector_base<JSON, std::allocator<JSON>>::~_Vector_base() noexcept;
template <>
constexpr std::vector<JSON>::~vector() noexcept;

#include <qpdf/JSON.hh>

template <>
constexpr std::_Vector_base<JSON, std::allocator<JSON>>::~_Vector_base() noexcept {
  _M_deallocate(_M_impl._M_start, _M_impl._M_end_of_storage - _M_impl._M_start);
}
template <>
constexpr std::vector<JSON>::~vector() noexcept {
  std::_Destroy(this->_M_impl._M_start, this->_M_impl._M_finish, _M_get_Tp_allocator());
}
