// The encrypted protocol's wire format: keys from the password, sealed TCP frames with their
// nonce chain and freshness check, token blocks, and self-contained sealed datagrams.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "plugin/plugin.h"
#include "toolbox/aes.h"
#include "toolbox/block.h"
#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"
#include "toolbox/hkdf.h"

namespace fenro {

using toolbox::Bytes;
using toolbox::ByteView;
using toolbox::Error;
using toolbox::Result;
using toolbox::TcpConn;

// HKDF info of every key. It is part of the wire: changing it breaks every peer.
inline constexpr std::string_view kProtocolLabel = "fenro";

inline constexpr size_t kSaltSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kLengthBlockSize = 2 + kTagSize;
inline constexpr size_t kTimestampSize = 10;
// L = payload + 16 must fit the 2-byte length block.
inline constexpr size_t kMaxFramePayload = 65535 - kTagSize;
// Senders never put more application bytes than this into one frame.
inline constexpr size_t kFramePiece = 2048;
inline constexpr int64_t kMaxRequestAge = 90;
// Salt, tag and at least one plaintext byte.
inline constexpr size_t kMinDatagram = kSaltSize + kTagSize + 1;

const Error& ErrExpiredRequest();  // "Expired request"
const Error& ErrDataLength();      // "Data length error": a sealed datagram under 29 bytes
const Error& ErrMissToken();       // "Miss Token": a token source gave an empty token
const Error& ErrShortRequest();    // "Request too short": plaintext ends inside a field
const Error& ErrAddressType();     // "Unsupported address type": ATYP not 1, 3 or 4

// How long a stale request is held before "Expired request", in whole seconds. The default
// draws 1..599 so a replaying prober learns nothing from the timing. Set before serving.
void SetExpiredPause(std::function<int64_t()> pause);

using Nonce = std::array<uint8_t, kSaltSize>;

// The nonce after n: its first two bytes as a little-endian counter plus one (wrapping), the
// other ten bytes zero.
Nonce NextNonce(ByteView n);

// The current Unix time as decimal text (10 characters from 2001 to 2286).
std::string Timestamp();

// Parses the 10 timestamp bytes; fails with the parse error, or with ErrExpiredRequest (without
// pausing) when the stamp is more than 90 seconds older than now. A future stamp passes.
Error CheckTimestamp(ByteView stamp, int64_t now);

// CheckTimestamp against the clock, holding a stale request for the expired pause first. Only
// the calling task waits.
asio::awaitable<Error> CheckFreshness(ByteView stamp);
// The pause that follows a stale request (ExpiredPause seconds, if any).
asio::awaitable<void> PauseAfterStale();

// A fresh 12-byte salt and the key derived from password p with it.
Result<toolbox::KeyAndSalt> PrepareKey(ByteView p);
// The key derived from password p and a received 12-byte salt n.
Result<Bytes> GetKey(ByteView p, ByteView n);

// Sends one frame holding d (the timestamp first when needTime) sealed with key k after nonce n;
// returns the payload nonce, the n of the next call.
asio::awaitable<Result<Nonce>> WriteTo(TcpConn& c, ByteView d, ByteView k, ByteView n,
                                       bool needTime);

struct Frame {
  Bytes payload;
  Nonce nonce;
};
// Reads one frame with exact reads (nothing past the frame is consumed); with hasTime checks the
// timestamp and strips it. Returns the payload nonce for the next call.
asio::awaitable<Result<Frame>> ReadFrom(TcpConn& c, ByteView k, ByteView n, bool hasTime);

// Salt followed by b, timestamped, sealed under a key drawn for this datagram alone.
Result<Bytes> Encrypt(ByteView p, ByteView b);

struct Opened {
  uint8_t atyp = 0;
  Bytes addr;  // 4 or 16 bytes, or the length byte followed by the name
  Bytes port;  // 2 bytes, big-endian
  Bytes data;
};
// Opens a sealed datagram: length, authentication, freshness (pausing when stale), the token
// block when checker is given, then the address block and data.
asio::awaitable<Result<Opened>> Decrypt(ByteView p, ByteView b, plugin::TokenChecker* checker);
// The same without the pause: a stale datagram gives ErrExpiredRequest at once, and the caller
// owes PauseAfterStale before it acts on the error.
Result<Opened> OpenDatagram(ByteView p, ByteView b, plugin::TokenChecker* checker);

// Splits a token block off the front of plain and hands the token to checker; returns the rest.
Result<ByteView> CheckToken(ByteView plain, plugin::TokenChecker& checker);

// The token block from getter (2-byte length, token) followed by block; without a getter, block
// alone. An empty or over-long token is refused.
Result<Bytes> WithToken(plugin::TokenGetter* getter, ByteView block);

// The sending half of one TCP direction: one cipher context and the nonce chain. Output space is
// borrowed per write, so an idle direction holds no buffer.
class FrameSealer {
 public:
  FrameSealer() = default;
  // key and this direction's salt, which is the first "previous nonce".
  static Result<FrameSealer> New(ByteView key, ByteView salt);

  // Holds the salt back so it leaves in front of the first frame Send writes (one segment
  // instead of two); Flush sends it alone when no frame ever comes.
  void HoldSalt();
  // Holds an opening (salt and request frame, already sealed) back likewise. The peer waits
  // for it, so SealCopy gives the application only `wait` to send its first bytes before the
  // opening leaves alone.
  void HoldOpening(Bytes opening, toolbox::Clock::duration wait);
  bool HoldsOpening() const { return !held_.empty() && opening_; }
  toolbox::Clock::duration OpeningWait() const { return opening_wait_; }
  asio::awaitable<Error> Flush(TcpConn& c);

  // One frame holding d (timestamp first when needTime), in one write.
  asio::awaitable<Error> SendFrame(TcpConn& c, ByteView d, bool needTime);
  // Cuts d into frames of at most kFramePiece bytes and sends them with one gathered write.
  asio::awaitable<Error> Send(TcpConn& c, ByteView d);

  // Seals d as one frame into out (d.size() + 34 bytes); advances the nonce.
  Error SealFrame(uint8_t* out, ByteView d);
  const Nonce& nonce() const { return nonce_; }

 private:
  // Copies the held bytes to out and lets them go.
  void PutHeld(uint8_t* out);

  toolbox::AESGCM gcm_;
  Nonce nonce_{};
  Nonce salt_{};
  Bytes held_;  // leaves in front of the next frame
  bool opening_ = false;
  toolbox::Clock::duration opening_wait_{};
};

// The receiving half of one TCP direction. Reads large chunks and opens frames out of its buffer,
// so a stream of small frames costs few reads; an idle direction holds no buffer.
class FrameOpener {
 public:
  FrameOpener() = default;
  static Result<FrameOpener> New(ByteView key, ByteView salt);

  // The next frame's payload; the view stays valid until the next call.
  asio::awaitable<Result<std::span<uint8_t>>> Next(TcpConn& c);
  // Waits for one whole frame, then opens every whole frame already received and returns their
  // payloads joined; the view stays valid until the next call. May be empty (empty frames).
  asio::awaitable<Result<std::span<uint8_t>>> NextBatch(TcpConn& c);

  const Nonce& nonce() const { return nonce_; }

 private:
  // True when one more frame is complete in the buffer; opens its length block when needed.
  Result<bool> FrameReady();
  // Opens the ready frame's payload into out; returns its length.
  Result<size_t> OpenReady(uint8_t* out);
  asio::awaitable<Error> Fill(TcpConn& c);

  toolbox::AESGCM gcm_;
  Nonce nonce_{};
  // Borrowed while data flows; given back when the input is drained and the peer goes quiet.
  // A block holds the largest frame, and joined payloads are never longer than their input.
  toolbox::Block in_;
  size_t begin_ = 0, end_ = 0;
  size_t pending_ = 0;  // sealed payload length of a frame whose length block is open; 0: none
  toolbox::Block out_;
};

// Application bytes read from `from` in large blocks go out on `to` as frames of at most
// kFramePiece bytes, until a read or write fails; returns that error (ErrEOF at the end of
// `from`). With deadline > 0, `from`'s deadline is renewed to now + deadline before each read.
asio::awaitable<Error> SealCopy(TcpConn& from, TcpConn& to, FrameSealer& sealer, int deadline);
// Frames read from `from` are opened and their payloads written to `to`, likewise.
asio::awaitable<Error> OpenCopy(TcpConn& from, TcpConn& to, FrameOpener& opener, int deadline);

}  // namespace fenro
