// Wire images and failure rules of frames and sealed datagrams.
#include "fenro/encrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "toolbox/stats.h"
#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using toolbox::RunTask;

// The password shared by the datagram and TCP tests; each key is drawn from it with a fresh salt.
const Bytes kPassword = toolbox::ToBytes("correct horse");
// CONNECT to 1.2.3.4:80.
const Bytes kBlock = {1, 1, 2, 3, 4, 0, 80};

// Everything c receives until the sender goes quiet for a moment.
asio::awaitable<Bytes> Drain(TcpConn& c) {
  // Each read gets a 200 ms deadline, and any error, the timeout included, ends the collection.
  // The deadline is cleared afterwards so later reads on c are not limited.
  Bytes all;
  uint8_t buf[4096];
  for (;;) {
    c.SetReadDeadline(toolbox::DeadlineIn(0) + 200ms);
    auto [n, err] = co_await c.Read(buf);
    if (err) break;
    all.insert(all.end(), buf, buf + n);
  }
  c.SetReadDeadline({});
  co_return all;
}

Bytes Open(ByteView sealed, ByteView key, const Nonce& n) {
  // Failure is reported through EXPECT_FALSE; the caller still gets whatever came back, so
  // comparisons against it fail too.
  auto [plain, err] = toolbox::AESGCMDecrypt(sealed, key, n);
  EXPECT_FALSE(err) << err.Message();
  return plain;
}

// Sets only the two counter bytes and leaves the other ten zero, the shape NextNonce produces.
Nonce N(uint8_t b0, uint8_t b1) { return Nonce{b0, b1}; }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PauseOverride {
 public:
  // Fixes the pause at a known number of seconds for this test.
  explicit PauseOverride(int64_t seconds) {
    SetExpiredPause([seconds] { return seconds; });
  }
  ~PauseOverride() {
    // Restores 0 rather than the random default, so tests after this one do not sleep on stale
    // input.
    SetExpiredPause([] { return int64_t{0}; });
  }
};

TEST(NextNonce, CountsLittleEndianAndZeroesTheRest) {
  struct Case {
    Nonce in;
    Nonce want;
  } cases[] = {
      {N(0, 0), N(1, 0)},
      {N(0xff, 0), N(0, 1)},
      {N(0xff, 0x01), N(0, 2)},
      {N(0xff, 0xff), N(0, 0)},  // wraps
      {Nonce{7, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, N(8, 0)},
  };
  // Traced: {0xff, 0x01} gives 255 + 256 + 1 = 512, which is {0, 2}; {0xff, 0xff} gives 65536,
  // which masks to {0, 0}; the 9s of the last case are dropped.
  for (const auto& c : cases) EXPECT_EQ(NextNonce(c.in), c.want);
}

TEST(Frames, FirstFlightOfAConnectIs63Bytes) {
  RunTask([]() -> asio::awaitable<void> {
    auto [client, server] = co_await toolbox::ConnectedPair();
    auto [ks, err] = PrepareKey(kPassword);
    EXPECT_FALSE(err);
    EXPECT_EQ(ks.salt.size(), 12u);
    EXPECT_EQ(ks.key.size(), 32u);
    EXPECT_FALSE(co_await client.Write(ks.salt));
    auto [next, werr] = co_await WriteTo(client, kBlock, ks.key, ks.salt, true);
    EXPECT_FALSE(werr);
    // Two steps past the salt: one for the length block, one for the payload.
    EXPECT_EQ(next, NextNonce(NextNonce(ks.salt)));

    Bytes wire = co_await Drain(server);
    // 63 = 12 salt + 18 length block + 33 payload (10 stamp + 7 block + 16 tag).
    EXPECT_EQ(wire.size(), 63u);
    if (wire.size() != 63) co_return;
    EXPECT_TRUE(std::equal(ks.salt.begin(), ks.salt.end(), wire.begin()));
    Nonce length_nonce = NextNonce(ks.salt);
    // The length block opens to 0x0021 = 33, the sealed payload length including the tag.
    EXPECT_EQ(Open(ByteView(wire).subspan(12, 18), ks.key, length_nonce), (Bytes{0x00, 0x21}));
    Bytes payload = Open(ByteView(wire).subspan(30), ks.key, NextNonce(length_nonce));
    EXPECT_EQ(payload.size(), 17u);
    if (payload.size() != 17) co_return;
    EXPECT_EQ(Bytes(payload.begin() + 10, payload.end()), kBlock);
    int64_t stamp = std::stoll(std::string(payload.begin(), payload.begin() + 10));
    // The stamp may differ from the clock by at most 2 seconds, allowing a second boundary between
    // sealing and checking.
    EXPECT_LE(std::llabs(stamp - Now()), 2);
  }());
}

TEST(Frames, ServerSideReadsTheFirstFrame) {
  RunTask([]() -> asio::awaitable<void> {
    auto [client, server] = co_await toolbox::ConnectedPair();
    auto [ks, err] = PrepareKey(kPassword);
    EXPECT_FALSE(co_await client.Write(ks.salt));
    co_await WriteTo(client, kBlock, ks.key, ks.salt, true);
    // The second frame's chain starts two steps past the salt, where the first frame left it, and
    // it carries no stamp.
    auto [next, werr] = co_await WriteTo(client, toolbox::View("later"), ks.key,
                                         NextNonce(NextNonce(ks.salt)), false);
    EXPECT_FALSE(werr);

    uint8_t salt[12];
    EXPECT_FALSE(co_await server.ReadFull(salt));
    auto [key, kerr] = GetKey(kPassword, salt);
    EXPECT_FALSE(kerr);
    EXPECT_EQ(key, ks.key);
    // The salt read from the wire is the first previous nonce; the stamp is checked and stripped,
    // so the payload equals kBlock.
    auto [first, rerr] = co_await ReadFrom(server, key, salt, true);
    EXPECT_FALSE(rerr) << rerr.Message();
    EXPECT_EQ(first.payload, kBlock);
    // first.nonce continues the chain into the second frame.
    auto [second, rerr2] = co_await ReadFrom(server, key, first.nonce, false);
    EXPECT_FALSE(rerr2);
    EXPECT_EQ(toolbox::ToString(second.payload), "later");
    EXPECT_EQ(second.nonce, next);
  }());
}

TEST(Frames, NonceWrapsAcrossTwoFrames) {
  RunTask([]() -> asio::awaitable<void> {
    auto [client, server] = co_await toolbox::ConnectedPair();
    Bytes key(32, 0x42);
    // A counter of 0xff, 0xff makes the first length nonce wrap to {0, 0}, and the ten salt bytes
    // after it play no part from then on.
    Bytes salt = {0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto [n1, e1] = co_await WriteTo(client, toolbox::View("a"), key, salt, false);
    auto [n2, e2] = co_await WriteTo(client, toolbox::View("bc"), key, n1, false);
    EXPECT_FALSE(e1);
    EXPECT_FALSE(e2);
    EXPECT_EQ(n1, N(1, 0));
    // Two nonces per frame: {0,0} and {1,0} for "a", {2,0} and {3,0} for "bc".
    EXPECT_EQ(n2, N(3, 0));
    Bytes wire = co_await Drain(server);
    // "a" seals to 1 + 16 = 17 bytes and "bc" to 2 + 16 = 18, each after an 18-byte length block.
    EXPECT_EQ(wire.size(), 18u + 17 + 18 + 18);
    if (wire.size() != 18u + 17 + 18 + 18) co_return;
    ByteView w(wire);
    EXPECT_EQ(Open(w.subspan(0, 18), key, N(0, 0)), (Bytes{0, 17}));
    EXPECT_EQ(toolbox::ToString(Open(w.subspan(18, 17), key, N(1, 0))), "a");
    EXPECT_EQ(Open(w.subspan(35, 18), key, N(2, 0)), (Bytes{0, 18}));
    EXPECT_EQ(toolbox::ToString(Open(w.subspan(53, 18), key, N(3, 0))), "bc");
  }());
}

TEST(Frames, EmptyPayloadIsALengthOf16AndATagAlone) {
  RunTask([]() -> asio::awaitable<void> {
    auto [client, server] = co_await toolbox::ConnectedPair();
    Bytes key(32, 7);
    Nonce salt = N(5, 0);
    co_await WriteTo(client, {}, key, salt, false);
    Bytes wire = co_await Drain(server);
    // 34 = 18-byte length block + 16-byte tag; the length block says 16.
    EXPECT_EQ(wire.size(), 34u);
    if (wire.size() != 34) co_return;
    EXPECT_EQ(Open(ByteView(wire).first(18), key, N(6, 0)), (Bytes{0, 16}));
    EXPECT_TRUE(Open(ByteView(wire).subspan(18), key, N(7, 0)).empty());
  }());
}

TEST(Frames, WrongPasswordFailsOnTheLengthBlock) {
  RunTask([]() -> asio::awaitable<void> {
    auto [client, server] = co_await toolbox::ConnectedPair();
    auto [ks, err] = PrepareKey(kPassword);
    // Only the salt and the length block are sent: a reader that got past the length block
    // would wait for the payload and hit the deadline instead.
    EXPECT_FALSE(co_await client.Write(ks.salt));
    // Sealed by hand because WriteTo would send the whole frame at once.
    auto [sealer, serr] = FrameSealer::New(ks.key, ks.salt);
    // 51 bytes = 34 of overhead + 17 plaintext (10 stamp + 7 block); only the first 18 go on the
    // wire.
    uint8_t frame[18 + 17 + 16];
    Bytes plain = toolbox::ToBytes(Timestamp());
    plain.insert(plain.end(), kBlock.begin(), kBlock.end());
    EXPECT_FALSE(sealer.SealFrame(frame, plain));
    EXPECT_FALSE(co_await client.Write(ByteView(frame, 18)));

    uint8_t salt[12];
    co_await server.ReadFull(salt);
    auto [key, kerr] = GetKey(toolbox::View("wrong password"), salt);
    // A reader that accepted the length block would wait here for the payload and time out after 5
    // seconds; the test demands an authentication error instead.
    server.SetReadDeadline(toolbox::DeadlineIn(5));
    auto [f, rerr] = co_await ReadFrom(server, key, salt, true);
    EXPECT_TRUE(rerr);
    EXPECT_NE(rerr, toolbox::ErrTimeout());
    EXPECT_THAT(rerr.Message(), testing::HasSubstr("authentication"));
  }());
}

TEST(Timestamp, FreshnessWindow) {
  const int64_t now = 1700000000;
  auto stamp = [](int64_t t) { return toolbox::ToBytes(std::to_string(t)); };
  struct Case {
    const char* name;
    Bytes stamp;
    const Error* want;  // null: accepted; else the error (null message check below)
  } cases[] = {
      {"now", stamp(now), nullptr},
      {"90 s old", stamp(now - 90), nullptr},
      {"91 s old", stamp(now - 91), &ErrExpiredRequest()},
      {"an hour ahead", stamp(now + 3600), nullptr},
      {"short", toolbox::ToBytes("170000000"), &ErrShortRequest()},
  };
  for (const auto& c : cases) {
    Error err = CheckTimestamp(c.stamp, now);
    if (c.want) {
      EXPECT_EQ(err, *c.want) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
  // A non-digit inside the stamp is a parse error, not an expiry, so it would not pause.
  Error bad = CheckTimestamp(toolbox::View("17000x0000"), now);
  EXPECT_TRUE(bad);
  EXPECT_NE(bad, ErrExpiredRequest());
  // Only the first ten bytes are the stamp.
  EXPECT_FALSE(CheckTimestamp(toolbox::View("1700000000\x01\x02"), now));
  EXPECT_EQ(Timestamp().size(), 10u);
}

// A stale first frame is held for the pause and then refused; meanwhile other tasks run.
TEST(Timestamp, StaleFramePausesOnlyItsOwnTask) {
  // With the pause at 1 second, the stale read must take at least about 950 ms, while the other
  // task finishes after 50 ms.
  PauseOverride pause(1);
  RunTask([]() -> asio::awaitable<void> {
    auto [client, server] = co_await toolbox::ConnectedPair();
    Bytes key(32, 1);
    Nonce salt{};
    // An hour-old stamp is written with needTime false so the test chooses the stamp; the read
    // side treats it as a timestamped frame.
    Bytes plain = toolbox::ToBytes(std::to_string(Now() - 3600));
    plain.insert(plain.end(), kBlock.begin(), kBlock.end());
    co_await WriteTo(client, plain, key, salt, false);

    auto start = toolbox::Clock::now();
    toolbox::Clock::duration other_done{};
    auto stale = [&]() -> asio::awaitable<Error> {
      auto [f, err] = co_await ReadFrom(server, key, salt, true);
      co_return err;
    };
    auto other = [&]() -> asio::awaitable<void> {
      co_await toolbox::Sleep(50ms);
      other_done = toolbox::Clock::now() - start;
    };
    // The && operator runs both coroutines at once and waits for both, so the other task's finish
    // time shows whether the pause blocked the executor.
    Error err = co_await (stale() && other());
    EXPECT_EQ(err, ErrExpiredRequest());
    EXPECT_GE(toolbox::Clock::now() - start, 950ms);
    EXPECT_LT(other_done, 500ms);
  }());
}

TEST(Datagram, SealedImageAndOpening) {
  RunTask([]() -> asio::awaitable<void> {
    Bytes data(100, 0xab);
    Bytes plain = kBlock;
    plain.insert(plain.end(), data.begin(), data.end());
    auto [sealed, err] = Encrypt(kPassword, plain);
    EXPECT_FALSE(err);
    // 145 = 12 salt + 10 stamp + 7 block + 100 data + 16 tag.
    EXPECT_EQ(sealed.size(), 145u);
    // The salt is also the nonce.
    auto [key, kerr] = GetKey(kPassword, ByteView(sealed).first(12));
    // The first 12 bytes are read as a Nonce, the nonce the datagram was sealed with.
    Bytes opened =
        Open(ByteView(sealed).subspan(12), key, *reinterpret_cast<const Nonce*>(sealed.data()));
    EXPECT_EQ(Bytes(opened.begin() + 10, opened.end()), plain);

    auto [o, derr] = co_await Decrypt(kPassword, sealed, nullptr);
    EXPECT_FALSE(derr) << derr.Message();
    EXPECT_EQ(o.atyp, 1);
    EXPECT_EQ(o.addr, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(o.port, (Bytes{0, 80}));
    EXPECT_EQ(o.data, data);
  }());
}

TEST(Datagram, DomainDestinationKeepsItsLengthByte) {
  RunTask([]() -> asio::awaitable<void> {
    Bytes plain = {3, 11};
    for (char ch : std::string("example.com")) plain.push_back(static_cast<uint8_t>(ch));
    plain.insert(plain.end(), {0, 53, 'q'});
    auto [sealed, err] = Encrypt(kPassword, plain);
    auto [o, derr] = co_await Decrypt(kPassword, sealed, nullptr);
    EXPECT_FALSE(derr);
    EXPECT_EQ(o.atyp, 3);
    // 12 = the length byte 11 followed by the 11 name bytes.
    EXPECT_EQ(o.addr.size(), 12u);
    EXPECT_EQ(o.addr.empty() ? 0 : o.addr[0], 11);
    EXPECT_EQ(o.port, (Bytes{0, 53}));
    EXPECT_EQ(toolbox::ToString(o.data), "q");
  }());
}

TEST(Datagram, Refusals) {
  RunTask([]() -> asio::awaitable<void> {
    // A zero pause lets the stale case fail at once instead of sleeping.
    PauseOverride pause(0);
    auto seal = [](Bytes plain, bool stamp = true) {
      if (!stamp) {
        // Sealed by hand so the test controls every plaintext byte.
        auto [ks, e] = PrepareKey(kPassword);
        // Encrypt's layout, salt then ciphertext and tag, but with no timestamp added, so the
        // caller supplies one or leaves it out.
        auto [c, e2] = toolbox::AESGCMEncrypt(plain, ks.key, ks.salt);
        Bytes out = ks.salt;
        out.insert(out.end(), c.begin(), c.end());
        return out;
      }
      return Encrypt(kPassword, plain).value;
    };
    // 91 seconds old, just past the 90-second window.
    Bytes old = toolbox::ToBytes(std::to_string(Now() - 91));
    old.insert(old.end(), kBlock.begin(), kBlock.end());
    struct Case {
      const char* name;
      Bytes datagram;
      // Traced: 28 < 29 gives ErrDataLength, and 29 zero bytes pass the length check but fail
      // authentication. IPv4 needs 1 + 4 + 2 = 7 bytes and gets 6; IPv6 needs 19 and gets 18; a
      // name of length 5 needs 9 and gets 6; an empty address has no ATYP byte.
      const Error* want;  // null: any error other than ErrDataLength
    } cases[] = {
        {"28 bytes", Bytes(28, 0), &ErrDataLength()},
        {"29 bytes", Bytes(29, 0), nullptr},
        {"bad ATYP", seal({2, 1, 2, 3, 4, 0, 80}), &ErrAddressType()},
        {"IPv4 cut short", seal({1, 1, 2, 3, 4, 0}), &ErrShortRequest()},
        {"IPv6 cut short", seal({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}),
         &ErrShortRequest()},
        {"name cut short", seal({3, 5, 'a', 'b', 0, 1}), &ErrShortRequest()},
        {"no address", seal({}), &ErrShortRequest()},
        {"stale", seal(old, false), &ErrExpiredRequest()},
        {"tampered",
         [&] {
           Bytes d = seal(kBlock);
           // Flipping one bit of the tag makes authentication fail.
           d.back() ^= 1;
           return d;
         }(),
         nullptr},
    };
    for (const auto& c : cases) {
      auto [o, err] = co_await Decrypt(kPassword, c.datagram, nullptr);
      EXPECT_TRUE(err) << c.name;
      if (c.want) {
        EXPECT_EQ(err, *c.want) << c.name << ": " << err.Message();
      } else {
        EXPECT_NE(err, ErrDataLength()) << c.name;
      }
    }
    // Another password cannot open it.
    auto [o, err] = co_await Decrypt(toolbox::View("other"), seal(kBlock), nullptr);
    // Another password derives a different key from the same salt, so the datagram does not open.
    EXPECT_TRUE(err);
  }());
}

class FixedToken : public plugin::TokenGetter {
 public:
  explicit FixedToken(std::string t) : token_(std::move(t)) {}
  // Returns the same token on every call.
  Result<Bytes> Get() override { return {toolbox::ToBytes(token_), {}}; }

 private:
  std::string token_;
};

class RecordingChecker : public plugin::TokenChecker {
 public:
  // Records every token it sees and accepts only "good-token", so the test can count the checks.
  Error Check(ByteView token) override {
    seen.push_back(toolbox::ToString(token));
    return seen.back() == "good-token" ? Error{} : refused;
  }
  std::vector<std::string> seen;
  Error refused = Error::New("token refused");
};

TEST(Tokens, RoundTripThroughGetterAndChecker) {
  RunTask([]() -> asio::awaitable<void> {
    FixedToken good("good-token"), bad("bad"), empty("");
    RecordingChecker checker;

    auto [plain, err] = WithToken(&good, kBlock);
    EXPECT_FALSE(err);
    // 19 = 2 length bytes + 10 token bytes + 7 block bytes, and the prefix reads {0, 10}.
    EXPECT_EQ(plain.size(), 2 + 10 + kBlock.size());
    EXPECT_EQ(plain[0], 0);
    EXPECT_EQ(plain[1], 10);

    // Datagram.
    Bytes with_data = plain;
    // One data byte after the address block, so the opened datagram carries "x".
    with_data.push_back('x');
    auto [o, derr] = co_await Decrypt(kPassword, Encrypt(kPassword, with_data).value, &checker);
    EXPECT_FALSE(derr) << derr.Message();
    EXPECT_EQ(o.addr, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(toolbox::ToString(o.data), "x");

    // First frame on TCP.
    auto [client, server] = co_await toolbox::ConnectedPair();
    auto [ks, kerr] = PrepareKey(kPassword);
    // On TCP the token block rides in the first frame after the stamp, and the reader calls
    // CheckToken itself.
    co_await WriteTo(client, plain, ks.key, ks.salt, true);
    auto [f, rerr] = co_await ReadFrom(server, ks.key, ks.salt, true);
    EXPECT_FALSE(rerr);
    auto [rest, cerr] = CheckToken(f.payload, checker);
    EXPECT_FALSE(cerr);
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), kBlock);
    // Two checks: one for the datagram, one for the TCP frame.
    EXPECT_THAT(checker.seen, testing::ElementsAre("good-token", "good-token"));

    // Refusals: the checker's own error, an empty token, a missing token block.
    auto [o2, derr2] = co_await Decrypt(
        kPassword, Encrypt(kPassword, WithToken(&bad, kBlock).value).value, &checker);
    EXPECT_EQ(derr2, checker.refused);
    EXPECT_EQ(WithToken(&empty, kBlock).err, ErrMissToken());
    EXPECT_EQ(WithToken(nullptr, kBlock).value, kBlock);
    auto [o3, derr3] = co_await Decrypt(kPassword, Encrypt(kPassword, kBlock).value, &checker);
    // kBlock starts with 01 01, which CheckToken reads as a 257-byte token that the 7-byte
    // plaintext cannot hold.
    EXPECT_TRUE(derr3);  // 01 01 read as a 257-byte token that is not there
  }());
}

// The batching sender and the buffered receiver against the single-frame functions: frames stay
// within 2048 bytes, and the receiver copes with frames split across reads and with the largest
// frame the format allows.
TEST(FrameStream, BatchedFramesRoundTrip) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    // The count of borrowed blocks before the test; the opener must return to it once drained.
    int64_t lent_before = toolbox::GetGauge("io.blocks").Value();
    Bytes key(32, 9);
    // A counter of 0xfe, 0xff wraps within the first frame's two nonces.
    Nonce salt = N(0xfe, 0xff);
    Bytes big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);

    auto [sealer, serr] = FrameSealer::New(key, salt);
    // 100000 bytes make (100000 + 2047) / 2048 = 49 frames, the last holding 1696 bytes.
    EXPECT_FALSE(co_await sealer.Send(a, big));
    // Read back frame by frame with the exact-read function.
    Bytes got;
    Nonce n = salt;
    while (got.size() < big.size()) {
      auto [f, err] = co_await ReadFrom(b, key, n, false);
      EXPECT_FALSE(err);
      if (err) co_return;
      EXPECT_LE(f.payload.size(), kFramePiece);
      got.insert(got.end(), f.payload.begin(), f.payload.end());
      n = f.nonce;
    }
    EXPECT_EQ(got, big);
    // The exact reads must end on the sealer's own nonce, so both sides counted the same number of
    // nonces.
    EXPECT_EQ(n, sealer.nonce());

    // Now the other way round: single frames of assorted sizes, one of them the largest.
    auto [opener, oerr] = FrameOpener::New(key, salt);
    // The chain is kept across WriteTo calls, each starting where the previous one ended.
    Nonce w = salt;
    Bytes sent;
    // The sizes include an empty frame and kMaxFramePayload = 65519, the largest one the 2-byte
    // length allows.
    for (size_t size : {size_t{1}, size_t{0}, kMaxFramePayload, size_t{2048}, size_t{5}}) {
      Bytes piece(big.begin(), big.begin() + size);
      auto writer = [&]() -> asio::awaitable<void> {
        auto [next, err] = co_await WriteTo(a, piece, key, w, false);
        EXPECT_FALSE(err);
        w = next;
      };
      co_await writer();
      sent.insert(sent.end(), piece.begin(), piece.end());
    }
    Bytes received;
    // Each NextBatch returns only frames already whole, so several calls may be needed.
    while (received.size() < sent.size()) {
      auto [view, err] = co_await opener.NextBatch(b);
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return;
      received.insert(received.end(), view.begin(), view.end());
    }
    EXPECT_EQ(received, sent);
    // The opener's nonce must match the writer's after all the frames.
    EXPECT_EQ(opener.nonce(), w);

    // Drained and waiting, the opener holds no buffer: an idle connection costs no block.
    b.SetReadDeadline(toolbox::DeadlineIn(0) + std::chrono::milliseconds(50));
    // With a 50 ms deadline and nothing sent, the call times out, and the block count equals the
    // baseline, so both blocks went back.
    auto [view, err] = co_await opener.NextBatch(b);
    EXPECT_EQ(err, toolbox::ErrTimeout());
    EXPECT_EQ(toolbox::GetGauge("io.blocks").Value(), lent_before);
  }());
}

// A held opening waits for the application's first bytes, but never past the sealer's wait:
// the server must get the request even from an application that waits to be spoken to.
TEST(FrameStream, HeldOpeningLeavesWithTheFirstBytesOrAlone) {
  // kSentBefore writes before the copy starts, kSendsDuring writes after 30 ms, kSilent never
  // writes, and kHalfCloses shuts its write side after 30 ms.
  enum class App { kSentBefore, kSendsDuring, kSilent, kHalfCloses };
  struct Case {
    const char* name;
    App app;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"bytes already there, no wait", App::kSentBefore, 0ms},
      {"bytes within the wait", App::kSendsDuring, 5s},
      {"silent application, no wait", App::kSilent, 0ms},
      {"silent application past the wait", App::kSilent, 50ms},
      {"half-close without a byte", App::kHalfCloses, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&c]() -> asio::awaitable<void> {
      auto [app, from] = co_await toolbox::ConnectedPair();
      auto [to, srv] = co_await toolbox::ConnectedPair();
      auto ex = co_await asio::this_coro::executor;
      Bytes key(32, 3);
      Nonce salt = N(7, 7);
      const Bytes opening = toolbox::ToBytes("OPENING");
      const Bytes abc = toolbox::ToBytes("abc");
      auto [sealer, serr] = FrameSealer::New(key, salt);
      sealer.HoldOpening(opening, c.wait);
      // Waits on an asio timer, suspending only this coroutine.
      auto pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer t(ex, d);
        co_await t.async_wait(asio::use_awaitable);
      };
      // Bytes already readable when SealCopy starts, so even a zero wait picks them up.
      if (c.app == App::kSentBefore) {
        co_await app.Write(abc);
        co_await pause(20ms);
      }
      Error copy_err;
      auto copy = [&]() -> asio::awaitable<void> {
        // Closing `to` when the copy ends lets the server side see the end.
        copy_err = co_await SealCopy(from, to, sealer, 0);
        to.Close();
      };
      auto script = [&]() -> asio::awaitable<Bytes> {
        auto start = toolbox::Clock::now();
        if (c.app == App::kSendsDuring || c.app == App::kHalfCloses) {
          co_await pause(30ms);
          // Held: nothing has reached the server yet.
          EXPECT_FALSE(co_await srv.WaitReadableFor(0ms));
          // Held until now: WaitReadableFor(0ms) returned false above, so nothing had reached the
          // server.
          if (c.app == App::kSendsDuring) co_await app.Write(abc);
          if (c.app == App::kHalfCloses) app.CloseWrite();
        }
        // Everything of the first write arrives at once on loopback.
        srv.SetReadDeadline(toolbox::DeadlineIn(5));
        // With a 5-second deadline, the first bytes must arrive well within it.
        EXPECT_FALSE(co_await srv.WaitReadable());
        // A silent application delays the opening by the full wait.
        if (c.app == App::kSilent) EXPECT_GE(toolbox::Clock::now() - start, c.wait);
        uint8_t buf[256];
        auto [n, err] = srv.TryRead(buf);
        // Closing the application ends `from`, so SealCopy returns ErrEOF.
        app.Close();
        co_return Bytes(buf, buf + n);
      };
      Bytes first = co_await (script() && copy());
      const bool with_bytes = c.app == App::kSentBefore || c.app == App::kSendsDuring;
      // Either the 7-byte opening alone, or the opening plus 18 + 3 + 16 = 37 bytes for one frame
      // holding "abc".
      EXPECT_EQ(first.size(), opening.size() + (with_bytes ? kLengthBlockSize + 3 + kTagSize : 0));
      EXPECT_TRUE(std::equal(opening.begin(), opening.end(), first.begin()));
      if (with_bytes && first.size() > opening.size()) {
        Nonce length_nonce = NextNonce(salt);
        // Skips the opening and the length block; the payload is opened with the second nonce
        // after the salt.
        Bytes sealed(first.begin() + opening.size() + kLengthBlockSize, first.end());
        EXPECT_EQ(Open(sealed, key, NextNonce(length_nonce)), abc);
      }
      // Every case ends when the application closes, so the copy returns ErrEOF.
      EXPECT_EQ(copy_err, toolbox::ErrEOF());
    }());
  }
}

}  // namespace
}  // namespace fenro
