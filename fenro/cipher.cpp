// The AES-256-CFB connection wrapper, the stream handshake, request, datagram and relays.
#include "fenro/cipher.h"

#include <cstring>
#include <memory>

#include "fenro/util.h"
#include "toolbox/block.h"
#include "toolbox/log.h"
#include "toolbox/md5.h"
#include "toolbox/runtime.h"

namespace fenro {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIVSize = 16;
// Large reads keep the per-byte cost of system calls low on bulk transfers.
constexpr size_t kRelayBuffer = 64 * 1024;

const Error& ErrInvalidIV() {
  static const Error e = Error::New("Invalid IV length");
  return e;
}
const Error& ErrUnknownAddressType() {
  static const Error e = Error::New("Unknown address type");
  return e;
}
const Error& ErrDataLength() {
  static const Error e = Error::New("Data length error");
  return e;
}

}  // namespace

const Error& ErrEmptyHost() {
  static const Error e = Error::New("Empty host name");
  return e;
}

Result<CipherConn> NewCipherConn(toolbox::TcpConn c, ByteView key, ByteView iv) {
  if (iv.size() != kIVSize) return {{}, ErrInvalidIV()};
  Bytes k(kKeySize, 0);
  std::memcpy(k.data(), key.data(), std::min(key.size(), kKeySize));
  auto [dec, derr] = toolbox::AESCFBStream::New(k, iv, false);
  if (derr) return {{}, derr};
  auto [enc, eerr] = toolbox::AESCFBStream::New(k, iv, true);
  if (eerr) return {{}, eerr};
  CipherConn cc;
  cc.c_ = std::move(c);
  cc.sr_ = std::move(dec);
  cc.sw_ = std::move(enc);
  return {std::move(cc), {}};
}

asio::awaitable<Result<size_t>> CipherConn::Read(std::span<uint8_t> buf) {
  auto [n, err] = co_await c_.Read(buf);
  if (n > 0) sr_.Apply(buf.data(), n);
  co_return Result<size_t>{n, err};
}

Result<size_t> CipherConn::TryRead(std::span<uint8_t> buf) {
  auto [n, err] = c_.TryRead(buf);
  if (n > 0) sr_.Apply(buf.data(), n);
  return {n, err};
}

asio::awaitable<Error> CipherConn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = co_await Read(buf.subspan(got));
    if (err) co_return err;
    got += n;
  }
  co_return Error{};
}

asio::awaitable<Error> CipherConn::Write(ByteView data) {
  wbuf_.resize(data.size());
  sw_.Apply(data.data(), wbuf_.data(), data.size());
  co_return co_await Send(wbuf_);
}

asio::awaitable<Error> CipherConn::WriteInPlace(std::span<uint8_t> data) {
  sw_.Apply(data.data(), data.size());
  co_return co_await Send(data);
}

void CipherConn::Prepend(ByteView data) {
  size_t at = head_.size();
  head_.insert(head_.end(), data.begin(), data.end());
  sw_.Apply(head_.data() + at, data.size());
}

void CipherConn::HoldOpening(ByteView request) {
  Prepend(request);
  opening_ = true;
}

asio::awaitable<Error> CipherConn::Flush() {
  if (head_.empty()) co_return Error{};
  Bytes head = std::move(head_);
  head_.clear();
  co_return co_await c_.Write(head);
}

asio::awaitable<Error> CipherConn::Send(std::span<const uint8_t> data) {
  if (head_.empty()) co_return co_await c_.Write(data);
  Bytes head = std::move(head_);
  head_.clear();
  std::array<asio::const_buffer, 2> both = {asio::buffer(head), asio::buffer(data.data(), data.size())};
  co_return co_await c_.WriteV(both);
}

Bytes StreamKey(std::string_view password) { return toolbox::ToBytes(toolbox::MD5(password)); }

asio::awaitable<Result<CipherConn>> WrapClientCipherConn(toolbox::TcpConn c, ByteView key) {
  std::array<uint8_t, kIVSize> iv;
  if (auto err = toolbox::RandomBytes(iv)) co_return Result<CipherConn>{{}, err};
  auto wrapped = NewCipherConn(std::move(c), key, iv);
  if (!wrapped.err) wrapped.value.head_.assign(iv.begin(), iv.end());
  co_return wrapped;
}

asio::awaitable<Result<CipherConn>> WrapServerCipherConn(toolbox::TcpConn c, ByteView key) {
  std::array<uint8_t, kIVSize> iv;
  if (auto err = co_await c.ReadFull(iv)) co_return Result<CipherConn>{{}, err};
  co_return NewCipherConn(std::move(c), key, iv);
}

Bytes StreamRequest::Encode() const {
  Bytes b;
  b.reserve(1 + addr.size() + 2);
  b.push_back(atyp);
  b.insert(b.end(), addr.begin(), addr.end());
  b.insert(b.end(), port.begin(), port.end());
  return b;
}

asio::awaitable<Result<StreamRequest>> ReadRequest(CipherConn& c) {
  using R = Result<StreamRequest>;
  StreamRequest a;
  uint8_t atyp = 0;
  if (auto err = co_await c.ReadFull({&atyp, 1})) co_return R{{}, err};
  a.atyp = atyp;
  switch (atyp) {
    case 1:
      a.addr.resize(4);
      break;
    case 4:
      a.addr.resize(16);
      break;
    case 3: {
      uint8_t len = 0;
      if (auto err = co_await c.ReadFull({&len, 1})) co_return R{{}, err};
      if (len == 0) co_return R{{}, ErrEmptyHost()};
      a.addr.resize(1 + len);
      a.addr[0] = len;
      if (auto err = co_await c.ReadFull(std::span<uint8_t>(a.addr).subspan(1))) {
        co_return R{{}, err};
      }
      break;
    }
    default:
      co_return R{{}, ErrUnknownAddressType()};
  }
  if (atyp != 3) {
    if (auto err = co_await c.ReadFull(a.addr)) co_return R{{}, err};
  }
  if (auto err = co_await c.ReadFull(a.port)) co_return R{{}, err};
  co_return R{std::move(a), {}};
}

Result<Bytes> EncryptDatagram(ByteView body, ByteView key) {
  return toolbox::AESCFBEncrypt(body, key);
}

Result<Bytes> EncryptDatagram(uint8_t atyp, ByteView addr, ByteView port, ByteView data,
                              ByteView key) {
  Bytes body;
  body.reserve(1 + addr.size() + port.size() + data.size());
  body.push_back(atyp);
  body.insert(body.end(), addr.begin(), addr.end());
  body.insert(body.end(), port.begin(), port.end());
  body.insert(body.end(), data.begin(), data.end());
  return toolbox::AESCFBEncrypt(body, key);
}

Result<StreamDatagram> DecryptDatagram(std::span<uint8_t> cd, ByteView key) {
  auto [p, err] = toolbox::AESCFBDecrypt(cd, key);
  if (err) return {{}, err};
  const size_t n = p.size();
  if (n < 1) return {{}, ErrDataLength()};
  StreamDatagram d;
  d.atyp = p[0];
  size_t h = 0;  // address-block length without the port
  switch (d.atyp) {
    case 1:
      if (n < 5) return {{}, ErrDataLength()};
      h = 5;
      d.addr = ByteView(p.data() + 1, 4);
      break;
    case 4:
      if (n < 17) return {{}, ErrDataLength()};
      h = 17;
      d.addr = ByteView(p.data() + 1, 16);
      break;
    case 3: {
      if (n < 2) return {{}, ErrDataLength()};
      size_t len = p[1];
      if (len == 0 || n < len + 2) return {{}, ErrDataLength()};
      h = len + 2;
      d.addr = ByteView(p.data() + 1, len + 1);
      break;
    }
    default:
      return {{}, ErrDataLength()};
  }
  if (n <= h + 2) return {{}, ErrDataLength()};
  d.port = ByteView(p.data() + h, 2);
  d.data = ByteView(p.data() + h + 2, n - h - 2);
  return {d, {}};
}

namespace {

// Copies from one side to the other until a read or write fails. The block is held only while
// data flows; an idle direction gives it back and waits.
template <class From, class WriteFn>
asio::awaitable<Error> CopyWith(From& from, WriteFn write) {
  toolbox::Block buf;
  for (;;) {
    if (!buf) buf = toolbox::Block::Borrow();
    auto [n, err] = from.TryRead(std::span<uint8_t>(buf.data(), kRelayBuffer));
    if (err) co_return err;
    if (n == 0) {
      buf.Release();
      if (auto werr = co_await from.WaitReadable()) co_return werr;
      continue;
    }
    if (auto werr = co_await write(std::span<uint8_t>(buf.data(), n))) co_return werr;
  }
}

// Copies plain into the cipher, encrypting each read where it lies. A held opening leaves with
// the first bytes that come within kOpeningWait, else alone.
asio::awaitable<Error> CopyToCipher(toolbox::TcpConn& from, CipherConn& to) {
  if (to.HoldsOpening() && !co_await from.WaitReadableFor(kOpeningWait)) {
    if (auto err = co_await to.Flush()) co_return err;
  }
  Error err =
      co_await CopyWith(from, [&to](std::span<uint8_t> d) { return to.WriteInPlace(d); });
  // An application that half-closes without sending still gets its destination's answer.
  if (err == toolbox::ErrEOF() && to.HoldsOpening()) {
    if (auto ferr = co_await to.Flush()) co_return ferr;
  }
  co_return err;
}

// Copies the cipher's plaintext into plain.
asio::awaitable<Error> CopyFromCipher(CipherConn& from, toolbox::TcpConn& to) {
  co_return co_await CopyWith(from, [&to](std::span<uint8_t> d) {
    return to.Write(std::span<const uint8_t>(d));
  });
}

// The end of the secondary direction: a clean end of stream is passed on as a half-close, so
// the receiver learns that nothing more comes while its own direction may still finish; a
// failure ends the whole connection.
template <class Sink>
void EndSecondary(const Error& err, Sink& sink, CipherConn& cc, toolbox::TcpConn& plain) {
  if (err == toolbox::ErrEOF()) {
    sink.CloseWrite();
    return;
  }
  cc.Close();
  plain.Close();
}

}  // namespace

asio::awaitable<void> RelayServerSide(CipherConn& client, toolbox::TcpConn& remote, bool send_iv) {
  auto upstream = [&]() -> asio::awaitable<void> {
    co_await CopyFromCipher(client, remote);
    // Ending the main direction ends the connection; the closes wake the other direction.
    remote.Close();
    client.Close();
  };
  auto downstream = [&]() -> asio::awaitable<void> {
    if (send_iv) {
      // It leaves with the first reply bytes, or before the end of the stream at the latest.
      std::array<uint8_t, kIVSize> iv;
      if (Error err = toolbox::RandomBytes(iv)) {
        toolbox::Log(err.Message());
        co_return;
      }
      client.Prepend(iv);
    }
    auto err = co_await CopyToCipher(remote, client);
    if (err == toolbox::ErrEOF()) {
      if (Error ferr = co_await client.Flush()) err = ferr;
    }
    EndSecondary(err, client, client, remote);
  };
  co_await toolbox::Both(upstream(), downstream());
}

asio::awaitable<void> RelayClientSide(CipherConn& server, toolbox::TcpConn& app, bool discard_iv) {
  auto upstream = [&]() -> asio::awaitable<void> {
    co_await CopyToCipher(app, server);
    server.Close();
    app.Close();
  };
  auto downstream = [&]() -> asio::awaitable<void> {
    if (discard_iv) {
      std::array<uint8_t, kIVSize> iv;
      if (auto err = co_await server.ReadFull(iv)) {
        toolbox::Log(err.Message());
        // A server gone before its IV leaves nothing to relay; let the application see that.
        if (err == toolbox::ErrEOF()) app.CloseWrite();
        co_return;
      }
    }
    auto err = co_await CopyFromCipher(server, app);
    EndSecondary(err, app, server, app);
  };
  co_await toolbox::Both(upstream(), downstream());
}

}  // namespace fenro
