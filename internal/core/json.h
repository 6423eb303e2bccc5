// The system's JSON conventions, written once. A record declares its fields in its own
// namespace:
//
//   constexpr auto json_fields(std::type_identity<Action>) {
//     return std::tuple{json::field("Seq", &Action::Seq), json::field("Op", &Action::Op), ...};
//   }
//
// Encoding writes the fields in declaration order, compact or indented by two spaces, escapes
// <, >, &, U+2028 and U+2029, writes byte strings as padded base64 and empty lists, byte strings
// and absent optionals as null, except fields marked kOmitEmpty, which are left out when empty.
// Decoding matches keys exactly first and then without regard to ASCII case, ignores unknown
// keys, leaves fields whose key is missing as they were, and refuses values of the wrong type.
//
// Supported member types: bool, integers, double, std::string, Bytes, std::vector<T>,
// std::optional<T>, records, and any type with json_write/json_read/json_empty found by ADL.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace velmor::core::json {

using Value = nlohmann::ordered_json;

inline constexpr unsigned kOmitEmpty = 1;
// The largest input the decoders read unless a caller names its own limit.
inline constexpr std::size_t kDefaultLimit = 1u << 20;

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <class T>
concept Record = requires {
  json_fields(std::type_identity<T>{});
};

class Writer;

template <class T>
concept Custom = requires(Writer& w, const T& c, const Value& v, T& m, std::string_view path) {
  json_write(w, c);
  { json_read(v, m, path) } -> std::same_as<Error>;
};

// Builds the text; indentation applies to objects and arrays.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t v) { out_ += std::to_string(v); }
  void unsigned_integer(std::uint64_t v) { out_ += std::to_string(v); }
  void number(double v);
  void string(std::string_view s);
  void bytes(ByteView b);

  void begin_object() { open('{'); }
  void key(std::string_view k);  // writes the separator, the key and ':'
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void element() { separator(); }  // before each array element
  void end_array() { close(']'); }

  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void separator();
  void newline();

  std::string out_;
  bool indent_;
  int depth_ = 0;
  bool first_ = true;  // nothing written yet in the innermost container
};

// ---------------------------------------------------------------------------------------------
// Emptiness, as the "left out when empty" rule sees it.

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else if constexpr (requires { json_empty(v); })
    return json_empty(v);
  else
    return false;
}

// ---------------------------------------------------------------------------------------------
// Encoding.

template <class T>
void write_value(Writer& w, const T& v);

template <class R>
void write_record(Writer& w, const R& r) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = r.*(f.member);
              if ((f.flags & kOmitEmpty) && is_empty(m)) return;
              w.key(f.name);
              write_value(w, m);
            }(),
            ...);
      },
      json_fields(std::type_identity<R>{}));
  w.end_object();
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (Custom<T>)
    json_write(w, v);
  else if constexpr (std::is_same_v<T, bool>)
    w.boolean(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    w.integer(v);
  else if constexpr (std::is_integral_v<T>)
    w.unsigned_integer(v);
  else if constexpr (std::is_floating_point_v<T>)
    w.number(v);
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    w.string(v);
  else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.empty())
      w.null();
    else
      w.bytes(v);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) return w.null();
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  } else if constexpr (is_optional<T>::value) {
    if (!v)
      w.null();
    else
      write_value(w, *v);
  } else if constexpr (Record<T>)
    write_record(w, v);
  else
    static_assert(sizeof(T) == 0, "no JSON form for this type");
}

template <class T>
std::string Encode(const T& v) {
  Writer w(false);
  write_value(w, v);
  return w.take();
}

// Indented by two spaces, as the one human-edited file (preferences.json) is kept.
template <class T>
std::string EncodeIndented(const T& v) {
  Writer w(true);
  write_value(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Decoding.

// "json: cannot unmarshal <what> into <path> of type <type>"
Error type_error(const Value& v, std::string_view path, std::string_view type);
std::string_view json_kind(const Value& v);
bool keys_equal_fold(std::string_view a, std::string_view b);
std::string join_path(std::string_view path, std::string_view name);

template <class T>
Error read_value(const Value& v, T& out, std::string_view path);

template <class R>
Error read_record(const Value& v, R& r, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, path, "object");
  constexpr auto fields = json_fields(std::type_identity<R>{});
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // Exact match wins over a case-insensitive one.
    bool exact = false;
    std::apply([&](const auto&... f) { exact = ((f.name == key) || ...); }, fields);
    Error err;
    bool done = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (done) return;
                if (exact ? f.name != key : !keys_equal_fold(f.name, key)) return;
                done = true;
                err = read_value(it.value(), r.*(f.member), join_path(path, f.name));
              }(),
              ...);
        },
        fields);
    if (err) return err;
  }
  return {};
}

template <class T>
Error read_integer(const Value& v, T& out, std::string_view path, std::string_view type) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return type_error(v, path, type);
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return type_error(v, path, type);
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return type_error(v, path, type);
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return type_error(v, path, type);
    }
    out = static_cast<T>(i);
    return {};
  }
  return type_error(v, path, type);
}

Error read_bytes(const Value& v, Bytes& out, std::string_view path);

template <class T>
Error read_value(const Value& v, T& out, std::string_view path) {
  if constexpr (Custom<T>)
    return json_read(v, out, path);
  else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return type_error(v, path, "bool");
    out = v.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(v, out, path, std::is_signed_v<T> ? "int" : "uint");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    if (!v.is_number()) return type_error(v, path, "float");
    out = v.get<double>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return type_error(v, path, "string");
    out = v.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return read_bytes(v, out, path);
  } else if constexpr (is_vector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return type_error(v, path, "array");
    T fresh;
    fresh.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (auto err = read_value(e, item, path)) return err;
      fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return read_value(v, *out, path);
  } else if constexpr (Record<T>) {
    return read_record(v, out, path);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Parses the first JSON value in data[0, limit); whatever follows it is not read. Empty input
// is ErrEOF(); a value that does not end within the limit is a syntax error.
Error ParseFirst(std::string_view data, Value& out, std::size_t limit = kDefaultLimit);
// Parses data as exactly one JSON value (white space around it allowed).
Error Parse(std::string_view data, Value& out);

// Decodes exactly one value: trailing data is an error.
template <class T>
Error Decode(std::string_view data, T& out) {
  Value v;
  if (auto e = Parse(data, v)) return e;
  return read_value(v, out, "");
}

// Decodes the first value within the first `limit` bytes, as a stream decoder reading through
// a byte limit does.
template <class T>
Error DecodeFirst(std::string_view data, T& out, std::size_t limit = kDefaultLimit) {
  Value v;
  if (auto e = ParseFirst(data, v, limit)) return e;
  return read_value(v, out, "");
}

}  // namespace velmor::core::json
