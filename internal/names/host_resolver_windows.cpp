// The Name Resolution Policy Table: one rule per zone in the DNS client's own part of the table
// (the Group Policy part belongs to the domain's administrators), each sending the zone's names,
// and only those, to the responder. The adapters' own DNS servers and every other rule stay as
// they are; Undo deletes our two rules and nothing else.
//
// The rules' keys are volatile: should the agent die without Undo, they are gone at the next
// start of Windows instead of sending the zones to a responder that is no more.
#include "core/win32.h"

#include <userenv.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "names/host_resolver.h"
#include "names/label.h"

namespace velmor::names {
namespace {

constexpr const wchar_t* kPolicyTable =
    L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

// Ours alone: a rule's key may have any name unique in the table.
struct ZoneRule {
  const wchar_t* key;
  std::string_view zone;
};
constexpr ZoneRule kRules[] = {
    {L"{5B81C97B-B00F-4FA4-AAF0-25630D36A37E}", kZone},
    {L"{CD9D0734-060F-424A-96AA-8A2226A8516E}", kReverseZone},
};

// The rule's options: the generic DNS servers alone (no DNSSEC, no DirectAccess, no IDN
// settings); and the one version of a rule there is.
constexpr DWORD kGenericDnsServerOption = 0x8;
constexpr DWORD kRuleVersion = 1;

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::wstring ruleKeyPath(const ZoneRule& rule) {
  return std::wstring(kPolicyTable) + L"\\" + rule.key;
}

// The namespace a rule matches: the zone as a suffix (".velmor").
std::string suffixOf(const ZoneRule& rule) { return "." + std::string(rule.zone); }

core::Error setValue(HKEY key, const wchar_t* name, DWORD type, const void* data, std::size_t bytes,
                     const std::string& what) {
  const LSTATUS rc = ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                                      static_cast<DWORD>(bytes));
  return rc == ERROR_SUCCESS ? core::Error() : core::WindowsError(what, rc);
}

core::Error writeRule(const ZoneRule& rule, const std::wstring& server) {
  const std::string what = "name resolution policy for " + suffixOf(rule);
  // The table itself is the system's and stays; only the rule under it is volatile.
  HKEY table = nullptr;
  LSTATUS rc =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyTable, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_CREATE_SUB_KEY, nullptr, &table, nullptr);
  if (rc != ERROR_SUCCESS) return core::WindowsError(what, rc);
  const UniqueKey tableOwner(table);
  HKEY key = nullptr;
  rc = ::RegCreateKeyExW(table, rule.key, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr,
                         &key, nullptr);
  if (rc != ERROR_SUCCESS) return core::WindowsError(what, rc);
  const UniqueKey keyOwner(key);

  // Name is a list of strings, each ended by a null, and the list by one more.
  const std::wstring names = core::Widen(suffixOf(rule)) + L'\0';
  const DWORD options = kGenericDnsServerOption, version = kRuleVersion;
  if (auto err = setValue(key, L"Name", REG_MULTI_SZ, names.c_str(),
                          (names.size() + 1) * sizeof(wchar_t), what))
    return err;
  if (auto err = setValue(key, L"GenericDNSServers", REG_SZ, server.c_str(),
                          (server.size() + 1) * sizeof(wchar_t), what))
    return err;
  if (auto err = setValue(key, L"ConfigOptions", REG_DWORD, &options, sizeof options, what))
    return err;
  return setValue(key, L"Version", REG_DWORD, &version, sizeof version, what);
}

void deleteRules() {
  for (const auto& rule : kRules) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, ruleKeyPath(rule).c_str());
}

struct ServiceCloser {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using UniqueService = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

// Whether the DNS client service, the table's one reader, runs now.
bool dnsClientRuns() {
  const UniqueService manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  const UniqueService client(::OpenServiceW(manager.get(), L"Dnscache", SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  return client && ::QueryServiceStatus(client.get(), &status) &&
         status.dwCurrentState == SERVICE_RUNNING;
}

// The DNS client rereads the table when machine policy is applied; this applies it now rather
// than at the next periodic refresh (it returns at once, the refresh runs in the background). A
// DNS client that does not run reads the table when it starts; and a system without one (Wine,
// whose RefreshPolicy is a stub that ends the process) has nobody to tell.
void applyPolicy() {
  if (dnsClientRuns()) ::RefreshPolicy(TRUE);
}

class PolicyTable final : public HostResolver {
 public:
  ~PolicyTable() override { Undo(); }

  // The table is the machine's, not an adapter's: interfaceName plays no part.
  core::Error Point(const std::string&, const core::IPv4Bytes& address) override {
    const std::wstring server = core::Widen(core::IPv4Text(address));
    for (const auto& rule : kRules) {
      if (auto err = writeRule(rule, server)) {
        deleteRules();
        pointed_.reset();
        applyPolicy();
        return err;
      }
    }
    pointed_ = address;
    applyPolicy();
    return {};
  }

  void Undo() override {
    if (!pointed_) return;
    deleteRules();
    pointed_.reset();
    applyPolicy();
  }

  std::string Describe() const override {
    std::string text = "the Name Resolution Policy Table";
    if (pointed_)
      text += " (" + suffixOf(kRules[0]) + " and " + suffixOf(kRules[1]) + " to " +
              core::IPv4Text(*pointed_) + ")";
    return text;
  }

 private:
  std::optional<core::IPv4Bytes> pointed_;  // the responder our rules name, while they exist
};

}  // namespace

// Windows has no bus to choose: the table is always the system's.
std::unique_ptr<HostResolver> OpenHostResolver(const std::string&) {
  return std::make_unique<PolicyTable>();
}

}  // namespace velmor::names
