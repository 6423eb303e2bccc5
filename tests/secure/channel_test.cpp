/*
 * Exercises a channel pair from the fixtures, in which a packet sealed on a_to_b is opened on
 * b_to_a and the reverse. The tests pin the packet layout (routing prefix, big-endian counter,
 * sealed sizes), the payload limit, the replay window as seen through Open, and the error chosen
 * for each kind of bad input. They also check that the in-place forms agree with the copying ones
 * and that concurrent Seal calls use each counter once. Seal numbers the packets 1, 2, 3 and on
 * for each direction, so the order of seals in a test decides every counter it checks.
 */
#include "secure/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "secure/errors.h"
#include "secure/packet.h"

namespace velmor::secure {
namespace {

using testing::Pair;

// Builds an n-byte payload whose byte i is i*7+3 modulo 256 (3, 10, 17 and on, where i = 37 wraps
// to 6), so a shifted, truncated or reordered payload fails comparison.
core::Bytes Payload(std::size_t n) {
  core::Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// Reads the 8-byte big-endian counter straight from the clear packet bytes at kCounterOffset,
// without opening the packet; the packet must hold at least kCounterOffset + 8 bytes.
std::uint64_t CounterOf(const core::Bytes& packet) {
  return core::get_be64(packet.data() + kCounterOffset);
}

// Seals `count` packets on ch and returns them; packet i carries counter i + 1.
std::vector<core::Bytes> SealMany(Channel& ch, int count) {
  std::vector<core::Bytes> out;
  for (int i = 0; i < count; ++i) {
    // Every packet carries the same 20-byte payload, so packets differ only in counter and
    // ciphertext.
    auto p = ch.Seal(0, Payload(20));
    EXPECT_TRUE(p);
    out.push_back(*p);
  }
  return out;
}

// ASSERT_FALSE returns from this helper only, not from the calling test; is() checks the error's
// identity, and the streamed text shows what arrived instead.
void ExpectError(const core::Result<Channel::Opened>& r, const core::Error& want) {
  ASSERT_FALSE(r) << "opened";
  EXPECT_TRUE(r.error().is(want)) << r.error().text();
}

TEST(SecureChannel, SealsForThePeerBothWays) {
  Pair p;
  // Sizes run from empty to 1400, the largest payload Seal accepts. Both directions share the
  // loop, so their counters advance together.
  for (std::size_t n : {0, 1, 100, 1400}) {
    auto ab = p.a_to_b->Seal(4, Payload(n));
    ASSERT_TRUE(ab);
    auto opened = p.b_to_a->Open(*ab);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->kind, 4);
    EXPECT_EQ(opened->payload, Payload(n));

    // Kind 0xff checks that the top value of the kind byte survives the round trip.
    auto ba = p.b_to_a->Seal(0xff, Payload(n));
    ASSERT_TRUE(ba);
    auto back = p.a_to_b->Open(*ba);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->kind, 0xff);
    EXPECT_EQ(back->payload, Payload(n));
  }
}

TEST(SecureChannel, OwnPacketDoesNotOpenOnOwnChannel) {
  Pair p;
  auto packet = p.a_to_b->Seal(0, Payload(10));
  ASSERT_TRUE(packet);
  // a_to_b sealed this packet, so its routing prefix names a as sender. The channel reports the
  // refusal as wrong envelope, not as an authentication failure.
  auto r = p.a_to_b->Open(*packet);
  ExpectError(r, ErrWrongEnvelope());
  EXPECT_EQ(r.error().text(), "wrong envelope");
}

TEST(SecureChannel, FirstPacketCarriesCounterOneAndTheRoutingPrefix) {
  Pair p;
  auto packet = p.a_to_b->Seal(0, {});
  ASSERT_TRUE(packet);
  // Counters start at 1; counter 0 is refused as replay.
  EXPECT_EQ(CounterOf(*packet), 1u);
  // IDs parses only the clear routing prefix, so it needs no key.
  auto ids = IDs(*packet);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->sender, p.a.ID());
  EXPECT_EQ(ids->receiver, p.b.ID());
  EXPECT_EQ(CounterOf(*p.a_to_b->Seal(0, {})), 2u);
  // Each direction counts on its own.
  EXPECT_EQ(CounterOf(*p.b_to_a->Seal(0, {})), 1u);
}

TEST(SecureChannel, SealedSizesAndThePayloadLimit) {
  Pair p;
  struct Case {
    std::size_t payload;
    std::size_t sealed;  // 0: refused
  };
  // A sealed packet is payload + 89 bytes: a 72-byte prefix (two 32-byte IDs and the 8-byte
  // counter), one kind byte and a 16-byte tag, as Build in the known-answer tests lays it out. So
  // 1400 gives 1489, and 1401 is over the limit.
  for (const auto& c : std::vector<Case>{{0, 89}, {1, 90}, {1400, 1489}, {1401, 0}, {5000, 0}}) {
    // Each accepted seal takes the next counter and refused ones take none, so after the three
    // accepted sizes (counters 1 to 3) the final seal gets 4.
    auto packet = p.a_to_b->Seal(1, Payload(c.payload));
    if (c.sealed == 0) {
      ASSERT_FALSE(packet) << c.payload;
      EXPECT_EQ(packet.error().text(), "packet limit");
      EXPECT_TRUE(packet.error().is(ErrPacketLimit()));
    } else {
      ASSERT_TRUE(packet) << c.payload;
      EXPECT_EQ(packet->size(), c.sealed);
    }
  }
  // The refused seals consumed no counter.
  EXPECT_EQ(CounterOf(*p.a_to_b->Seal(0, {})), 4u);
}

TEST(SecureChannel, SamePacketTwiceIsReplay) {
  Pair p;
  auto packet = p.a_to_b->Seal(0, Payload(30));
  // The first Open records counter 1 in the receiver's window, and the identical second Open is
  // refused by that window.
  ASSERT_TRUE(p.b_to_a->Open(*packet));
  auto again = p.b_to_a->Open(*packet);
  ExpectError(again, ErrReplay());
  EXPECT_EQ(again.error().text(), "replay");
}

TEST(SecureChannel, WindowReachesSixtyThreeBelowTheHighest) {
  Pair p;
  auto packets = SealMany(*p.a_to_b, 100);
  // Opening counter 100 first makes it the window's high. Counters down to 100 - 63 = 37 stay
  // admissible, while 36 is 64 below and refused even though it was never opened.
  ASSERT_TRUE(p.b_to_a->Open(packets[99]));  // counter 100
  EXPECT_TRUE(p.b_to_a->Open(packets[36]));  // counter 37
  ExpectError(p.b_to_a->Open(packets[36]), ErrReplay());
  ExpectError(p.b_to_a->Open(packets[35]), ErrReplay());  // counter 36
}

TEST(SecureChannel, LargeJumpClearsTheWindow) {
  Pair p;
  auto packets = SealMany(*p.a_to_b, 500);
  ASSERT_TRUE(p.b_to_a->Open(packets[4]));               // counter 5
  // Jumping from 5 to 500 moves high by 495, more than the 64-counter window, so all older bits
  // are dropped and anything below 437 is refused, including counter 6, which was never opened.
  ASSERT_TRUE(p.b_to_a->Open(packets[499]));             // counter 500
  ExpectError(p.b_to_a->Open(packets[5]), ErrReplay());  // counter 6: too old
  // 499 is 1 below high and was never opened, so it is admitted once.
  EXPECT_TRUE(p.b_to_a->Open(packets[498]));             // counter 499
  ExpectError(p.b_to_a->Open(packets[498]), ErrReplay());
}

TEST(SecureChannel, TamperedPacketLeavesTheWindowAsItWas) {
  Pair p;
  auto packets = SealMany(*p.a_to_b, 100);
  // Sets high to 50 before any forgery, so the checks after the loop can show the forgeries left
  // it there.
  ASSERT_TRUE(p.b_to_a->Open(packets[49]));  // counter 50
  const core::Bytes& genuine = packets[59];  // counter 60
  struct Case {
    std::size_t offset;
    std::uint8_t mask;
    const core::Error* want;
  };
  // Index of the tag's last byte; last - kTagSize is then the last ciphertext byte just before the
  // tag.
  const std::size_t last = genuine.size() - 1;
  // A flip in the 64 ID bytes changes routing and gives wrong envelope, while a flip from the
  // counter onward fails authentication, since the prefix is authenticated with the tag. Byte 71
  // holds the counter's low bits: 60 is 0x3c, so ^0x40 gives 0x7c = 124 and ^0x02 gives 0x3e = 62.
  // Byte 64 ^0x01 adds 2^56.
  std::vector<Case> cases{
      {0, 0x01, &ErrWrongEnvelope()},    // sender ID
      {63, 0x80, &ErrWrongEnvelope()},   // receiver ID
      {64, 0x01, &ErrAuthentication()},  // counter's top byte: far ahead of the window
      {71, 0x40, &ErrAuthentication()},  // counter 60 -> 124
      {71, 0x02, &ErrAuthentication()},  // counter 60 -> 62, inside the window
      {kKindOffset, 0x01, &ErrAuthentication()},
      {kPayloadOffset + 5, 0x10, &ErrAuthentication()},
      {last - kTagSize, 0x01, &ErrAuthentication()},  // last ciphertext byte
      {last, 0x01, &ErrAuthentication()},             // tag
  };
  for (const auto& c : cases) {
    // Each case starts from an untouched copy, so only one byte differs from the genuine packet.
    core::Bytes forged = genuine;
    forged[c.offset] ^= c.mask;
    auto r = p.b_to_a->Open(forged);
    ASSERT_FALSE(r) << c.offset;
    EXPECT_TRUE(r.error().is(*c.want)) << c.offset << ": " << r.error().text();
  }
  // Several forgeries kept counter 60. Genuine 60 still opens, so none of those failed Opens
  // recorded it.
  EXPECT_TRUE(p.b_to_a->Open(genuine));
  // None of the forged counters (124, 62, 2^56 + 60) moved the window.
  EXPECT_TRUE(p.b_to_a->Open(packets[61]));  // 62
  // Had a forged 124 become high, counter 1 would lie 123 below it and be refused. It is admitted
  // because high is the genuine 62, and 62 - 1 = 61 is within 63.
  EXPECT_TRUE(p.b_to_a->Open(packets[0]));   // 1: still within 63 of the highest, 62
}

TEST(SecureChannel, AuthenticationErrorText) {
  Pair p;
  auto packet = *p.a_to_b->Seal(0, Payload(3));
  // The last byte belongs to the tag.
  packet.back() ^= 1;
  EXPECT_EQ(p.b_to_a->Open(packet).error().text(), "cipher: message authentication failed");
}

TEST(SecureChannel, CounterZeroIsReplay) {
  Pair p;
  auto packet = *p.a_to_b->Seal(0, Payload(3));
  // Zeroes the 8 counter bytes between kCounterOffset and kPrefixSize. The tag no longer matches
  // either, yet the error is replay, so the window check runs before the tag check.
  std::fill(packet.begin() + kCounterOffset, packet.begin() + kPrefixSize, 0);
  ExpectError(p.b_to_a->Open(packet), ErrReplay());
}

TEST(SecureChannel, LengthsOutsideTheEnvelopeAreRefusedBeforeCryptography) {
  Pair p;
  auto packet = *p.a_to_b->Seal(0, {});
  struct Case {
    std::size_t size;
    bool ids_ok;
  };
  // 88 is one byte short of the smallest sealed packet (89), 1536 is the largest size IDs takes,
  // and 1537 is one over it.
  for (const auto& c : std::vector<Case>{
           {0, false}, {88, false}, {89, true}, {1536, true}, {1537, false}, {4000, false}}) {
    core::Bytes q = packet;
    // Truncates or pads with zero bytes; for the accepted sizes the original prefix stays intact.
    q.resize(c.size, 0);
    EXPECT_EQ(IDs(q).has_value(), c.ids_ok) << c.size;
    if (!c.ids_ok) {
      auto r = p.b_to_a->Open(q);
      // Out-of-range sizes get wrong envelope, the same error as a misrouted packet.
      ExpectError(r, ErrWrongEnvelope());
    }
  }
  // A stretched but well-routed packet reaches the cipher and fails there.
  core::Bytes longest = packet;
  // The 89-byte packet padded to 1536 keeps its prefix, but the cipher now reads a different
  // ciphertext and tag, so authentication fails.
  longest.resize(1536, 0);
  ExpectError(p.b_to_a->Open(longest), ErrAuthentication());
}

TEST(PacketIDs, ReadsTheRoutingPrefixAsLowerCaseHex) {
  // 89 bytes is the smallest size IDs accepts. Only the first 64 bytes are set, to 0xa0 through
  // 0xdf, and the rest, counter included, stays zero.
  core::Bytes packet(89, 0);
  for (std::size_t i = 0; i < 64; ++i) packet[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto ids = IDs(packet);
  ASSERT_TRUE(ids);
  // The sender is the first 32 bytes and the receiver the next 32, each encoded as 64 hex
  // characters.
  EXPECT_EQ(ids->sender, core::hex_encode(core::ByteView(packet).first(32)));
  EXPECT_EQ(ids->receiver, core::hex_encode(core::ByteView(packet).subspan(32, 32)));
  // Byte 0xa0 comes out as lower-case "a0".
  EXPECT_EQ(ids->sender.view().substr(0, 4), "a0a1");
}

TEST(SecureChannelInPlace, InteroperatesWithTheCopyingForm) {
  Pair p;
  const std::size_t n = 1400;
  // The buffer holds the whole packet plus 32 spare bytes prefilled with 0xee, so the returned
  // size, not the buffer size, marks where the packet ends.
  std::vector<std::uint8_t> buffer(kOverheadSize + n + 32, 0xee);
  auto payload = Payload(n);
  // The caller places the payload at kPayloadOffset, and SealInPlace builds the rest of the packet
  // around it in the same buffer.
  std::copy(payload.begin(), payload.end(), buffer.begin() + kPayloadOffset);
  auto sealed = p.a_to_b->SealInPlace(9, buffer, n);
  ASSERT_TRUE(sealed) << sealed.error().text();
  ASSERT_EQ(*sealed, kOverheadSize + n);
  // Only the first *sealed bytes form the packet; the spare bytes are left out.
  core::Bytes packet(buffer.begin(), buffer.begin() + *sealed);
  EXPECT_EQ(CounterOf(packet), 1u);

  auto opened = p.b_to_a->Open(packet);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->kind, 9);
  EXPECT_EQ(opened->payload, payload);

  auto reply = *p.b_to_a->Seal(2, Payload(17));
  // OpenInPlace decrypts inside reply itself. Its payload view points at reply + kPayloadOffset,
  // so the view stays meaningful only while reply lives unchanged.
  auto view = p.a_to_b->OpenInPlace(reply);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->kind, 2);
  EXPECT_EQ(core::Bytes(view->payload.begin(), view->payload.end()), Payload(17));
  EXPECT_EQ(view->payload.data(), reply.data() + kPayloadOffset);
}

TEST(SecureChannelInPlace, RefusesWhatTheCopyingFormRefuses) {
  Pair p;
  std::vector<std::uint8_t> small(kOverheadSize + 9);
  // A buffer of kOverheadSize + 9 bytes cannot hold a 10-byte payload, so the seal is refused.
  EXPECT_FALSE(p.a_to_b->SealInPlace(0, small, 10));
  std::vector<std::uint8_t> big(kOverheadSize + 1401);
  // 1401 bytes fit this buffer but exceed the payload limit.
  EXPECT_TRUE(p.a_to_b->SealInPlace(0, big, 1401).error().is(ErrPacketLimit()));
  auto packet = *p.a_to_b->Seal(0, Payload(5));
  // Counter 1 shows that neither refused in-place seal took a counter.
  EXPECT_EQ(CounterOf(packet), 1u);

  core::Bytes forged = packet;
  // For a 5-byte payload the tag starts at 72 + 1 + 5 = 78, so byte 80 lies in the tag.
  forged[80] ^= 1;
  EXPECT_TRUE(p.b_to_a->OpenInPlace(forged).error().is(ErrAuthentication()));
  core::Bytes copy = packet;
  ASSERT_TRUE(p.b_to_a->OpenInPlace(copy));
  // The successful OpenInPlace overwrote copy's ciphertext with plaintext, so copy is restored
  // first. The second open then fails on the window, not on the tag.
  copy = packet;
  EXPECT_TRUE(p.b_to_a->OpenInPlace(copy).error().is(ErrReplay()));
  // 71 is short of the 72-byte prefix, 88 is one below the smallest packet and 1537 one above the
  // largest; each gives wrong envelope.
  for (std::size_t n : {0, 1, 71, 88, 1537}) {
    std::vector<std::uint8_t> wrong_size(n);
    EXPECT_TRUE(p.b_to_a->OpenInPlace(wrong_size).error().is(ErrWrongEnvelope())) << n;
  }
}

TEST(SecureChannel, ConcurrentSealsUseEveryCounterOnce) {
  Pair p;
  // Four threads sealing 300 packets each must share counters 1 to 1200, with no gap and no
  // repeat.
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<core::Bytes>> sealed(kThreads);
  {
    // The jthreads join when this block closes, so every thread has finished writing sealed before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { sealed[t] = SealMany(*p.a_to_b, kEach); });
  }
  std::vector<core::Bytes> all;
  for (auto& s : sealed) all.insert(all.end(), s.begin(), s.end());
  // After sorting, packet i must carry counter i + 1. Opening them in ascending order keeps each
  // one above the window's high, so each is admitted.
  std::sort(all.begin(), all.end(),
            [](const auto& x, const auto& y) { return CounterOf(x) < CounterOf(y); });
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(CounterOf(all[i]), i + 1);
    ASSERT_TRUE(p.b_to_a->Open(all[i])) << i;
  }
}

}  // namespace
}  // namespace velmor::secure
