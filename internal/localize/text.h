// Display texts: a Russian text (a catalogue key, or a text built from keys) shown in the user's
// language.
#pragma once

#include <string>
#include <string_view>

#include "localize/catalogue.h"

namespace velmor::localize {

// The language codes.
inline constexpr std::string_view kRussian = "ru";
inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kArmenian = "hy";

// Texts that carry a translatable remainder after them; tried in this order, and the remainder is
// translated by the same rules, so prefixes nest.
inline constexpr std::string_view kErrorPrefix = "Ошибка: ";
inline constexpr std::string_view kSaveFailedPrefix = "Не удалось сохранить изменения: ";
// The service's reconnect status, whose number varies.
inline constexpr std::string_view kReconnectPrefix = "Переподключение через ";
inline constexpr std::string_view kReconnectKey = "Переподключение через %d сек…";

// The display text of `text` in `language` through the given catalogue:
//   - "ru": the text unchanged;
//   - a key: its Armenian text for "hy", its English text for any other code;
//   - a text beginning with one of the two prefixes: the prefix's translation followed by the
//     translation of the rest;
//   - the reconnect status with a decimal number after its prefix: the translation of the
//     reconnect key with that number in it (what follows the number is not compared);
//   - anything else unchanged.
std::string Translate(const Catalogue& catalogue, std::string_view language, std::string_view text);

// Translate through the shipped catalogue.
std::string Text(std::string_view language, std::string_view text);

// Replaces the first "%d" of pattern with n: how a catalogue text with one number is filled.
std::string FillNumber(std::string_view pattern, long long n);

}  // namespace velmor::localize
