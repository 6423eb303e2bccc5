#include "names/label.h"

#include <idn2.h>

#include <optional>
#include <vector>

#include "core/utf8.h"

namespace velmor::names {
namespace {

bool isLabelByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool isLabelText(std::string_view s) {
  for (char c : s)
    if (!isLabelByte(c)) return false;
  return true;
}

// The IDNA form of text (lower case, NFC), or nullopt when IDNA refuses it or would turn it into
// something that is not one label (a full stop of another script maps to ".").
std::optional<std::string> idnaForm(const std::string& text) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  if (result.empty() || !isLabelText(result)) return std::nullopt;
  return result;
}

// One piece of the name: an ASCII byte already mapped, or a character beyond ASCII as it came.
struct Piece {
  std::string text;
  bool ascii = true;
};

// Maps every character to its label form; separators of any kind become "-".
std::vector<Piece> mapCharacters(std::string_view name) {
  std::vector<Piece> pieces;
  while (!name.empty()) {
    const auto rune = core::DecodeFirstRune(name);
    if (!rune) {  // a byte that is no character
      pieces.push_back({"-", true});
      name.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = name.substr(0, rune->size);
    name.remove_prefix(rune->size);
    if (rune->code < 0x80) {
      char c = static_cast<char>(rune->code);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      pieces.push_back({std::string(1, isLabelByte(c) ? c : '-'), true});
    } else if (core::IsSpaceRune(rune->code) || !idnaForm(std::string(bytes))) {
      pieces.push_back({"-", true});
    } else {
      pieces.push_back({std::string(bytes), false});
    }
  }
  return pieces;
}

// Joins the pieces with runs of "-" made one and none at the ends.
std::string joinPieces(const std::vector<Piece>& pieces, bool asciiOnly) {
  std::string out;
  for (const auto& p : pieces) {
    const std::string& text = asciiOnly && !p.ascii ? std::string("-") : p.text;
    if (text == "-" && (out.empty() || out.back() == '-')) continue;
    out += text;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The label of the pieces, dropping characters from the end until it fits.
std::string fit(std::vector<Piece> pieces, bool asciiOnly) {
  while (!pieces.empty()) {
    const std::string joined = joinPieces(pieces, asciiOnly);
    if (joined.empty()) return {};
    if (isLabelText(joined)) {
      if (joined.size() <= kMaxLabelBytes) return joined;
    } else if (auto idna = idnaForm(joined); idna && idna->size() <= kMaxLabelBytes) {
      return *idna;
    } else if (!idna) {
      return {};  // refused as a whole: the caller falls back to ASCII only
    }
    pieces.pop_back();
  }
  return {};
}

}  // namespace

std::string MakeLabel(std::string_view name) {
  const std::vector<Piece> pieces = mapCharacters(name);
  // Characters each fine alone can still be refused together (mixed directions, say); the
  // label then keeps what ASCII it has rather than nothing.
  if (std::string label = fit(pieces, false); !label.empty()) return label;
  return fit(pieces, true);
}

}  // namespace velmor::names
