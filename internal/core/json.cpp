/*
 * Implements the out-of-line parts of the JSON layer: the Writer's text output, the helpers the
 * decoding templates call, and the two parse entry points. Writer appends to out_ and tracks
 * nesting with depth_ and first_, so commas and two-space indents fall in the right places.
 * ParseFirst and Parse run the nlohmann parser inside guarded_parse, which turns its exceptions
 * into Error values.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace velmor::core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void escape_unit(std::string& out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 15];
  out += kHex[(c >> 8) & 15];
  out += kHex[(c >> 4) & 15];
  out += kHex[c & 15];
}

}  // namespace

void Writer::number(double v) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero and magnitudes in [1e-6, 1e21) use plain decimals, and others use an exponent. With no
  // precision given, to_chars writes the shortest text that reads back as the same double.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                 : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, end);
  // Exponents are written without a leading zero ("1e-07" becomes "1e-7").
  auto e = s.find('e');
  // Only a zero right after the exponent sign is removed: "1e-07" becomes "1e-7", while "1e+21" is
  // unchanged.
  if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  out_ += s;
}

void Writer::string(std::string_view s) {
  out_ += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '<':
        case '>':
        case '&': escape_unit(out_, c); break;
        default:
          if (c < 0x20) escape_unit(out_, c);
          else out_ += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto rune = DecodeFirstRune(s.substr(i));
    if (!rune) {
      escape_unit(out_, 0xFFFD);  // invalid UTF-8 becomes the replacement character
      ++i;
      continue;
    }
    if (rune->code == 0x2028 || rune->code == 0x2029) escape_unit(out_, rune->code);
    else out_.append(s.substr(i, rune->size));
    i += rune->size;
  }
  out_ += '"';
}

void Writer::bytes(ByteView b) {
  out_ += '"';
  out_ += base64_encode(b);
  out_ += '"';
}

void Writer::newline() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::separator() {
  if (!first_) out_ += ',';
  first_ = false;
  if (indent_) newline();
}

void Writer::open(char c) {
  out_ += c;
  ++depth_;
  first_ = true;
}

void Writer::close(char c) {
  --depth_;
  // A container with nothing in it closes on the same line, as {} or []. Setting first_ afterwards
  // makes the closed container count as an element of its parent, so the next sibling gets a
  // comma.
  if (indent_ && !first_) newline();
  first_ = false;
  out_ += c;
}

void Writer::key(std::string_view k) {
  separator();
  string(k);
  out_ += indent_ ? ": " : ":";
}

std::string_view json_kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    // Every numeric kind (signed, unsigned, floating) lands here.
    default: return "number";
  }
}

Error type_error(const Value& v, std::string_view path, std::string_view type) {
  std::string what(json_kind(v));
  // Numbers carry their text: -1 read into a uint at "A.B" gives "json: cannot unmarshal number -1
  // into field A.B of type uint".
  if (v.is_number()) what += " " + v.dump();
  std::string text = "json: cannot unmarshal " + what + " into ";
  text += path.empty() ? std::string("value") : "field " + std::string(path);
  text += " of type " + std::string(type);
  return Error::New(std::move(text));
}

bool keys_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold; all other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string join_path(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return std::string(path) + "." + std::string(name);
}

Error read_bytes(const Value& v, Bytes& out, std::string_view path) {
  // null clears out, and a base64 failure is returned just as the decoder gave it.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return type_error(v, path, "[]byte");
  auto decoded = base64_decode(v.get_ref<const std::string&>());
  if (!decoded) return decoded.error();
  out = std::move(*decoded);
  return {};
}

namespace {

// Runs one parse of the library and turns whatever it throws into an error value: syntax
// errors, and numbers too large for a double ("1e999"), which it reports as out of range.
template <class Fn>
Error guarded_parse(Fn&& parse) {
  try {
    parse();
  } catch (const nlohmann::json::parse_error& e) {
    // The library's text names its own internals; keep only the part that says what is wrong.
    std::string what = e.what();
    // Text before "syntax error" is dropped, and a message without that phrase is kept whole.
    auto at = what.find("syntax error");
    return Error::New("json: " + (at == std::string::npos ? what : what.substr(at)));
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  return {};
}

bool only_space(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Error ParseFirst(std::string_view data, Value& out, std::size_t limit) {
  // Bytes past the limit are never seen, so a value cut off by it is a syntax error. out is
  // assigned only after a successful parse, so on error it keeps its old content.
  if (data.size() > limit) data = data.substr(0, limit);
  if (only_space(data)) return ErrEOF();
  // The bytes are read in place from a pointer range, neither copied nor read through a stream
  // buffer, for control answers of up to 16 MiB. Not strict: it stops after the first value.
  return guarded_parse([&] {
    Value result;
    nlohmann::detail::json_sax_dom_parser<Value> dom(result, true);
    // The last argument (strict = false) lets the parser stop after the first complete value.
    Value::sax_parse(data.data(), data.data() + data.size(), &dom,
                     nlohmann::json::input_format_t::json, false);
    out = std::move(result);
  });
}

Error Parse(std::string_view data, Value& out) {
  if (only_space(data)) return Error::New("json: unexpected end of JSON input");
  // Value::parse is strict, so anything other than white space after the value is an error; out
  // changes only on success.
  return guarded_parse([&] { out = Value::parse(data); });
}

}  // namespace velmor::core::json
