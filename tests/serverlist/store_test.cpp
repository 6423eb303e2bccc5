// The store: trust on first use, refusal of a changed root, the cache file and its damage,
// namespaces, and Current over time.
#include "serverlist/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/file.h"
#include "serverlist/cached_directory.h"
#include "store_fixture.h"

namespace velmor::serverlist {
namespace {

using testing::at;
using testing::directory;
using testing::Issuer;
using testing::kNamespace;
using testing::kNow;
using testing::StoreTest;

// Opening a path that has no cache file gives a store with nothing current, and opening alone
// creates no file on disk.
TEST_F(StoreTest, StartsEmptyWithoutACacheFile) {
  auto store = open();
  EXPECT_FALSE(store->Current(at(kNow)));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// The first server directory does two things at once: it adopts the offered root and becomes
// current. Current then hands back the exact envelope that was accepted, not one rebuilt from the
// directory.
TEST_F(StoreTest, TrustOnFirstUseFromTheServer) {
  auto store = open();
  Envelope e = issuer_.seal(directory(1));
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, e), "");
  auto current = store->Current(at(kNow));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->directory, directory(1));
  EXPECT_EQ(current->envelope, e);

  // Peers' directories are now checked against the adopted root.
  EXPECT_EQ(acceptText(*store, {}, false, issuer_.seal(directory(2))), "");
  // Version 2 arrived from a peer with an empty trust argument and replaced version 1. On the peer
  // path the store checks against its adopted root, not the argument.
  EXPECT_EQ(store->Current(at(kNow))->directory.Version, 2u);
  // A newer version (3) signed by a key other than the adopted root is still refused: the version
  // number does not help a directory whose signature fails.
  Issuer stranger;
  EXPECT_EQ(acceptText(*store, {}, false, stranger.seal(directory(3))),
            "untrusted server directory");
}

// With no root adopted from a server, a peer's directory cannot be checked. It is refused whatever
// trust bytes come with it, nothing becomes current, and no cache file is written.
TEST_F(StoreTest, PeerDirectoryBeforeAnyServerDirectoryIsRefused) {
  auto store = open();
  Envelope e = issuer_.seal(directory());
  EXPECT_EQ(acceptText(*store, {}, false, e), "no trusted directory issuer");
  // A root offered by a peer is not adopted either.
  EXPECT_EQ(acceptText(*store, issuer_.root(), false, e), "no trusted directory issuer");
  EXPECT_FALSE(store->Current(at(kNow)));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Once a root is held, the server offers three other roots: a different key, an empty one, and the
// held key with one extra byte. The longer key shows the comparison covers the whole byte string,
// not a prefix. Each case fails with the changed-root text rather than a signature text.
TEST_F(StoreTest, ServerOfferingAnotherRootIsRefused) {
  auto store = open();
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory(1))), "");
  Issuer other;
  core::Bytes longer = issuer_.root();
  longer.push_back(0);
  struct {
    const char* name;
    core::Bytes trust;
  } cases[] = {{"another key", other.root()}, {"no key", {}}, {"longer key", longer}};
  for (const auto& c : cases) {
    EXPECT_EQ(acceptText(*store, c.trust, true, other.seal(directory(9))),
              "directory trust root changed")
        << c.name;
  }
  // After all three refusals the store still holds version 1: a refused offer leaves the held
  // revision as it was.
  EXPECT_EQ(store->Current(at(kNow))->directory.Version, 1u);
  // The same root from the server keeps working.
  EXPECT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory(2))), "");
}

// On first use, a root of the wrong size is refused with its own text. Here that is 31 bytes, one
// short of the 32-byte public key, or empty. No root is adopted, so a later correct offer is still
// a first use.
TEST_F(StoreTest, ServerRootOfTheWrongSizeIsRefused) {
  auto store = open();
  core::Bytes short_root = issuer_.root();
  short_root.pop_back();
  EXPECT_EQ(acceptText(*store, short_root, true, issuer_.seal(directory())),
            "invalid directory trust root");
  EXPECT_EQ(acceptText(*store, {}, true, issuer_.seal(directory())),
            "invalid directory trust root");
  // Nothing was adopted: a correct first offer still works.
  EXPECT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory())), "");
}

// A root offered by the server is kept only if the directory verifies under it. Here the first
// offer fails, so the second offer, with a different root, is still a first use and succeeds.
TEST_F(StoreTest, FailedFirstVerificationAdoptsNothing) {
  auto store = open();
  Issuer other;
  // Signed by another key than the one offered: refused, and the offered root is not kept.
  EXPECT_EQ(acceptText(*store, issuer_.root(), true, other.seal(directory())),
            "untrusted server directory");
  EXPECT_EQ(acceptText(*store, other.root(), true, other.seal(directory())), "");
}

// Version 5 is adopted and the cache file is marked with a trailing space. Any later rewrite of
// the file shows up as the mark disappearing.
TEST_F(StoreTest, RollbackAndConflictsAreRefusedAndTheSameRevisionWritesNothing) {
  auto store = open();
  Envelope v5 = issuer_.seal(directory(5));
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, v5), "");
  markCache();

  // One text covers both cases: a lower version, and a different directory under the held version.
  const std::string rollback = "server directory rollback or conflicting revision";
  EXPECT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory(4))), rollback);
  // Dropping a server gives a directory that differs from the held one but keeps version 5. It is
  // a conflict whether it comes from the server or from a peer.
  Directory other = directory(5);
  other.Servers.pop_back();
  EXPECT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(other)), rollback);
  EXPECT_EQ(acceptText(*store, {}, false, issuer_.seal(other)), rollback);
  // Offering the exact held envelope again succeeds from either source. The mark surviving
  // afterwards shows the cache was not rewritten.
  EXPECT_EQ(acceptText(*store, issuer_.root(), true, v5), "");
  EXPECT_EQ(acceptText(*store, {}, false, v5), "");
  EXPECT_TRUE(cacheMarked()) << "the same revision must not rewrite the cache";
  EXPECT_EQ(store->Current(at(kNow))->envelope, v5);

  // A higher version is written to the cache, and the rewrite drops the trailing-space mark.
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory(6))), "");
  EXPECT_FALSE(cacheMarked());
}

// The first store object is used once and discarded. The second open of the same path must rebuild
// root, cursor and current directory from the file alone.
TEST_F(StoreTest, CacheSurvivesReopenAndKeepsTheRootAndCursor) {
  Envelope v3 = issuer_.seal(directory(3));
  ASSERT_EQ(acceptText(*open(), issuer_.root(), true, v3), "");

  auto reopened = open();
  auto current = reopened->Current(at(kNow));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->envelope, v3);
  // The root came back: peers are accepted, other roots refused, older versions refused.
  Issuer other;
  // The reloaded root still makes the server's offer of a different key a changed root.
  EXPECT_EQ(acceptText(*reopened, other.root(), true, other.seal(directory(9))),
            "directory trust root changed");
  // Version 2 is below the reloaded version 3, so the cursor was restored. Version 4 then passes
  // from a peer with an empty trust argument, which only works because the root came back from the
  // file.
  EXPECT_EQ(acceptText(*reopened, {}, false, issuer_.seal(directory(2))),
            "server directory rollback or conflicting revision");
  EXPECT_EQ(acceptText(*reopened, {}, false, issuer_.seal(directory(4))), "");
}

// The file is exactly the JSON encoding of a CachedDirectory of namespace, root and envelope. The
// checks pin its key order: Namespace first, then Trust, with the envelope nested under Envelope
// and starting with Payload.
TEST_F(StoreTest, CacheFileIsTheRecord) {
  Envelope e = issuer_.seal(directory(2));
  ASSERT_EQ(acceptText(*open(), issuer_.root(), true, e), "");
  auto data = core::ReadFile(path_);
  ASSERT_TRUE(data);
  std::string text(core::as_text(*data));
  EXPECT_EQ(text, core::json::Encode(CachedDirectory{kNamespace, issuer_.root(), e}));
  EXPECT_EQ(text.rfind("{\"Namespace\":\"" + kNamespace + "\",\"Trust\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"Envelope\":{\"Payload\":\""), std::string::npos) << text;

  // No temporary file is left beside it.
  int entries = 0;
  // Every entry in the cache file's directory is counted. A count of one means only the cache file
  // itself remains after the write.
  for ([[maybe_unused]] auto& _ : std::filesystem::directory_iterator(core::DirName(path_))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A cache written under another namespace loads as empty for this one. Neither its root nor its
// version is used, so a peer's version 8 finds no trusted issuer.
TEST_F(StoreTest, ForeignNamespaceStartsEmptyAndIsOverwrittenLater) {
  ASSERT_EQ(acceptText(*open("other deployment"), issuer_.root(), true, issuer_.seal(directory(8))),
            "");
  auto store = open(kNamespace);
  EXPECT_FALSE(store->Current(at(kNow)));
  // Nothing of the other deployment carries over: not its root, not its cursor.
  EXPECT_EQ(acceptText(*store, {}, false, issuer_.seal(directory(8))),
            "no trusted directory issuer");
  // This namespace adopts its own root, which overwrites the shared file. Reopening then shows the
  // file carries this namespace, and the other namespace now reads nothing from it.
  Issuer ours;
  EXPECT_EQ(acceptText(*store, ours.root(), true, ours.seal(directory(1))), "");
  EXPECT_TRUE(open(kNamespace)->Current(at(kNow)));
  EXPECT_FALSE(open("other deployment")->Current(at(kNow)));
}

// The namespace must match byte for byte. A difference of letter case or one trailing space reads
// as another namespace and sees no directory.
TEST_F(StoreTest, NamespaceComparesExactBytes) {
  ASSERT_EQ(acceptText(*open("abc"), issuer_.root(), true, issuer_.seal(directory())), "");
  EXPECT_FALSE(open("ABC")->Current(at(kNow)));
  EXPECT_FALSE(open("abc ")->Current(at(kNow)));
  EXPECT_TRUE(open("abc")->Current(at(kNow)));
}

// An expired directory still loads on reopen. Current returns nothing from the instant of
// ExpiresAt onward, and also 30 days later.
TEST_F(StoreTest, ExpiredCacheLoadsButIsNotCurrent) {
  Directory d = directory(4);
  ASSERT_EQ(acceptText(*open(), issuer_.root(), true, issuer_.seal(d)), "");
  auto later = open();  // as after a restart long after expiry
  EXPECT_TRUE(later->Current(at(kNow)));
  EXPECT_FALSE(later->Current(at(d.ExpiresAt)));
  EXPECT_FALSE(later->Current(at(d.ExpiresAt + 86400 * 30)));
  // The held revision still guards against rollback, and a newer one brings it back.
  std::int64_t much_later = d.ExpiresAt + 86400 * 30;
  Directory older = directory(3);
  older.IssuedAt = much_later - 10;
  older.ExpiresAt = much_later + 3600;
  EXPECT_EQ(acceptText(*later, {}, false, issuer_.seal(older), much_later),
            "server directory rollback or conflicting revision");
  Directory newer = older;
  newer.Version = 5;
  EXPECT_EQ(acceptText(*later, {}, false, issuer_.seal(newer), much_later), "");
  EXPECT_EQ(later->Current(at(much_later))->directory.Version, 5u);
}

// Current allows 300 s of clock skew before IssuedAt. The directory counts as current at IssuedAt
// - 300 but not at IssuedAt - 301.
TEST_F(StoreTest, CurrentReportsNoneBeforeIssue) {
  auto store = open();
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory())), "");
  Directory d = directory();
  EXPECT_TRUE(store->Current(at(d.IssuedAt - 300)));
  EXPECT_FALSE(store->Current(at(d.IssuedAt - 301)));
}

// Changes to the returned envelope and directory do not reach the store: a second Current still
// yields the original directory.
TEST_F(StoreTest, CurrentReturnsCopies) {
  auto store = open();
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory())), "");
  auto first = store->Current(at(kNow));
  ASSERT_TRUE(first);
  first->envelope.Payload[0] ^= 0xff;
  first->directory.Servers.clear();
  auto second = store->Current(at(kNow));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->directory, directory());
}

// Overwriting the caller's envelope after accept leaves the held envelope equal to the copy taken
// before the change.
TEST_F(StoreTest, AcceptKeepsItsOwnCopyOfTheEnvelope) {
  auto store = open();
  Envelope e = issuer_.seal(directory());
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, e), "");
  Envelope original = e;
  e.Payload.assign(e.Payload.size(), 'x');
  EXPECT_EQ(store->Current(at(kNow))->envelope, original);
}

// With an empty path the store reads and writes no file. A directory is still accepted and made
// current, and no data directory appears on disk.
TEST_F(StoreTest, EmptyPathKeepsEverythingInMemory) {
  auto opened = OpenStore("", kNamespace);
  ASSERT_TRUE(opened);
  auto store = *opened;
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory(2))), "");
  EXPECT_EQ(store->Current(at(kNow))->directory.Version, 2u);
  EXPECT_FALSE(std::filesystem::exists(core::DirName(path_)));
}

// A file now stands where a directory of the cache path belongs, so creating the cache's
// directories fails with ENOTDIR. accept returns that error, and nothing becomes current. Because
// the root is not kept either, the failed write undoes the whole accept.
TEST_F(StoreTest, FailedCacheWriteChangesNothing) {
  auto store = open();
  // The data directory's place is then taken by a file, so the cache cannot be written.
  ASSERT_FALSE(core::MakeDirectories(root_ + "/Orvantis", 0700));
  ASSERT_FALSE(core::WriteFileAtomic(root_ + "/Orvantis/device", core::as_bytes("x"), 0600, "t-"));
  auto err = store->accept(issuer_.root(), at(kNow), true, issuer_.seal(directory(2)));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.has_code(ENOTDIR)) << err.text();
  EXPECT_FALSE(store->Current(at(kNow)));
  // The root was not adopted either: a peer still cannot hand over a directory.
  EXPECT_EQ(acceptText(*store, {}, false, issuer_.seal(directory(2))),
            "no trusted directory issuer");
}

// The data directory does not exist before the first accepted directory, which creates the cache
// file's parent directories.
TEST_F(StoreTest, MissingDataDirectoryIsCreated) {
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Orvantis"));
  ASSERT_EQ(acceptText(*open(), issuer_.root(), true, issuer_.seal(directory())), "");
  EXPECT_TRUE(std::filesystem::exists(path_));
}

// Damaged caches stop the store from opening with the text of the damage.
TEST_F(StoreTest, DamagedCacheFailsToOpen) {
  // Material for damaged records: a good envelope, a copy with one signature bit flipped, a
  // directory with no servers, and a second issuer.
  Directory d = directory(2);
  Envelope good = issuer_.seal(d);
  Envelope bad_signature = good;
  bad_signature.Signature[0] ^= 1;
  Directory invalid = directory(2);
  invalid.Servers.clear();
  Issuer other;
  // The valid record is padded with spaces below to land exactly on either side of the size limit.
  std::string valid_record = core::json::Encode(CachedDirectory{kNamespace, issuer_.root(), good});

  struct {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"too large", valid_record + std::string(65537 - valid_record.size(), ' '),
       "cached directory too large"},
      {"not JSON", "{\"Namespace\":", "invalid cached directory"},
      {"empty file", "", "invalid cached directory"},
      {"wrong type", "{\"Namespace\":\"" + kNamespace + "\",\"Trust\":7}",
       "invalid cached directory"},
      {"trailing data", valid_record + "{}", "invalid cached directory"},
      {"payload not JSON",
       core::json::Encode(CachedDirectory{kNamespace, issuer_.root(), issuer_.sealPayload("[")}),
       "invalid cached payload"},
      {"no envelope", core::json::Encode(CachedDirectory{kNamespace, issuer_.root(), {}}),
       "invalid cached payload"},
      {"bad signature",
       core::json::Encode(CachedDirectory{kNamespace, issuer_.root(), bad_signature}),
       "untrusted server directory"},
      {"another root", core::json::Encode(CachedDirectory{kNamespace, other.root(), good}),
       "untrusted server directory"},
      {"short root", core::json::Encode(CachedDirectory{kNamespace, core::Bytes(31, 1), good}),
       "invalid signed directory size"},
      {"invalid content",
       core::json::Encode(CachedDirectory{kNamespace, issuer_.root(), issuer_.seal(invalid)}),
       "invalid server count"},
  };
  // Each case overwrites the cache and reopens, and opening must fail with that case's text. A
  // record is checked in stages: its size (65537 bytes is too large), its JSON, its payload, the
  // signature against the root stored in the record itself, and the directory's content rules.
  for (const auto& c : cases) {
    writeCache(c.content);
    EXPECT_EQ(openText(), c.want) << c.name;
  }
  // A record of exactly the limit still loads.
  writeCache(valid_record + std::string(65536 - valid_record.size(), ' '));
  // Padding to 65536 bytes still loads. The limit is inclusive, and white space after the record
  // is accepted.
  EXPECT_EQ(openText(), "");
  // Removing the file clears the condition.
  writeCache("garbage");
  // Garbage in the file blocks opening. Deleting the file lets the store open empty again.
  ASSERT_EQ(openText(), "invalid cached directory");
  std::filesystem::remove(path_);
  EXPECT_EQ(openText(), "");
}

// A record of another namespace is skipped before its directory is checked, so even a directory
// with no servers does not stop the store from opening.
TEST_F(StoreTest, ForeignNamespaceIsIgnoredEvenWhenItsDirectoryIsDamaged) {
  Directory invalid = directory();
  invalid.Servers.clear();
  writeCache(CachedDirectory{"other", issuer_.root(), issuer_.seal(invalid)});
  EXPECT_EQ(openText(), "");
}

// A directory at the cache path makes reading fail. The error is not the parse error, so a read
// failure is reported apart from a malformed file.
TEST_F(StoreTest, UnreadableCacheIsAnError) {
  // A directory where the file should be cannot be read as a file.
  ASSERT_FALSE(core::MakeDirectories(path_, 0700));
  std::string text = openText();
  EXPECT_NE(text, "");
  EXPECT_NE(text, "invalid cached directory");
}

// Keys of the record and of its envelope match whatever their letter case, and the unknown key is
// ignored.
TEST_F(StoreTest, CacheKeysMatchWithoutRegardToCase) {
  Envelope e = issuer_.seal(directory(2));
  std::string text = "{\"namespace\":\"" + kNamespace + "\",\"TRUST\":\"" +
                     core::base64_encode(issuer_.root()) + "\",\"envelope\":{\"payload\":\"" +
                     core::base64_encode(e.Payload) + "\",\"signature\":\"" +
                     core::base64_encode(e.Signature) + "\"},\"Unknown\":1}";
  writeCache(text);
  auto store = open();
  EXPECT_EQ(store->Current(at(kNow))->envelope, e);
}

// One thread offers the odd versions as the server with the root, another offers the even versions
// as a peer, and a reader checks every snapshot meanwhile.
TEST_F(StoreTest, ConcurrentAcceptsAndReadersSeeWholeRevisions) {
  auto store = open();
  ASSERT_EQ(acceptText(*store, issuer_.root(), true, issuer_.seal(directory(1))), "");
  constexpr int kRevisions = 40;
  std::vector<Envelope> envelopes;
  for (int v = 1; v <= kRevisions; ++v) envelopes.push_back(issuer_.seal(directory(v)));
  std::atomic<bool> done = false;
  std::thread reader([&] {
    // In the reader, the version must never go down. The envelope must be the one issued for that
    // version, so no snapshot pairs one revision's directory with another's envelope.
    std::uint64_t last = 0;
    while (!done) {
      auto current = store->Current(at(kNow));
      ASSERT_TRUE(current);
      ASSERT_GE(current->directory.Version, last);
      ASSERT_EQ(current->envelope, envelopes[current->directory.Version - 1]);
      last = current->directory.Version;
    }
  });
  // accept results are ignored here: a version that arrives after a higher one is refused as a
  // rollback, and that is expected.
  std::thread server([&] {
    for (int v = 1; v <= kRevisions; v += 2)
      store->accept(issuer_.root(), at(kNow), true, envelopes[v - 1]);
  });
  // Peer offers can succeed only because version 1 was adopted from the server before the threads
  // start.
  std::thread peer([&] {
    for (int v = 2; v <= kRevisions; v += 2) store->accept({}, at(kNow), false, envelopes[v - 1]);
  });
  server.join();
  peer.join();
  // done is set only after both writers have joined, so the reader keeps checking through every
  // accept.
  done = true;
  reader.join();
  // Whatever the interleaving, the newest revision is held and cached.
  EXPECT_EQ(store->Current(at(kNow))->directory.Version, static_cast<std::uint64_t>(kRevisions));
  // Reopening reads the file back to show that the cache also ended at version 40, not at an older
  // revision written late.
  EXPECT_EQ(open()->Current(at(kNow))->directory.Version, static_cast<std::uint64_t>(kRevisions));
}

}  // namespace
}  // namespace velmor::serverlist
