// The cipher connection, the stream request and datagram codecs, the Shadowsocks key and the
// relays' Shadowsocks opening steps, over real loopback sockets.
#include "fenro/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "fenro/sskey.h"
#include "socks5/socks5.h"
#include "toolbox/testing.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using toolbox::RunTask;
using toolbox::TcpConn;

// Turns each pair of hexadecimal characters into one byte; an odd trailing character is dropped
// because the loop needs two characters left, and a pair that is not hexadecimal makes std::stoi
// throw.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Suspends only the calling coroutine on a steady timer. SendPieces calls it between writes so the
// reader has a chance to consume one piece before the next is written.
asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(toolbox::kTuple);
}

// Reads from c until it has n bytes or the stream ends.
asio::awaitable<Bytes> ReadN(TcpConn& c, size_t n) {
  // Any read error, not only end of stream, stops the loop, and the buffer is shrunk to what
  // arrived, so callers compare size as well as content.
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    auto [k, err] = co_await c.Read(std::span<uint8_t>(out).subspan(got));
    if (err) break;
    got += k;
  }
  out.resize(got);
  co_return out;
}

// A 32-byte key, a 16-byte IV, and a 32-byte plaintext with the ciphertext the next test expects
// for it: exactly two AES blocks.
const Bytes kNistKey =
    Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIV = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain =
    Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kNistCipher =
    Hex("dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b");

// The writes carry 5, 16 and 11 bytes, so one cut falls inside the first block and another inside
// the second. The output matches only if the CFB state carries across Write and WriteInPlace
// calls.
TEST(CipherConn, WritesFullBlockCFBAcrossUnevenWrites) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    auto [cc, err] = NewCipherConn(std::move(a), kNistKey, kNistIV);
    EXPECT_FALSE(err);
    // The keystream must carry over between writes that cut blocks apart.
    ByteView p(kNistPlain);
    EXPECT_FALSE(co_await cc.Write(p.subspan(0, 5)));
    // mid is a copy because WriteInPlace leaves ciphertext in its argument, and kNistPlain must
    // stay intact.
    Bytes mid(p.begin() + 5, p.begin() + 21);
    EXPECT_FALSE(co_await cc.WriteInPlace(mid));
    EXPECT_FALSE(co_await cc.Write(p.subspan(21)));
    EXPECT_EQ(co_await ReadN(b, kNistCipher.size()), kNistCipher);
  }());
}

// Each CipherConn keeps separate encrypt and decrypt states from the same key and IV, so the
// client's encrypter pairs only with the server's decrypter. 100000 and 70000 bytes in pieces of
// 30001 give four and three writes.
TEST(CipherConn, BothDirectionsShareOneIV) {
  RunTask([]() -> asio::awaitable<void> {
    auto [a, b] = co_await toolbox::ConnectedPair();
    Bytes key = StreamKey("pw");
    Bytes iv(16, 7);
    auto [client, e1] = NewCipherConn(std::move(a), key, iv);
    auto [server, e2] = NewCipherConn(std::move(b), key, iv);
    EXPECT_FALSE(e1);
    EXPECT_FALSE(e2);
    Bytes up(100000), down(70000);
    for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<uint8_t>(i * 13 + 1);
    auto send = [](CipherConn& c, const Bytes& data) -> asio::awaitable<void> {
      // Several writes so each side's encrypter runs on while the other decrypts.
      for (size_t off = 0; off < data.size(); off += 30001) {
        auto n = std::min<size_t>(30001, data.size() - off);
        EXPECT_FALSE(co_await c.Write(ByteView(data).subspan(off, n)));
      }
    };
    auto recv = [](CipherConn& c, size_t n) -> asio::awaitable<Bytes> {
      Bytes got(n);
      EXPECT_FALSE(co_await c.ReadFull(got));
      co_return got;
    };
    // The && operator runs all four coroutines at once and yields only the two recv results, since
    // send returns void. Reading while writing means no writer waits on a reader that has not yet
    // started.
    auto [got_up, got_down] = co_await (send(client, up) && send(server, down) &&
                                        recv(server, up.size()) && recv(client, down.size()));
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
  }());
}

// Each writer key is checked against a reader given the padded or cut 32-byte key directly. The
// reader recovers "same key" only if NewCipherConn normalised the writer's key that way.
TEST(CipherConn, KeyAndIVRules) {
  RunTask([]() -> asio::awaitable<void> {
    Bytes k16(16, 0x42), k40(40, 0x43);
    Bytes k16padded = k16, k40cut(k40.begin(), k40.begin() + 32);
    k16padded.resize(32, 0);
    struct Case {
      const char* name;
      Bytes writer_key, reader_key;
    };
    Case cases[] = {{"16 bytes are zero-padded", k16, k16padded},
                    {"40 bytes are cut", k40, k40cut}};
    Bytes iv(16, 1);
    for (auto& tc : cases) {
      auto [a, b] = co_await toolbox::ConnectedPair();
      auto [w, e1] = NewCipherConn(std::move(a), tc.writer_key, iv);
      auto [r, e2] = NewCipherConn(std::move(b), tc.reader_key, iv);
      EXPECT_FALSE(co_await w.Write(toolbox::View("same key")));
      Bytes got(8);
      EXPECT_FALSE(co_await r.ReadFull(got));
      EXPECT_EQ(toolbox::ToString(got), "same key") << tc.name;
    }
    // The lengths 0, 15 and 17 lie on both sides of 16, the one length NewCipherConn accepts.
    for (size_t n : {0, 15, 17}) {
      auto [a, b] = co_await toolbox::ConnectedPair();
      auto [c, err] = NewCipherConn(std::move(a), k16, Bytes(n, 0));
      EXPECT_EQ(err.Message(), "Invalid IV length") << n;
    }
  }());
}

// The key is the 32 text characters of the digest, not its 16 raw bytes, so an empty password
// gives this 32-character string.
TEST(StreamKey, IsTheHexTextOfMD5) {
  EXPECT_EQ(toolbox::ToString(StreamKey("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MakeSSKey, MatchesEVPBytesToKey) {
  // The empty password by hand: MD5("") then MD5(MD5("")).
  EXPECT_EQ(MakeSSKey(""),
            Hex("d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f"));
  // These passwords are 1, 13 and 300 bytes long. EVP_BytesToKey with no salt and one round is the
  // reference; only its 32 key bytes are compared, and its iv output is ignored.
  for (std::string pw : {std::string("x"), std::string("correct horse"), std::string(300, 'p')}) {
    uint8_t key[32], iv[16];
    EVP_BytesToKey(EVP_aes_256_cfb128(), EVP_md5(), nullptr,
                   reinterpret_cast<const uint8_t*>(pw.data()), static_cast<int>(pw.size()), 1,
                   key, iv);
    EXPECT_EQ(MakeSSKey(pw), Bytes(key, key + 32)) << pw.size();
  }
  // The stream key is hex text while MakeSSKey returns raw digest bytes, so the same password must
  // give different keys.
  EXPECT_NE(MakeSSKey("pw"), StreamKey("pw"));
}

// Sends the plaintext of a request the way a peer would: ciphertext, cut into the given pieces.
asio::awaitable<void> SendPieces(CipherConn& c, ByteView plain, size_t piece) {
  // std::min shortens the last piece so the pieces add up to exactly plain.size().
  for (size_t off = 0; off < plain.size(); off += piece) {
    EXPECT_FALSE(co_await c.Write(plain.subspan(off, std::min(piece, plain.size() - off))));
    co_await Pause(2ms);
  }
}

TEST(ReadRequest, Cases) {
  struct Case {
    const char* name;
    Bytes plain;  // what the client sends
    size_t piece;
    bool close_after;
    std::string want_addr;  // empty: an error is wanted
    std::string want_err;
    std::string want_rest;  // application bytes that must follow the request
  };
  // ATYP 3, length byte 11, the eleven characters of the name, then port bytes 0x01 0xBB, which is
  // 443 big-endian.
  Bytes name_req = {3, 11};
  for (char ch : std::string("example.com")) name_req.push_back(static_cast<uint8_t>(ch));
  name_req.push_back(0x01);
  name_req.push_back(0xBB);
  // An IPv4 request with port 0x1F90 (8080), followed by an HTTP line in the same write.
  // ReadRequest must stop right after the port and leave the line in the stream.
  Bytes glued = {1, 127, 0, 0, 1, 0x1F, 0x90};
  for (char ch : std::string("GET / HTTP/1.1\r\n")) glued.push_back(static_cast<uint8_t>(ch));
  // ATYP 4, sixteen address bytes ending in 1, then port bytes 0 and 53.
  Bytes v6 = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53};
  // In "cut short", ReadRequest reads ATYP 1 and then needs four address bytes. Only two arrive
  // before the half-close, so the error carries the end-of-stream message.
  Case cases[] = {
      {"name one byte per segment", name_req, 1, false, "example.com:443", "", ""},
      {"glued to application data", glued, glued.size(), false, "127.0.0.1:8080", "",
       "GET / HTTP/1.1\r\n"},
      {"ipv6", v6, 3, false, "[::1]:53", "", ""},
      {"unknown type", {5, 1, 2, 3, 4, 0, 80}, 7, false, "", "Unknown address type", ""},
      {"empty host name", {3, 0, 0, 80}, 4, false, "", "Empty host name", ""},
      {"cut short", {1, 10, 0}, 3, true, "", "EOF", ""},
  };
  for (auto& tc : cases) {
    RunTask([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await toolbox::ConnectedPair();
      Bytes key = StreamKey("k"), iv(16, 9);
      auto [client, e1] = NewCipherConn(std::move(a), key, iv);
      auto [server, e2] = NewCipherConn(std::move(b), key, iv);
      auto send = [&]() -> asio::awaitable<void> {
        co_await SendPieces(client, tc.plain, tc.piece);
        if (tc.close_after) client.CloseWrite();
      };
      // The parser and the sender run concurrently. With pieces of one byte, each ReadFull inside
      // ReadRequest must loop over several reads.
      auto req = co_await (ReadRequest(server) && send());
      if (tc.want_err.empty()) {
        EXPECT_FALSE(req.err) << tc.name << ": " << req.err.Message();
        EXPECT_EQ(socks5::ToAddress(req.value.atyp, req.value.addr, req.value.port), tc.want_addr)
            << tc.name;
        // Encode must reproduce the leading bytes that were sent, so the parsed request
        // round-trips byte for byte.
        EXPECT_EQ(toolbox::ToString(req.value.Encode()),
                  toolbox::ToString(ByteView(tc.plain).subspan(0, req.value.Encode().size())))
            << tc.name;
        Bytes rest(tc.want_rest.size());
        if (!rest.empty()) EXPECT_FALSE(co_await server.ReadFull(rest));
        EXPECT_EQ(toolbox::ToString(rest), tc.want_rest) << tc.name;
      } else {
        EXPECT_EQ(req.err.Message(), tc.want_err) << tc.name;
      }
    }());
  }
}

// An IPv4 or three-letter name body of 7 bytes has h = 5, so n <= h + 2 rejects it for carrying no
// data. One more byte makes n = 8, which passes.
TEST(Datagram, ParseTable) {
  Bytes key = StreamKey("udp");
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    size_t addr_len, data_len;
  };
  Bytes v4 = {1, 10, 0, 0, 1, 0, 53};
  Bytes v4_one = v4;
  v4_one.push_back('x');
  Bytes name3 = {3, 3, 'a', 'b', 'c', 0, 53};
  Bytes name3_one = name3;
  name3_one.push_back('x');
  Bytes v6(19, 0);
  v6[0] = 4;
  Bytes v6_one = v6;
  v6_one.push_back('y');
  // "Name longer than the body" has length byte 9 but n = 7, below len + 2 = 11. "Empty body"
  // fails the n < 1 check.
  Case cases[] = {
      {"ipv4 without data (7 bytes)", v4, false, 0, 0},
      {"ipv4 with one data byte (8 bytes)", v4_one, true, 4, 1},
      {"ipv4 cut inside the address", {1, 10, 0}, false, 0, 0},
      {"name of length 0", {3, 0, 0, 53, 'x'}, false, 0, 0},
      {"name of length 3 without data (7 bytes)", name3, false, 0, 0},
      {"name of length 3 with data (8 bytes)", name3_one, true, 4, 1},
      {"name longer than the body", {3, 9, 'a', 'b', 0, 53, 'x'}, false, 0, 0},
      {"ipv6 without data", v6, false, 0, 0},
      {"ipv6 with data", v6_one, true, 16, 1},
      {"unknown type", {2, 1, 2, 3, 4, 0, 53, 'x'}, false, 0, 0},
      {"empty body", {}, false, 0, 0},
  };
  for (auto& tc : cases) {
    auto [wire, err] = EncryptDatagram(tc.body, key);
    ASSERT_FALSE(err);
    // CFB adds no padding, so the wire is the 16 IV bytes plus ciphertext as long as the body.
    ASSERT_EQ(wire.size(), tc.body.size() + 16);
    auto [d, derr] = DecryptDatagram(wire, key);
    if (!tc.ok) {
      EXPECT_EQ(derr.Message(), "Data length error") << tc.name;
      continue;
    }
    ASSERT_FALSE(derr) << tc.name << ": " << derr.Message();
    EXPECT_EQ(d.atyp, tc.body[0]) << tc.name;
    EXPECT_EQ(d.addr.size(), tc.addr_len) << tc.name;
    EXPECT_EQ(d.data.size(), tc.data_len) << tc.name;
    EXPECT_EQ(Bytes(d.addr.begin(), d.addr.end()),
              Bytes(tc.body.begin() + 1, tc.body.begin() + 1 + tc.addr_len))
        << tc.name;
    // Comparing the last bytes shows the data view runs to the end of the decrypted buffer.
    EXPECT_EQ(d.data.back(), tc.body.back()) << tc.name;
  }
  // Fifteen bytes is one short of an IV, so the failure comes from the decrypt helper, before any
  // parsing, with that helper's own message.
  Bytes short_wire(15, 0);
  EXPECT_EQ(DecryptDatagram(short_wire, key).err.Message(), "crypt data is too short");
}

// The two wires differ because each encryption draws its own random IV, yet each one still
// decrypts back to the given parts.
TEST(Datagram, EachHasItsOwnIVAndPartsRoundTrip) {
  Bytes key = MakeSSKey("udp");
  Bytes addr = {3, 'a', 'b', 'c'}, port = {0x01, 0xBB}, data = {'h', 'i'};
  auto [w1, e1] = EncryptDatagram(3, addr, port, data, key);
  auto [w2, e2] = EncryptDatagram(3, addr, port, data, key);
  EXPECT_NE(w1, w2);
  auto [d, err] = DecryptDatagram(w1, key);
  ASSERT_FALSE(err);
  EXPECT_EQ(Bytes(d.addr.begin(), d.addr.end()), addr);
  EXPECT_EQ(Bytes(d.port.begin(), d.port.end()), port);
  EXPECT_EQ(Bytes(d.data.begin(), d.data.end()), data);
}

// A Shadowsocks peer keeps one IV per direction; the relays' opening steps must make a single
// CipherConn agree with it.
TEST(Relay, ServerIVStepLetsAFreshCFBStreamDecrypt) {
  RunTask([]() -> asio::awaitable<void> {
    Bytes key = MakeSSKey("ss");
    Bytes iv_c(16, 3);
    auto [peer, server_end] = co_await toolbox::ConnectedPair();
    auto [remote_far, remote] = co_await toolbox::ConnectedPair();
    auto [client, err] = NewCipherConn(std::move(server_end), key, iv_c);
    auto drive = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await remote_far.Write(toolbox::View("hello from the destination")));
      remote_far.CloseWrite();
      // The first 16 bytes are the server's IV; the rest is CFB from that IV.
      Bytes iv_s = co_await ReadN(peer, 16);
      // 26 is the length of "hello from the destination".
      Bytes rest = co_await ReadN(peer, 26);
      auto [dec, derr] = toolbox::AESCFBStream::New(key, iv_s, false);
      EXPECT_FALSE(derr);
      dec.Apply(rest.data(), rest.size());
      EXPECT_EQ(toolbox::ToString(rest), "hello from the destination");
      // The destination's end reaches the client as a half-close.
      uint8_t one;
      // remote_far's half-close ends the downstream copy with EOF, which RelayServerSide passes on
      // as a half-close, so the peer reads EOF. peer.Close then ends the upstream direction and
      // lets the relay return.
      auto [n, rerr] = co_await peer.Read({&one, 1});
      EXPECT_EQ(rerr, toolbox::ErrEOF());
      peer.Close();
    };
    // The relay and the driver run together, and the test ends only when both have finished.
    co_await (RelayServerSide(client, remote, true) && drive());
  }());
}

TEST(Relay, ClientDiscardStepFollowsTheServersOwnIV) {
  RunTask([]() -> asio::awaitable<void> {
    Bytes key = MakeSSKey("ss");
    auto [client_end, peer] = co_await toolbox::ConnectedPair();
    auto [app_far, app] = co_await toolbox::ConnectedPair();
    auto [server, err] = NewCipherConn(std::move(client_end), key, Bytes(16, 5));
    auto drive = [&]() -> asio::awaitable<void> {
      // The peer answers with an IV of its own and data encrypted from it.
      Bytes iv_s(16, 0xA5);
      Bytes msg = toolbox::ToBytes("answer");
      auto [enc, eerr] = toolbox::AESCFBStream::New(key, iv_s, true);
      enc.Apply(msg.data(), msg.size());
      Bytes wire = iv_s;
      wire.insert(wire.end(), msg.begin(), msg.end());
      EXPECT_FALSE(co_await peer.Write(wire));
      EXPECT_EQ(toolbox::ToString(co_await ReadN(app_far, 6)), "answer");
      // The application's end closes the whole connection.
      app_far.Close();
      uint8_t one;
      auto [n, rerr] = co_await peer.Read({&one, 1});
      // The peer's read only has to fail; it may see end of stream or another error, so no exact
      // error is expected.
      EXPECT_TRUE(rerr);
    };
    co_await (RelayClientSide(server, app, true) && drive());
  }());
}

}  // namespace
}  // namespace fenro
