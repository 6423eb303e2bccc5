/*
 * Table-driven checks of exact error texts from three validators: ValidateServerAddress on whole
 * host:port strings, JoinServerAddress on a host and port given separately, and
 * ProxySettings::Validate on one-field edits of a valid proxy. Each case compares the returned
 * error text with an expected message, where an empty text means accepted. Expected messages come
 * from the constants below, so a changed message in the validators fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "dial/proxy_settings.h"
#include "dial/server_address.h"

namespace velmor::dial {
namespace {

// Expected when the host or port part is absent, which includes an unbracketed IPv6 literal with a
// port, a missing colon after brackets and empty brackets.
constexpr const char* kMissing = "Введите IP/домен и порт сервера";
constexpr const char* kInvalid = "Некорректный адрес сервера";
// Expected whenever the port is not plain decimal 1 to 65535: empty, signed, with letters, too
// large, or followed by stray bytes.
constexpr const char* kPort = "Порт сервера должен быть числом от 1 до 65535";

struct AddressCase {
  std::string address;
  std::string error;  // empty: accepted
};

// Three labels of 63 bytes and a last one of `last` bytes.
std::string long_host(std::size_t last) {
  std::string label(63, 'a');
  return label + "." + label + "." + label + "." + std::string(last, 'b');
}

class ServerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddressTest, Validates) {
  const auto& c = GetParam();
  auto err = ValidateServerAddress(c.address);
  EXPECT_EQ(err.text(), c.error) << "address: " << c.address;
}

// Besides the noted cases: labels may be up to 63 bytes and may not be empty or start or end with
// a hyphen; underscores, non-ASCII letters, spaces and an embedded NUL are refused; IPv6 must be
// bracketed and may not carry a zone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddressTest,
    ::testing::Values(
        AddressCase{"[::1]:443", ""}, AddressCase{"10.0.0.1:1", ""},
        AddressCase{"123.456.789:443", ""},  // labels of digits only: a host name
        AddressCase{"vpn.example.com:65535", ""}, AddressCase{"  vpn-1.example:443 \n", ""},
        AddressCase{"\u00a0vpn.example:443\u3000", ""},  // Unicode spaces are trimmed too
        // Malformed UTF-8 that a lax reading takes for a space (an overlong U+0020 or U+3000)
        // is no space: the address holds bytes no host name may.
        AddressCase{"\xc0\xa0vpn.example:443", kInvalid},
        AddressCase{"\xf0\x83\x80\x80vpn.example:443", kInvalid},
        AddressCase{"vpn.example:443\xe0\x80\xa0", kPort}, AddressCase{"a:1", ""},
        AddressCase{"[fe80::1]:80", ""}, AddressCase{std::string(63, 'a') + ".b:1", ""},
        AddressCase{"vpn.example:0", kPort}, AddressCase{"vpn.example:65536", kPort},
        AddressCase{"vpn.example:", kPort}, AddressCase{"vpn.example:+443", kPort},
        AddressCase{"vpn.example:44x", kPort}, AddressCase{"vpn.example:99999999999", kPort},
        AddressCase{"-vpn.example:443", kInvalid}, AddressCase{"vpn-.example:443", kInvalid},
        AddressCase{"vpn.example.:443", kInvalid}, AddressCase{"vpn..example:443", kInvalid},
        AddressCase{std::string(64, 'a') + ".b:1", kInvalid}, AddressCase{"my_host:443", kInvalid},
        AddressCase{"hôst.example:443", kInvalid}, AddressCase{"a b:443", kInvalid},
        AddressCase{long_host(61) + ":1", ""},        // 253 bytes
        AddressCase{long_host(62) + ":1", kInvalid},  // 254 bytes
        AddressCase{std::string("1.2.3.4\0x", 9) + ":1", kInvalid},
        AddressCase{"[fe80::1%eth0]:443", kInvalid}, AddressCase{"vpn.example", kMissing},
        AddressCase{":443", kMissing}, AddressCase{"", kMissing},
        AddressCase{"fe80::1:443", kMissing}, AddressCase{"[::1]443", kMissing},
        AddressCase{"[]:443", kMissing}));

struct JoinCase {
  std::string host, port, address, error;
};

class JoinServerAddressTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinServerAddressTest, JoinsAndValidates) {
  const auto& c = GetParam();
  auto r = JoinServerAddress(c.host, c.port);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.address);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Both parts are trimmed and an IPv6 host gains brackets; an empty host or port gives the same
// messages as ValidateServerAddress.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinServerAddressTest,
    ::testing::Values(JoinCase{"fe80::1", "443", "[fe80::1]:443", ""},
                      JoinCase{"10.0.0.1", "443", "10.0.0.1:443", ""},
                      JoinCase{" vpn.example ", " 8443 ", "vpn.example:8443", ""},
                      JoinCase{"", "443", "", kMissing}, JoinCase{"vpn.example", "", "", kPort},
                      JoinCase{"bad_host", "1", "", kInvalid}));

// edit is a captureless lambda held as a function pointer; name becomes the test suffix through
// the naming lambda of the instantiation.
struct ProxyCase {
  const char* name;
  void (*edit)(ProxySettings&);
  std::string error;
};

// A proxy that validates cleanly, so each case shows the effect of its one edit alone.
ProxySettings good_proxy() {
  ProxySettings p;
  p.Enabled = true;
  p.Type = "http";
  p.Host = "proxy.lan";
  p.Port = "3128";
  p.Username = "user";
  p.Password = "secret";
  return p;
}

// kBadProxy covers port, host, type and credential faults; kBadPassword appears only when
// PasswordError is set and the password is empty.
constexpr const char* kBadProxy = "Некорректные параметры прокси";
constexpr const char* kBadPassword = "Не удалось расшифровать пароль прокси";

class ProxyValidateTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyValidateTest, Validates) {
  const auto& c = GetParam();
  ProxySettings p = good_proxy();
  c.edit(p);
  EXPECT_EQ(p.Validate().text(), c.error);
}

// Port must be decimal 1 to 65535; the host may be a bare IPv6 literal but not blank or hold
// slashes, backslashes or whitespace; the type is case-sensitive. Username and password may each
// be 255 bytes, the SOCKS5 one-byte length limit, and only the username refuses a colon, since
// Basic credentials split at the first colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyValidateTest,
    ::testing::Values(
        ProxyCase{"good", [](ProxySettings&) {}, ""},
        ProxyCase{"socks5", [](ProxySettings& p) { p.Type = "socks5"; }, ""},
        ProxyCase{"disabled_anything_goes",
                  [](ProxySettings& p) {
                    // A disabled proxy is not checked, however bad its fields.
                    p.Enabled = false;
                    p.Port = "x";
                    p.Type = "ftp";
                    p.PasswordError = true;
                    p.Password.clear();
                  },
                  ""},
        ProxyCase{"port_zero", [](ProxySettings& p) { p.Port = "0"; }, kBadProxy},
        ProxyCase{"port_65536", [](ProxySettings& p) { p.Port = "65536"; }, kBadProxy},
        ProxyCase{"port_65535", [](ProxySettings& p) { p.Port = "65535"; }, ""},
        ProxyCase{"port_empty", [](ProxySettings& p) { p.Port = ""; }, kBadProxy},
        ProxyCase{"port_text", [](ProxySettings& p) { p.Port = "80a"; }, kBadProxy},
        ProxyCase{"host_blank", [](ProxySettings& p) { p.Host = " \t"; }, kBadProxy},
        ProxyCase{"host_slash", [](ProxySettings& p) { p.Host = "a/b"; }, kBadProxy},
        ProxyCase{"host_backslash", [](ProxySettings& p) { p.Host = "a\\b"; }, kBadProxy},
        ProxyCase{"host_cr", [](ProxySettings& p) { p.Host = "a\rb"; }, kBadProxy},
        ProxyCase{"host_lf", [](ProxySettings& p) { p.Host = "a\nb"; }, kBadProxy},
        ProxyCase{"host_tab", [](ProxySettings& p) { p.Host = "a\tb"; }, kBadProxy},
        ProxyCase{"host_space", [](ProxySettings& p) { p.Host = "a b"; }, kBadProxy},
        ProxyCase{"host_ipv6", [](ProxySettings& p) { p.Host = "::1"; }, ""},
        ProxyCase{"type_upper", [](ProxySettings& p) { p.Type = "HTTP"; }, kBadProxy},
        ProxyCase{"type_empty", [](ProxySettings& p) { p.Type = ""; }, kBadProxy},
        ProxyCase{"username_255", [](ProxySettings& p) { p.Username = std::string(255, 'u'); }, ""},
        ProxyCase{"username_256", [](ProxySettings& p) { p.Username = std::string(256, 'u'); },
                  kBadProxy},
        ProxyCase{"password_255", [](ProxySettings& p) { p.Password = std::string(255, 'p'); }, ""},
        ProxyCase{"password_256", [](ProxySettings& p) { p.Password = std::string(256, 'p'); },
                  kBadProxy},
        ProxyCase{"username_colon", [](ProxySettings& p) { p.Username = "a:b"; }, kBadProxy},
        ProxyCase{"username_cr", [](ProxySettings& p) { p.Username = "a\rb"; }, kBadProxy},
        ProxyCase{"username_lf", [](ProxySettings& p) { p.Username = "a\nb"; }, kBadProxy},
        ProxyCase{"password_colon_ok", [](ProxySettings& p) { p.Password = "a:b"; }, ""},
        ProxyCase{"password_error_empty",
                  [](ProxySettings& p) {
                    // PasswordError with an empty password fails; a password retyped over it
                    // clears the error, as the next case shows.
                    p.PasswordError = true;
                    p.Password.clear();
                  },
                  kBadPassword},
        ProxyCase{"password_error_retyped", [](ProxySettings& p) { p.PasswordError = true; }, ""},
        ProxyCase{"invalid_before_password_error",
                  [](ProxySettings& p) {
                    // The settings fault is reported before the password one.
                    p.PasswordError = true;
                    p.Password.clear();
                    p.Port = "0";
                  },
                  kBadProxy}),
    [](const auto& info) { return std::string(info.param.name); });

// Validate's error also matches the ErrInvalidProxy sentinel, which dialServer passes on
// unchanged.
TEST(ProxyValidateTest, ErrorsAreSentinels) {
  ProxySettings p = good_proxy();
  p.Port = "0";
  EXPECT_TRUE(p.Validate().is(ErrInvalidProxy()));
}

}  // namespace
}  // namespace velmor::dial
