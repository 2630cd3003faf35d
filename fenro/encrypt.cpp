// Frames, sealed datagrams, keys, nonces and the freshness window of the encrypted protocol.
#include "fenro/encrypt.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "toolbox/random.h"
#include "toolbox/runtime.h"

namespace fenro {

// Each error is a function-local static built once, so every call returns the same object; callers
// such as CheckFreshness and Decrypt compare results with == against it.
const Error& ErrExpiredRequest() {
  static const Error e = Error::New("Expired request");
  return e;
}
const Error& ErrDataLength() {
  static const Error e = Error::New("Data length error");
  return e;
}
const Error& ErrMissToken() {
  static const Error e = Error::New("Miss Token");
  return e;
}
const Error& ErrShortRequest() {
  static const Error e = Error::New("Request too short");
  return e;
}
const Error& ErrAddressType() {
  static const Error e = Error::New("Unsupported address type");
  return e;
}

namespace {

// Refusals of this file alone: a payload over kMaxFramePayload on sending, and a sealed length
// under kTagSize on reading.
const Error& ErrFrameTooLong() {
  static const Error e = Error::New("Frame payload too long");
  return e;
}
const Error& ErrFrameLength() {
  static const Error e = Error::New("Invalid frame length");
  return e;
}

// Guards the pause source, so SetExpiredPause may replace it while connections call ExpiredPause.
std::mutex pause_mu;
std::function<int64_t()>& PauseSource() {
  // A function-local static, so the default source exists on first use whatever the order of
  // static initialization; it draws with toolbox::Random(1, 600).
  static std::function<int64_t()> f = [] { return toolbox::Random(1, 600); };
  return f;
}

int64_t ExpiredPause() {
  std::lock_guard lock(pause_mu);
  // The source is called under the lock; a replacement takes effect from the next stale request.
  return PauseSource()();
}

ByteView Label() { return toolbox::View(kProtocolLabel); }

// Reads two bytes as a big-endian number: {0x00, 0x21} gives 33.
uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Plain bytes read at once by a sending direction: many frames per read and per write.
constexpr size_t kSealBlock = 32 * 1024;

}  // namespace

void SetExpiredPause(std::function<int64_t()> pause) {
  std::lock_guard lock(pause_mu);
  PauseSource() = std::move(pause);
}

Nonce NextNonce(ByteView n) {
  // Only the first two bytes of n count, and n shorter than two bytes counts as 0. For n starting
  // 0xff, 0x01: v = 255 + 256 + 1 = 512, giving {0x00, 0x02}. For 0xff, 0xff: v = 65536, which
  // masks to {0, 0}.
  unsigned v = (n.size() >= 2 ? n[0] + 256u * n[1] : 0u) + 1u;
  // Value-initialised, so the ten bytes after the counter are zero whatever n held. From the first
  // step on, the later salt bytes no longer appear in any nonce.
  Nonce next{};
  next[0] = static_cast<uint8_t>(v & 0xff);
  next[1] = static_cast<uint8_t>((v >> 8) & 0xff);
  return next;
}

std::string Timestamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds since the Unix epoch, as decimal digits with no padding.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Error CheckTimestamp(ByteView stamp, int64_t now) {
  if (stamp.size() < kTimestampSize) return ErrShortRequest();
  // Bytes past the tenth are ignored, so a plaintext that starts with the stamp can be passed
  // whole.
  stamp = stamp.first(kTimestampSize);
  size_t i = 0;
  bool negative = false;
  // At most one leading sign is accepted; every remaining byte must be a digit.
  if (stamp[0] == '+' || stamp[0] == '-') {
    negative = stamp[0] == '-';
    i = 1;
  }
  int64_t value = 0;
  for (; i < stamp.size(); ++i) {
    if (stamp[i] < '0' || stamp[i] > '9') {
      std::string shown;
      // The parse error shows the ten bytes with non-printable ones replaced by '?'. It is never
      // ErrExpiredRequest, so no pause follows it.
      for (uint8_t b : stamp) shown.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?');
      return Error::New("invalid timestamp \"" + shown + "\"");
    }
    // Ten digits at most, so the value stays well inside int64_t.
    value = value * 10 + (stamp[i] - '0');
  }
  if (negative) value = -value;
  // Only age is limited. With now = 1700000000, a stamp of 1699999910 is 90 seconds old and
  // passes, while 1699999909 is 91 and expires. A future stamp gives a negative difference and
  // passes.
  if (now - value > kMaxRequestAge) return ErrExpiredRequest();
  return {};
}

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

asio::awaitable<void> PauseAfterStale() {
  int64_t seconds = ExpiredPause();
  // A zero or negative pause skips the sleep; only this coroutine is suspended.
  if (seconds > 0) co_await toolbox::Sleep(std::chrono::seconds(seconds));
}

asio::awaitable<Error> CheckFreshness(ByteView stamp) {
  Error err = CheckTimestamp(stamp, NowSeconds());
  // Only expiry is held back; length and parse errors return at once.
  if (err == ErrExpiredRequest()) co_await PauseAfterStale();
  co_return err;
}

Result<toolbox::KeyAndSalt> PrepareKey(ByteView p) {
  return toolbox::HkdfSha256RandomSalt(p, Label(), kSaltSize);
}

Result<Bytes> GetKey(ByteView p, ByteView n) {
  // The salt size is checked before key derivation, so a received salt of the wrong length never
  // reaches HKDF.
  if (n.size() != kSaltSize) return {{}, ErrShortRequest()};
  return toolbox::HkdfSha256WithSalt(p, n, Label());
}

asio::awaitable<Result<Nonce>> WriteTo(TcpConn& c, ByteView d, ByteView k, ByteView n,
                                       bool needTime) {
  if (n.size() != kSaltSize) co_return Result<Nonce>{{}, ErrShortRequest()};
  // A sealer made for this call alone, whose nonce chain starts at n.
  auto [sealer, err] = FrameSealer::New(k, n);
  if (err) co_return Result<Nonce>{{}, err};
  if (auto werr = co_await sealer.SendFrame(c, d, needTime)) co_return Result<Nonce>{{}, werr};
  // After one frame the sealer's nonce is the payload nonce, two NextNonce steps past n.
  co_return Result<Nonce>{sealer.nonce(), {}};
}

asio::awaitable<Result<Frame>> ReadFrom(TcpConn& c, ByteView k, ByteView n, bool hasTime) {
  using R = Result<Frame>;
  auto [gcm, err] = toolbox::AESGCM::New(k);
  if (err) co_return R{{}, err};
  // The length block: the 2-byte length sealed with its 16-byte tag, 18 bytes in all.
  uint8_t block[kLengthBlockSize];
  // ReadFull reads exactly these bytes, so whatever follows the frame stays in the connection for
  // the next call.
  if (auto rerr = co_await c.ReadFull(block)) co_return R{{}, rerr};
  Nonce length_nonce = NextNonce(n);
  uint8_t len[2];
  // With a wrong key, authentication fails here on the first 18 bytes, before any payload length
  // is trusted.
  if (auto oerr = gcm.Open(len, ByteView(block, sizeof block), length_nonce)) co_return R{{}, oerr};
  size_t sealed = BigEndian16(len);
  // The sealed length includes the tag, so anything under 16 cannot be a frame; two bytes cap it
  // at 65535.
  if (sealed < kTagSize) co_return R{{}, ErrFrameLength()};
  Bytes buf(sealed);
  if (auto rerr = co_await c.ReadFull(buf)) co_return R{{}, rerr};
  Frame f;
  f.nonce = NextNonce(length_nonce);
  // The plaintext is the sealed length minus the tag: 33 sealed bytes give 17.
  f.payload.resize(sealed - kTagSize);
  if (auto oerr = gcm.Open(f.payload.data(), buf, f.nonce)) co_return R{{}, oerr};
  if (hasTime) {
    if (f.payload.size() < kTimestampSize) co_return R{{}, ErrShortRequest()};
    if (auto terr = co_await CheckFreshness(f.payload)) co_return R{{}, terr};
    // Freshness is checked on the first ten bytes, which are then stripped so the caller sees only
    // its own data.
    f.payload.erase(f.payload.begin(), f.payload.begin() + kTimestampSize);
  }
  co_return R{std::move(f), {}};
}

Result<Bytes> Encrypt(ByteView p, ByteView b) {
  // The timestamp leads the plaintext, where OpenDatagram reads it.
  std::string stamp = Timestamp();
  Bytes plain;
  plain.reserve(stamp.size() + b.size());
  plain.insert(plain.end(), stamp.begin(), stamp.end());
  plain.insert(plain.end(), b.begin(), b.end());
  auto [ks, err] = PrepareKey(p);
  if (err) return {{}, err};
  // The layout is salt (12), ciphertext, then tag (16). A 107-byte b gives 12 + 10 + 107 + 16 =
  // 145. The key is fresh for each datagram, and its salt also serves as the AES-GCM nonce.
  Bytes out(kSaltSize + plain.size() + kTagSize);
  std::memcpy(out.data(), ks.salt.data(), kSaltSize);
  if (auto serr = toolbox::AESGCMSeal(out.data() + kSaltSize, plain, ks.key, ks.salt)) {
    return {{}, serr};
  }
  return {std::move(out), {}};
}

Result<ByteView> CheckToken(ByteView plain, plugin::TokenChecker& checker) {
  if (plain.size() < 2) return {{}, ErrShortRequest()};
  // A token block is a 2-byte big-endian length followed by the token. {0, 10, ...} needs at least
  // 12 bytes, and a plaintext starting 01 01 asks for 257.
  size_t t = BigEndian16(plain.data());
  if (plain.size() < 2 + t) return {{}, ErrShortRequest()};
  // The checker's own error is returned unchanged.
  if (auto err = checker.Check(plain.subspan(2, t))) return {{}, err};
  return {plain.subspan(2 + t), {}};
}

Result<Bytes> WithToken(plugin::TokenGetter* getter, ByteView block) {
  // Without a getter, block is copied as it is, with no length prefix.
  if (!getter) return {Bytes(block.begin(), block.end()), {}};
  auto [token, err] = getter->Get();
  if (err) return {{}, err};
  if (token.empty()) return {{}, ErrMissToken()};
  // The length must fit the two-byte prefix.
  if (token.size() > 0xffff) return {{}, Error::New("Token too long")};
  Bytes out;
  out.reserve(2 + token.size() + block.size());
  out.push_back(static_cast<uint8_t>(token.size() >> 8));
  out.push_back(static_cast<uint8_t>(token.size() & 0xff));
  out.insert(out.end(), token.begin(), token.end());
  out.insert(out.end(), block.begin(), block.end());
  return {std::move(out), {}};
}

Result<Opened> OpenDatagram(ByteView p, ByteView b, plugin::TokenChecker* checker) {
  using R = Result<Opened>;
  // Under 29 bytes there is no room for salt, tag and one byte, so the datagram is refused before
  // any key is derived.
  if (b.size() < kMinDatagram) return R{{}, ErrDataLength()};
  ByteView salt = b.first(kSaltSize);
  auto [key, kerr] = GetKey(p, salt);
  if (kerr) return R{{}, kerr};
  // The salt doubles as the nonce, as Encrypt sealed it.
  auto [plain, derr] = toolbox::AESGCMDecrypt(b.subspan(kSaltSize), key, salt);
  if (derr) return R{{}, derr};
  if (plain.size() < kTimestampSize) return R{{}, ErrShortRequest()};
  // A stale datagram fails here without pausing; Decrypt adds the pause.
  if (auto terr = CheckTimestamp(plain, NowSeconds())) return R{{}, terr};
  ByteView rest = ByteView(plain).subspan(kTimestampSize);
  if (checker) {
    auto [after, cerr] = CheckToken(rest, *checker);
    if (cerr) return R{{}, cerr};
    rest = after;
  }
  if (rest.empty()) return R{{}, ErrShortRequest()};
  Opened o;
  o.atyp = rest[0];
  size_t addr_len = 0;
  // Address lengths: ATYP 1 gives 4 bytes, ATYP 4 gives 16, and ATYP 3 gives the length byte plus
  // the name, which addr keeps. ATYP 3 with length 11 gives addr_len 12.
  switch (o.atyp) {
    case 1:
      addr_len = 4;
      break;
    case 4:
      addr_len = 16;
      break;
    case 3:
      if (rest.size() < 2) return R{{}, ErrShortRequest()};
      addr_len = 1 + size_t{rest[1]};
      break;
    default:
      return R{{}, ErrAddressType()};
  }
  // ATYP, the address and a 2-byte port must all fit. ATYP 3 with a name length of 5 needs 9
  // bytes.
  if (rest.size() < 1 + addr_len + 2) return R{{}, ErrShortRequest()};
  o.addr.assign(rest.begin() + 1, rest.begin() + 1 + addr_len);
  o.port.assign(rest.begin() + 1 + addr_len, rest.begin() + 3 + addr_len);
  // Whatever follows the port is data, and it may be empty.
  o.data.assign(rest.begin() + 3 + addr_len, rest.end());
  return R{std::move(o), {}};
}

asio::awaitable<Result<Opened>> Decrypt(ByteView p, ByteView b, plugin::TokenChecker* checker) {
  auto opened = OpenDatagram(p, b, checker);
  // Only expiry pauses, and the same result is returned after the pause.
  if (opened.err == ErrExpiredRequest()) co_await PauseAfterStale();
  co_return opened;
}

Result<FrameSealer> FrameSealer::New(ByteView key, ByteView salt) {
  if (salt.size() != kSaltSize) return {{}, ErrShortRequest()};
  auto [gcm, err] = toolbox::AESGCM::New(key);
  if (err) return {{}, err};
  FrameSealer s;
  s.gcm_ = std::move(gcm);
  // nonce_ and salt_ both start as the salt: nonce_ advances with every frame, while salt_ stays
  // for HoldSalt.
  std::memcpy(s.nonce_.data(), salt.data(), kSaltSize);
  std::memcpy(s.salt_.data(), salt.data(), kSaltSize);
  return {std::move(s), {}};
}

void FrameSealer::HoldSalt() {
  held_.assign(salt_.begin(), salt_.end());
  // Clearing opening_ keeps HoldsOpening false, so SealCopy does not wait for the application on a
  // held salt.
  opening_ = false;
}

void FrameSealer::HoldOpening(Bytes opening, toolbox::Clock::duration wait) {
  held_ = std::move(opening);
  opening_ = true;
  opening_wait_ = wait;
}

void FrameSealer::PutHeld(uint8_t* out) {
  if (held_.empty()) return;
  std::memcpy(out, held_.data(), held_.size());
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  Bytes().swap(held_);  // a connection keeps no buffer for the rest of its life
}

asio::awaitable<Error> FrameSealer::Flush(TcpConn& c) {
  // With nothing held, no write is made.
  if (held_.empty()) co_return Error{};
  Bytes held = std::move(held_);
  // A moved-from vector's state is unspecified; clearing it makes held_ surely empty, so
  // HoldsOpening turns false and the bytes cannot leave twice.
  held_.clear();
  co_return co_await c.Write(held);
}

Error FrameSealer::SealFrame(uint8_t* out, ByteView d) {
  if (d.size() > kMaxFramePayload) return ErrFrameTooLong();
  size_t sealed = d.size() + kTagSize;
  // The length counts the tag: a 7-byte d gives 23 = {0x00, 0x17}.
  uint8_t len[2] = {static_cast<uint8_t>(sealed >> 8), static_cast<uint8_t>(sealed & 0xff)};
  // Each frame uses two nonces, the length block at nonce_ + 1 and the payload at + 2. nonce_
  // moves only after both seals succeed, so a failure leaves the chain where it was.
  Nonce length_nonce = NextNonce(nonce_);
  if (auto err = gcm_.Seal(out, ByteView(len, 2), length_nonce)) return err;
  Nonce payload_nonce = NextNonce(length_nonce);
  // The payload follows the 18-byte length block, so out needs d.size() + 34 bytes.
  if (auto err = gcm_.Seal(out + kLengthBlockSize, d, payload_nonce)) return err;
  nonce_ = payload_nonce;
  return {};
}

asio::awaitable<Error> FrameSealer::SendFrame(TcpConn& c, ByteView d, bool needTime) {
  Bytes stamped;
  // The stamp goes inside the same frame, as the first ten bytes that ReadFrom checks and strips.
  if (needTime) {
    std::string stamp = Timestamp();
    stamped.reserve(stamp.size() + d.size());
    stamped.insert(stamped.end(), stamp.begin(), stamp.end());
    stamped.insert(stamped.end(), d.begin(), d.end());
    d = stamped;
  }
  // Checked after stamping, so the limit counts the stamp.
  if (d.size() > kMaxFramePayload) co_return ErrFrameTooLong();
  size_t head = held_.size();
  size_t need = head + d.size() + kLengthBlockSize + kTagSize;
  // Left uninitialised: PutHeld and SealFrame write every one of the need bytes.
  auto out = std::make_unique_for_overwrite<uint8_t[]>(need);
  PutHeld(out.get());
  if (auto err = SealFrame(out.get() + head, d)) co_return err;
  co_return co_await c.Write(ByteView(out.get(), need));
}

asio::awaitable<Error> FrameSealer::Send(TcpConn& c, ByteView d) {
  // The frame count is rounded up, and an empty d still sends one empty frame of 34 bytes. For
  // 5000 bytes: 3 frames (2048, 2048, 904), and need = head + 5000 + 3 × 34.
  size_t frames = d.empty() ? 1 : (d.size() + kFramePiece - 1) / kFramePiece;
  size_t head = held_.size();
  size_t need = head + d.size() + frames * (kLengthBlockSize + kTagSize);
  toolbox::Block block;
  std::unique_ptr<uint8_t[]> large;
  uint8_t* out;
  // A borrowed block when everything fits, otherwise a heap buffer of exactly need bytes.
  if (need <= toolbox::Block::kSize) {
    block = toolbox::Block::Borrow();
    out = block.data();
  } else {
    large = std::make_unique_for_overwrite<uint8_t[]>(need);
    out = large.get();
  }
  PutHeld(out);
  size_t at = head;
  for (size_t i = 0; i < frames; ++i) {
    ByteView piece = d.subspan(i * kFramePiece, std::min(kFramePiece, d.size() - i * kFramePiece));
    if (auto err = SealFrame(out + at, piece)) co_return err;
    // Each frame takes its piece plus 34 bytes of length block and tag.
    at += piece.size() + kLengthBlockSize + kTagSize;
  }
  co_return co_await c.Write(ByteView(out, at));
}

Result<FrameOpener> FrameOpener::New(ByteView key, ByteView salt) {
  if (salt.size() != kSaltSize) return {{}, ErrShortRequest()};
  auto [gcm, err] = toolbox::AESGCM::New(key);
  if (err) return {{}, err};
  FrameOpener o;
  o.gcm_ = std::move(gcm);
  // The opener's chain starts at the salt, like the sender's.
  std::memcpy(o.nonce_.data(), salt.data(), kSaltSize);
  return {std::move(o), {}};
}

Result<bool> FrameOpener::FrameReady() {
  // With nothing pending, the unread bytes begin with a length block.
  if (pending_ == 0) {
    // Fewer than 18 unread bytes is "not yet", not an error.
    if (end_ - begin_ < kLengthBlockSize) return {false, {}};
    Nonce length_nonce = NextNonce(nonce_);
    uint8_t len[2];
    if (auto err = gcm_.Open(len, ByteView(in_.data() + begin_, kLengthBlockSize), length_nonce)) {
      return {false, err};
    }
    size_t sealed = BigEndian16(len);
    if (sealed < kTagSize) return {false, ErrFrameLength()};
    // nonce_, begin_ and pending_ change only after the length block opens, so a failed open
    // leaves the state as it was.
    nonce_ = length_nonce;
    begin_ += kLengthBlockSize;
    pending_ = sealed;
  }
  // Ready once the whole sealed payload, tag included, is buffered.
  return {end_ - begin_ >= pending_, {}};
}

Result<size_t> FrameOpener::OpenReady(uint8_t* out) {
  // Requires a true FrameReady; the payload nonce comes one step after the length nonce that
  // FrameReady stored.
  Nonce payload_nonce = NextNonce(nonce_);
  if (auto err = gcm_.Open(out, ByteView(in_.data() + begin_, pending_), payload_nonce)) {
    return {0, err};
  }
  nonce_ = payload_nonce;
  begin_ += pending_;
  // The returned size excludes the tag; clearing pending_ makes the next FrameReady read a length
  // block.
  size_t n = pending_ - kTagSize;
  pending_ = 0;
  return {n, {}};
}

// Reads until one whole frame is in the input block (its length block already opened).
asio::awaitable<Error> FrameOpener::Fill(TcpConn& c) {
  constexpr size_t size = toolbox::Block::kSize;
  for (;;) {
    auto [ready, rerr] = FrameReady();
    if (rerr) co_return rerr;
    if (ready) co_return Error{};
    // What is still missing: the pending sealed payload, or else a length block.
    size_t need = pending_ ? pending_ : kLengthBlockSize;
    if (!in_) in_ = toolbox::Block::Borrow();
    // An emptied buffer starts over at the front.
    if (begin_ == end_) begin_ = end_ = 0;
    // Unread bytes move to the front when the space after begin_ cannot hold the next need, or
    // when the buffer is full to its end. Example: 100 bytes of room left with pending_ = 1000
    // forces the move.
    if (size - begin_ < need || end_ == size) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // TryRead does not block; n == 0 means no bytes are available now.
    auto [n, err] = c.TryRead(std::span<uint8_t>(in_.data() + end_, size - end_));
    if (err) co_return err;
    if (n > 0) {
      end_ += n;
      continue;
    }
    // Both blocks go back only when nothing unread remains, so a partial frame keeps the input
    // block. Releasing out_ ends the view given out by the previous call.
    if (begin_ == end_) {
      in_.Release();
      out_.Release();
    }
    // Suspends until the peer sends more, then the loop retries.
    if (auto werr = co_await c.WaitReadable()) co_return werr;
  }
}

asio::awaitable<Result<std::span<uint8_t>>> FrameOpener::Next(TcpConn& c) {
  using R = Result<std::span<uint8_t>>;
  if (auto ferr = co_await Fill(c)) co_return R{{}, ferr};
  if (!out_) out_ = toolbox::Block::Borrow();
  auto [n, err] = OpenReady(out_.data());
  if (err) co_return R{{}, err};
  co_return R{std::span<uint8_t>(out_.data(), n), {}};
}

asio::awaitable<Result<std::span<uint8_t>>> FrameOpener::NextBatch(TcpConn& c) {
  using R = Result<std::span<uint8_t>>;
  if (auto ferr = co_await Fill(c)) co_return R{{}, ferr};
  // The joined payloads are never longer than the sealed bytes they came from, all of which sit
  // in the input block, and the output block is as large as it.
  if (!out_) out_ = toolbox::Block::Borrow();
  // Each payload is written right after the previous one, so total is also the next write offset.
  size_t total = 0;
  for (;;) {
    auto [n, err] = OpenReady(out_.data() + total);
    if (err) co_return R{{}, err};
    total += n;
    // Only frames already whole in the buffer are opened; the batch makes no further read.
    auto [ready, rerr] = FrameReady();
    if (rerr) co_return R{{}, rerr};
    if (!ready) break;
  }
  co_return R{std::span<uint8_t>(out_.data(), total), {}};
}

asio::awaitable<Error> SealCopy(TcpConn& from, TcpConn& to, FrameSealer& sealer, int deadline) {
  // Held only while data flows; an idle direction gives it back and waits.
  toolbox::Block buf;
  // The application's first bytes, when they come within the sealer's wait, leave in one
  // segment with the opening.
  if (sealer.HoldsOpening() && !co_await from.WaitReadableFor(sealer.OpeningWait())) {
    // Reached when nothing arrived within the wait: the opening leaves alone. Otherwise the first
    // Send below carries it in front of the bytes.
    if (auto ferr = co_await sealer.Flush(to)) co_return ferr;
  }
  for (;;) {
    // Renewed before every read, so the deadline bounds each wait for data rather than the whole
    // copy.
    if (deadline > 0) from.SetDeadline(toolbox::DeadlineIn(deadline));
    if (!buf) buf = toolbox::Block::Borrow();
    // Reads at most kSealBlock bytes into the borrowed block.
    auto [n, err] = from.TryRead(std::span<uint8_t>(buf.data(), kSealBlock));
    if (err) {
      // An application that half-closes without sending still gets its destination's answer.
      if (err == toolbox::ErrEOF() && sealer.HoldsOpening()) {
        // On EOF the held opening still goes out before the error is returned.
        if (auto ferr = co_await sealer.Flush(to)) co_return ferr;
      }
      co_return err;
    }
    if (n == 0) {
      // The block goes back before the wait, so an idle direction holds none.
      buf.Release();
      if (auto werr = co_await from.WaitReadable()) co_return werr;
      continue;
    }
    // Send cuts the bytes into frames, with any held bytes in front of the first.
    if (auto werr = co_await sealer.Send(to, ByteView(buf.data(), n))) co_return werr;
  }
}

asio::awaitable<Error> OpenCopy(TcpConn& from, TcpConn& to, FrameOpener& opener, int deadline) {
  for (;;) {
    if (deadline > 0) from.SetDeadline(toolbox::DeadlineIn(deadline));
    // The deadline set above bounds NextBatch's waits for input.
    auto [payload, err] = co_await opener.NextBatch(from);
    if (err) co_return err;
    // Empty frames give an empty batch, which is skipped with no write.
    if (payload.empty()) continue;
    if (auto werr = co_await to.Write(payload)) co_return werr;
  }
}

}  // namespace fenro
