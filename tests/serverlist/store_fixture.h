// The store under test: a cache file path in a scratch directory of its own, a directory issuer,
// and helpers that read refusals as their texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "issuer.h"
#include "serverlist/cached_directory.h"
#include "serverlist/store.h"

namespace velmor::serverlist::testing {

inline const std::string kNamespace = "3f0c0b2e-namespace";

// A new directory under the system's temporary one, under a random name that nobody held.
inline std::string makeScratchDirectory() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t r[6];
    if (core::fill_random(r)) break;
    auto p = std::filesystem::temp_directory_path() / ("velmor-serverlist-" + core::hex_encode(r));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p.generic_string();
  }
  throw std::runtime_error("no scratch directory");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeScratchDirectory();
    path_ = root_ + "/Orvantis/device/server-directory.json";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::shared_ptr<Store> open(const std::string& ns = kNamespace) {
    auto store = OpenStore(path_, ns);
    EXPECT_TRUE(store) << store.error().text();
    return store ? *store : std::make_shared<Store>("", ns);
  }
  std::string openText(const std::string& ns = kNamespace) {
    auto store = OpenStore(path_, ns);
    return store ? "" : store.error().text();
  }
  static std::string acceptText(Store& s, core::ByteView trust, bool from_server, const Envelope& e,
                                std::int64_t now = kNow) {
    auto err = s.accept(trust, at(now), from_server, e);
    return err ? err.text() : "";
  }
  void writeCache(std::string_view text) {
    ASSERT_FALSE(core::MakeDirectories(core::DirName(path_), 0700));
    ASSERT_FALSE(core::WriteFileAtomic(path_, core::as_bytes(text), 0600, "t-"));
  }
  void writeCache(const CachedDirectory& c) { writeCache(core::json::Encode(c)); }
  // Adds a space after the cached record (which still loads): a rewrite of the file drops it.
  void markCache() {
    auto data = core::ReadFile(path_);
    ASSERT_TRUE(data) << data.error().text();
    writeCache(std::string(core::as_text(*data)) + " ");
  }
  bool cacheMarked() const {
    auto data = core::ReadFile(path_);
    return data && !data->empty() && data->back() == ' ';
  }

  std::string root_;
  std::string path_;
  Issuer issuer_;
};

}  // namespace velmor::serverlist::testing
