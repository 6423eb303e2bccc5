// The adapter's IPv4 side through the IP helper API: its interface, the computer's addresses,
// MTU and interface settings, the address and its readiness.
#include "core/win32.h"

#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tunnel/adapter_steps_windows.h"
#include "tunnel/device_ids_windows.h"
#include "tunnel/readiness.h"

namespace velmor::tunnel {

using core::Error;
using core::Result;

namespace {

constexpr ULONG kInfiniteLifetime = 0xFFFFFFFF;

// These three codes mean the object is not there yet. windowsStatus maps exactly these to ENOENT,
// which isPending recognises, so a wait can retry them.
bool pendingCode(unsigned long code) {
  return code == ERROR_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_NOT_READY;
}

// What an error text says after "<what>: ".
std::string description(const Error& e, std::string_view what) {
  // The offset is clamped, so an error text shorter than the prefix gives an empty description
  // instead of making substr throw. For example, with what = "list addresses" (14 bytes), 16 bytes
  // are skipped: the prefix and its ": ".
  return e.text().substr(std::min(e.text().size(), what.size() + 2));
}

// One attempt at the interface's IPv4 row. InitializeIpInterfaceEntry fills in the defaults, then
// the family and LUID select the row that GetIpInterfaceEntry fills. A pending failure code
// becomes a readiness error.
Result<MIB_IPINTERFACE_ROW> interfaceRow(std::uint64_t luid) {
  MIB_IPINTERFACE_ROW row;
  ::InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid.Value = luid;
  if (DWORD rc = ::GetIpInterfaceEntry(&row); rc != NO_ERROR)
    return readinessWhenPending(
        Error::Wrap("IP interface not ready (IPv4)", windowsStatus("GetIpInterfaceEntry", rc)));
  return row;
}

Result<MIB_IPINTERFACE_ROW> waitInterfaceRow(const core::Context& ctx, std::uint64_t luid) {
  // interfaceRow is retried until it succeeds, ctx ends or 30 s pass. Both waitIPInterface and
  // configure begin here, so settings are only written to an interface whose row exists.
  return waitForReady(ctx, kIPInterfaceWait, [&] { return interfaceRow(luid); });
}

// The row's key is the LUID plus the IPv4 address; the other fields keep
// InitializeUnicastIpAddressEntry's defaults until configure sets them.
MIB_UNICASTIPADDRESS_ROW addressRow(std::uint64_t luid, const IPv4Address& address) {
  MIB_UNICASTIPADDRESS_ROW row;
  ::InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.Address.Ipv4.sin_family = AF_INET;
  std::memcpy(&row.Address.Ipv4.sin_addr, address.data(), 4);
  return row;
}

// One look at the address's duplicate-detection state.
Error addressReady(std::uint64_t luid, const IPv4Address& address) {
  MIB_UNICASTIPADDRESS_ROW row = addressRow(luid, address);
  if (DWORD rc = ::GetUnicastIpAddressEntry(&row); rc != NO_ERROR)
    return readinessWhenPending(
        Error::Wrap("VPN address not ready", windowsStatus("GetUnicastIpAddressEntry", rc)));
  // A duplicate is returned as a plain error, not through readinessError like the states below.
  // Only Preferred counts as ready; any other state is reported with its number in the text.
  if (row.DadState == IpDadStateDuplicate) return Error::New("duplicate VPN address");
  if (row.DadState == IpDadStatePreferred) return {};
  return readinessError(Error::New("VPN address not ready (state " +
                                   std::to_string(static_cast<int>(row.DadState)) + ")"));
}

}  // namespace

Error windowsStatus(std::string_view what, unsigned long code) {
  // The errno that core::WindowsError chose is adjusted here. The three pending codes become
  // ENOENT. Any other code that it mapped to ENOENT, ENODEV or ENXIO becomes EIO, so it is never
  // taken for "not there yet". The error is rebuilt only when the errno changed, and it keeps the
  // original description text.
  Error e = core::WindowsError(what, code);
  int errnoValue = e.code();
  if (pendingCode(code))
    errnoValue = ENOENT;
  else if (errnoValue == ENOENT || errnoValue == ENODEV || errnoValue == ENXIO)
    errnoValue = EIO;
  if (errnoValue == e.code()) return e;
  return Error::SystemText(what, errnoValue, description(e, what));
}

Result<std::uint64_t> adapterLUID(const std::string& guid) {
  // A text that does not parse fails before any system call. Otherwise the GUID record is built
  // field by field, with Data4 copied as its eight bytes, and a failed conversion is always
  // returned as a readiness error.
  auto fields = parseGUIDText(guid);
  if (!fields) return Error::New("invalid adapter instance");
  GUID g{fields->data1, fields->data2, fields->data3, {}};
  std::memcpy(g.Data4, fields->data4.data(), 8);
  NET_LUID luid{};
  if (DWORD rc = ::ConvertInterfaceGuidToLuid(&g, &luid); rc != NO_ERROR)
    return readinessError(windowsStatus("ConvertInterfaceGuidToLuid", rc));
  return static_cast<std::uint64_t>(luid.Value);
}

Result<int> waitIPInterface(const core::Context& ctx, std::uint64_t luid) {
  auto row = waitInterfaceRow(ctx, luid);
  if (!row) return row.error();
  return static_cast<int>(row->InterfaceIndex);
}

Result<std::vector<InterfaceAddress>> listAddresses() {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  // AF_UNSPEC returns IPv4 and IPv6 rows in one table; rows of any other family are skipped below,
  // and the table is freed once every row has been copied.
  if (DWORD rc = ::GetUnicastIpAddressTable(AF_UNSPEC, &table); rc != NO_ERROR)
    return windowsStatus("list addresses", rc);
  std::vector<InterfaceAddress> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& row = table->Table[i];
    InterfaceAddress a;
    a.index = static_cast<int>(row.InterfaceIndex);
    a.family = row.Address.si_family;
    a.prefixLength = row.OnLinkPrefixLength;
    if (a.family == AF_INET)
      std::memcpy(a.bytes.data(), &row.Address.Ipv4.sin_addr, 4);
    else if (a.family == AF_INET6)
      std::memcpy(a.bytes.data(), &row.Address.Ipv6.sin6_addr, 16);
    else
      continue;
    out.push_back(a);
  }
  ::FreeMibTable(table);
  return out;
}

Error configure(const core::Context& ctx, std::uint64_t luid, const IPv4Address& address,
                int prefixLength) {
  auto row = waitInterfaceRow(ctx, luid);
  if (!row) return row.error();
  // 1360 applies only at the virtual network's prefix length; a /16 gets 1360 and a /24 gets 1400.
  row->NlMtu = prefixLength == kVirtualPrefixLength ? kVirtualMTU : kOtherMTU;
  // DadTransmits 0 asks for no duplicate-address probes, and disabling router discovery and
  // default routes keeps the adapter from taking a default route.
  row->DadTransmits = 0;
  // Windows refuses an IPv4 row whose site prefix length is set.
  row->SitePrefixLength = 0;
  row->RouterDiscoveryBehavior = RouterDiscoveryDisabled;
  row->DisableDefaultRoutes = TRUE;
  if (DWORD rc = ::SetIpInterfaceEntry(&*row); rc != NO_ERROR)
    return Error::WithCause("configure IP interface: " + std::to_string(rc),
                            windowsStatus("SetIpInterfaceEntry", rc));

  // Both lifetimes are infinite and both origins manual. DadState Preferred is what is asked for,
  // while addressReady still checks the state Windows actually reports.
  MIB_UNICASTIPADDRESS_ROW entry = addressRow(luid, address);
  entry.OnLinkPrefixLength = static_cast<UINT8>(prefixLength);
  entry.PrefixOrigin = IpPrefixOriginManual;
  entry.SuffixOrigin = IpSuffixOriginManual;
  entry.ValidLifetime = kInfiniteLifetime;
  entry.PreferredLifetime = kInfiniteLifetime;
  entry.DadState = IpDadStatePreferred;
  // An address that is already there (netsh set it, or an earlier session) still goes through
  // the wait below.
  if (DWORD rc = ::CreateUnicastIpAddressEntry(&entry);
      rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
    return Error::WithCause("assign IP: " + std::to_string(rc),
                            windowsStatus("CreateUnicastIpAddressEntry", rc));

  return waitForReady(ctx, kAddressWait, [&] { return addressReady(luid, address); });
}

}  // namespace velmor::tunnel
