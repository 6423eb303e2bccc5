// Pointing the host at the responder on Windows: the rules in the Name Resolution Policy Table
// as the DNS client reads them back from the registry (value names, types, data), one per zone
// and replaced rather than repeated, another rule of the table untouched throughout, and nothing
// of ours left after Undo or the end of the resolver. The registry is the test prefix's own.
#include "core/win32.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "names/host_resolver.h"

namespace velmor::names {
namespace {

constexpr const wchar_t* kTable =
    L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
constexpr const wchar_t* kOtherRule = L"{00000000-0000-4000-8000-00000000C0DE}";

// One value as the registry holds it: its type, and its data as text (the strings of a
// REG_MULTI_SZ joined with "|", a REG_DWORD in decimal).
struct Value {
  DWORD type = REG_NONE;
  std::string text;
  bool operator==(const Value&) const = default;
};

std::optional<Value> readValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, bytes = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::vector<BYTE> data(bytes + sizeof(wchar_t) * 2);
  if (::RegQueryValueExW(key, name, nullptr, &type, data.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  if (type == REG_DWORD) return Value{type, std::to_string(*reinterpret_cast<DWORD*>(data.data()))};
  const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
  std::wstring text(chars, bytes / sizeof(wchar_t));
  if (type == REG_MULTI_SZ) {
    // A list ends with an empty string: two nulls in a row at its end, none before.
    EXPECT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), std::wstring(2, L'\0'));
    text.resize(text.size() - 2);
    for (auto& c : text)
      if (c == L'\0') c = L'|';
  } else if (!text.empty() && text.back() == L'\0') {
    text.pop_back();
  }
  return Value{type, core::Narrow(text)};
}

// Every rule of the table: its key's name → its values by name.
using Rule = std::map<std::string, Value>;
std::map<std::string, Rule> rules() {
  std::map<std::string, Rule> out;
  HKEY table = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTable, 0, KEY_READ, &table) != ERROR_SUCCESS) return out;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD length = 256;
    if (::RegEnumKeyExW(table, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(table, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    Rule& rule = out[core::Narrow(name)];
    for (const wchar_t* value : {L"Name", L"GenericDNSServers", L"ConfigOptions", L"Version"})
      if (auto v = readValue(key, value)) rule[core::Narrow(value)] = *v;
    ::RegCloseKey(key);
  }
  ::RegCloseKey(table);
  return out;
}

// The rules whose namespace is one of ours, by namespace.
std::map<std::string, Rule> ours() {
  std::map<std::string, Rule> out;
  for (auto& [key, rule] : rules()) {
    const std::string names = rule.count("Name") ? rule["Name"].text : "";
    if (names == ".velmor" || names == ".204.10.in-addr.arpa") {
      EXPECT_FALSE(out.count(names)) << "two rules for " << names;
      out[names] = rule;
    }
  }
  return out;
}

Rule expectedRule(const std::string& names, const std::string& server) {
  return {{"Name", {REG_MULTI_SZ, names}},
          {"GenericDNSServers", {REG_SZ, server}},
          {"ConfigOptions", {REG_DWORD, "8"}},
          {"Version", {REG_DWORD, "1"}}};
}

// A rule of someone else's, as an administrator's tools leave it.
class OtherRule {
 public:
  OtherRule() {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kTable) + L"\\" + kOtherRule;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t names[] = L".corp.example\0";
    const wchar_t server[] = L"192.0.2.53";
    const DWORD options = 8, version = 1;
    ::RegSetValueExW(key, L"Name", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(names),
                     sizeof names);
    ::RegSetValueExW(key, L"GenericDNSServers", 0, REG_SZ, reinterpret_cast<const BYTE*>(server),
                     sizeof server);
    ::RegSetValueExW(key, L"ConfigOptions", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&options),
                     sizeof options);
    ::RegSetValueExW(key, L"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version),
                     sizeof version);
    ::RegCloseKey(key);
  }
  ~OtherRule() {
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kTable) + L"\\" + kOtherRule).c_str());
  }
  static Rule expected() { return expectedRule(".corp.example", "192.0.2.53"); }
  static std::optional<Rule> now() {
    auto all = rules();
    auto found = all.find(core::Narrow(kOtherRule));
    if (found == all.end()) return std::nullopt;
    return found->second;
  }
};

TEST(HostResolver, PolicyTableRulePerZone) {
  OtherRule other;
  auto resolver = OpenHostResolver();
  EXPECT_EQ(resolver->Describe(), "the Name Resolution Policy Table");
  ASSERT_FALSE(resolver->Point("Velmor", {10, 204, 0, 2}));
  EXPECT_EQ(ours(),
            (std::map<std::string, Rule>{
                {".velmor", expectedRule(".velmor", "10.204.0.2")},
                {".204.10.in-addr.arpa", expectedRule(".204.10.in-addr.arpa", "10.204.0.2")},
            }));
  EXPECT_EQ(resolver->Describe(),
            "the Name Resolution Policy Table (.velmor and .204.10.in-addr.arpa to 10.204.0.2)");
  EXPECT_EQ(OtherRule::now(), OtherRule::expected());

  // A new address replaces the server in the same rules.
  ASSERT_FALSE(resolver->Point("Velmor", {10, 204, 3, 7}));
  const auto moved = ours();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved.at(".velmor"), expectedRule(".velmor", "10.204.3.7"));

  resolver->Undo();
  EXPECT_TRUE(ours().empty());
  EXPECT_EQ(OtherRule::now(), OtherRule::expected());
  EXPECT_EQ(resolver->Describe(), "the Name Resolution Policy Table");
  resolver->Undo();  // nothing left to take back
  EXPECT_EQ(OtherRule::now(), OtherRule::expected());
}

TEST(HostResolver, PolicyTableRulesEndWithTheResolver) {
  {
    auto resolver = OpenHostResolver();
    ASSERT_FALSE(resolver->Point("Velmor", {10, 204, 0, 2}));
    EXPECT_EQ(ours().size(), 2u);
  }
  EXPECT_TRUE(ours().empty());
}

// The rules do not outlive the system's run: their keys are volatile, which the registry shows
// by refusing them a lasting subkey.
TEST(HostResolver, PolicyTableRulesAreVolatile) {
  auto resolver = OpenHostResolver();
  ASSERT_FALSE(resolver->Point("Velmor", {10, 204, 0, 2}));
  int checked = 0;
  for (const auto& [key, rule] : rules()) {
    if (!rule.count("Name") || rule.at("Name").text != ".velmor") continue;
    const std::wstring path = std::wstring(kTable) + L"\\" + core::Widen(key) + L"\\lasting";
    HKEY sub = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &sub, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    if (sub) {
      ::RegCloseKey(sub);
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    }
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

}  // namespace
}  // namespace velmor::names
