// The one JSON writer of the system, for answers and for stored JSON alike:
// HTML-safe escaping, invalid UTF-8 as U+FFFD, map keys in byte order, record
// fields in their declared order, numbers in their shortest exact form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "json/record.hpp"

namespace velmora::json {

/// Thrown for a value that has no JSON form (a number that is not finite).
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Appends a JSON string literal, quotes included. "<", ">" and "&" are
/// escaped too, so the text can stand in a page, unless `htmlSafe` is false.
void appendString(std::string& out, std::string_view s, bool htmlSafe = true);

/// Appends a number: integers as integers, other values in the shortest form
/// that reads back exactly, with an exponent only below 1e-6 or from 1e21.
/// Throws EncodeError for NaN and infinities.
void appendNumber(std::string& out, double d);

/// Whether every number inside the value is finite, so that the value has a
/// JSON form: the reader gives an infinity for a number too large for a
/// double, and such a value could never be written again.
bool allFinite(const boost::json::value& v);

/// JSON text kept as it was stored (a form's draft, a submission's answers),
/// written as the value it holds rather than as a string.
struct Raw {
  std::string text;
};

/// Writes the stored text unchanged. The store keeps only texts that this
/// writer wrote, so they are compact and escaped already; a text that is not
/// JSON at all throws EncodeError rather than break the answer around it.
class Writer;
void jsonWrite(Writer& w, const Raw& r);

/// Whether a value is "empty" for fields written with `omitEmpty`: an empty
/// text (stored JSON text included), false, 0, an empty list or map, or an
/// absent value.
template <class T>
bool isEmpty(const T& v);

/// Streaming writer over a text buffer. Keys and values are written in call
/// order; commas and colons are placed by the writer.
class Writer {
 public:
  /// Takes text that is kept elsewhere too in place of copying it; it must
  /// place the text after what the buffer holds, and let later writes
  /// continue in the (same) buffer.
  using SharedSink = std::function<void(std::shared_ptr<const std::string>)>;

  explicit Writer(std::string& out) : out_(out) {}
  Writer(std::string& out, SharedSink sink) : out_(out), sink_(std::move(sink)) {}

  void null() { before(), out_ += "null"; }
  void boolean(bool b) { before(), out_ += b ? "true" : "false"; }
  void integer(std::int64_t i);
  void uinteger(std::uint64_t i);
  void number(double d) { before(), appendNumber(out_, d); }
  void string(std::string_view s) { before(), appendString(out_, s); }
  /// Writes text that already is JSON, unchanged.
  void raw(std::string_view json) { before(), out_ += json; }
  /// Writes text that already is JSON and is kept elsewhere too, unchanged:
  /// handed to the sink when the writer has one, else copied.
  void shared(std::shared_ptr<const std::string> json) {
    before();
    if (sink_) return sink_(std::move(json));
    out_ += *json;
  }

  void beginObject() { before(), out_ += '{', first_.push_back(true); }
  void endObject() { out_ += '}', first_.pop_back(); }
  void beginArray() { before(), out_ += '[', first_.push_back(true); }
  void endArray() { out_ += ']', first_.pop_back(); }
  void key(std::string_view k);

  /// A dynamic value; its objects are maps, so their keys go in byte order.
  void value(const boost::json::value& v);
  void value(const boost::json::object& o);
  void value(const boost::json::array& a);

  /// Any supported C++ value.
  template <class T>
  void write(const T& v);

  std::string& buffer() { return out_; }

 private:
  void before() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }

  template <class T>
  void writeFields(const T& rec);

  std::string& out_;
  SharedSink sink_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

/// The compact JSON text of a value, without a final line feed.
template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  w.write(v);
  return out;
}

// ---- implementation of the templates ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

/// Types with a writer of their own provide `jsonWrite(Writer&, const T&)`.
template <class T>
concept CustomWritable = requires(Writer& w, const T& v) {
  jsonWrite(w, v);
};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void Writer::write(const T& v) {
  if constexpr (CustomWritable<T>) {
    jsonWrite(*this, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    uinteger(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(*v);
    } else {
      null();
    }
  } else if constexpr (IsVector<T>::value) {
    beginArray();
    for (const auto& e : v) write(e);
    endArray();
  } else if constexpr (IsStringMap<T>::value) {
    beginObject();
    for (const auto& [k, e] : v) {
      key(k);
      write(e);
    }
    endObject();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    value(v);
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array>) {
    value(v);
  } else if constexpr (Record<T>) {
    beginObject();
    writeFields(v);
    endObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
void Writer::writeFields(const T& rec) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (IsEmbedded<D>::value) {
            writeFields(rec.*(d.member));
          } else {
            const auto& m = rec.*(d.member);
            if (d.omit == Omit::empty && isEmpty(m)) return;
            key(d.name);
            write(m);
          }
        };
        (one(f), ...);
      },
      fieldsOf<T>());
}

}  // namespace velmora::json
