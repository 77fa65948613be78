// How a C++ record is described for JSON: one field table per type, found by
// argument-dependent lookup, which the writer and the decoder both read. A
// record type `T` opts in by declaring, next to it:
//
//   constexpr auto jsonFields(const T*) {
//     return std::tuple{json::field("id", &T::id), json::field("name", &T::name, json::omitEmpty),
//                       json::embed(&T::thanks)};
//   }
//
// Fields are written in table order; an embedded record's fields stand in the
// outer object as if they were its own.
#pragma once

#include <string_view>
#include <tuple>

namespace velmora::json {

enum class Omit : unsigned char { never, empty };
inline constexpr Omit omitEmpty = Omit::empty;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  Omit omit;
};

template <class C, class M>
struct Embedded {
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Omit omit = Omit::never) {
  return {name, member, omit};
}

template <class C, class M>
constexpr Embedded<C, M> embed(M C::*member) {
  return {member};
}

template <class T>
concept Record = requires(const T* p) {
  jsonFields(p);
};

template <class T>
constexpr auto fieldsOf() {
  return jsonFields(static_cast<const T*>(nullptr));
}

template <class T>
struct IsEmbedded : std::false_type {};
template <class C, class M>
struct IsEmbedded<Embedded<C, M>> : std::true_type {};

}  // namespace velmora::json
