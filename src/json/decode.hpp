// The JSON decoder: reads the first value of a text, then fills C++ values
// with strict type checks. Object keys match a record's fields exactly, else
// without regard to ASCII letter case; unknown keys are ignored; a null makes
// a list, map or optional absent and leaves every other field as it was.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"

namespace velmora::json {

/// A text that is not JSON, or a value of the wrong shape. `what()` is the
/// reader's error text.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Parses the first complete JSON value of a text. Whatever follows it is
/// neither read nor examined.
boost::json::value parseFirst(std::string_view text);

/// Fills `out` from a parsed value.
template <class T>
void decodeValue(const boost::json::value& v, T& out);

/// Parses the first value of `text` and fills `out` from it.
template <class T>
void decode(std::string_view text, T& out) {
  decodeValue(parseFirst(text), out);
}

/// The JSON type name used in error texts ("string", "number", ...).
std::string_view kindName(const boost::json::value& v);

[[noreturn]] void typeError(const boost::json::value& v, std::string_view want);

/// Types with a reader of their own provide
/// `jsonRead(const boost::json::value&, T&)`.
template <class T>
concept CustomReadable = requires(const boost::json::value& v, T& out) {
  jsonRead(v, out);
};

/// Keeps a value as JSON text in the writer's form (so a map's keys in byte
/// order); a null is kept as the text "null". For values that the program
/// brings into a form of its own before it stores or answers them.
void jsonRead(const boost::json::value& v, Raw& out);

// ---- implementation of the templates ----

namespace detail {

// Calls f(name, member&) for every field of a record, embedded ones included,
// until f returns true.
template <class T, class F>
bool eachField(T& rec, F& f) {
  return std::apply(
      [&](const auto&... d) {
        auto one = [&](const auto& desc) -> bool {
          using D = std::decay_t<decltype(desc)>;
          if constexpr (IsEmbedded<D>::value) {
            return eachField(rec.*(desc.member), f);
          } else {
            return f(desc.name, rec.*(desc.member));
          }
        };
        return (one(d) || ...);
      },
      fieldsOf<T>());
}

template <class I>
void readInteger(const boost::json::value& v, I& out) {
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(i);
        return;
      }
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(i);
        return;
      }
    }
  } else if (v.is_uint64()) {
    const std::uint64_t u = v.get_uint64();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return;
    }
  } else if (v.is_double() && v.get_double() == 0 && std::signbit(v.get_double())) {
    // "-0" reads as the double negative zero; as an integer it is 0.
    out = 0;
    return;
  }
  typeError(v, "integer");
}

}  // namespace detail

template <class T>
void decodeValue(const boost::json::value& v, T& out) {
  if constexpr (CustomReadable<T>) {
    jsonRead(v, out);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      if (!out) out.emplace();
      decodeValue(v, *out);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) typeError(v, "array");
    const auto& a = v.get_array();
    out.clear();
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) decodeValue(a[i], out[i]);
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) typeError(v, "object");
    for (const auto& kv : v.get_object()) {
      decodeValue(kv.value(), out[std::string(kv.key())]);
    }
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) typeError(v, "object");
    out = v.get_object();
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) typeError(v, "array");
    out = v.get_array();
  } else {
    if (v.is_null()) return;  // null leaves other values as they were
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) typeError(v, "boolean");
      out = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      detail::readInteger(v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) typeError(v, "number");
      out = static_cast<T>(v.to_number<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) typeError(v, "string");
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (Record<T>) {
      if (!v.is_object()) typeError(v, "object");
      for (const auto& kv : v.get_object()) {
        const std::string_view k = kv.key();
        auto exact = [&](std::string_view name, auto& member) {
          if (name != k) return false;
          decodeValue(kv.value(), member);
          return true;
        };
        if (detail::eachField(out, exact)) continue;
        auto folded = [&](std::string_view name, auto& member) {
          if (!util::equalFoldASCII(name, k)) return false;
          decodeValue(kv.value(), member);
          return true;
        };
        detail::eachField(out, folded);
      }
    } else {
      static_assert(sizeof(T) == 0, "type cannot be read from JSON");
    }
  }
}

}  // namespace velmora::json
