// The AES-256-CFB connection wrapper and the stream protocol's request and datagram codecs.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "toolbox/aes.h"
#include "toolbox/bytes.h"
#include "toolbox/conn.h"
#include "toolbox/error.h"

namespace fenro {

using toolbox::Bytes;
using toolbox::ByteView;
using toolbox::Error;
using toolbox::Result;

// A TCP connection that encrypts everything written and decrypts everything read with one
// AES-256-CFB128 key and IV; the two directions keep separate feedback registers, so one task
// may read while another writes. It owns the connection: closing it closes the connection.
// Adds no framing and no buffering: one Write is one write on the wire, one Read at most one
// read. A client's clear IV rides in front of its first write.
class CipherConn {
 public:
  CipherConn() = default;
  CipherConn(CipherConn&&) noexcept = default;
  CipherConn& operator=(CipherConn&&) noexcept = default;

  // Decrypts in place the bytes of one read; the error is the underlying read's.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // What has already arrived, decrypted in place, without waiting (0: nothing yet); with
  // WaitReadable it lets a relay hold no buffer while idle.
  Result<size_t> TryRead(std::span<uint8_t> buf);
  asio::awaitable<Error> WaitReadable() { return c_.WaitReadable(); }
  // Reads and decrypts exactly buf.size() bytes.
  asio::awaitable<Error> ReadFull(std::span<uint8_t> buf);
  // Encrypts a copy of data and writes it in one call.
  asio::awaitable<Error> Write(ByteView data);
  // Encrypts data where it lies and writes it: the relay's path, free of copies. The caller's
  // bytes are ciphertext afterwards.
  asio::awaitable<Error> WriteInPlace(std::span<uint8_t> data);
  // Encrypts data now and sends it in front of the next write.
  void Prepend(ByteView data);
  // Writes whatever still waits in front of the next write.
  asio::awaitable<Error> Flush();
  // A client's request, prepended likewise. The server waits for it, so the relay gives the
  // application only kOpeningWait to send bytes that join it before flushing it alone.
  void HoldOpening(ByteView request);
  bool HoldsOpening() const { return opening_ && !head_.empty(); }

  Error Close() { return c_.Close(); }
  Error CloseWrite() { return c_.CloseWrite(); }
  std::string LocalAddr() const { return c_.LocalAddr(); }
  std::string RemoteAddr() const { return c_.RemoteAddr(); }
  void SetDeadline(toolbox::TimePoint t) { c_.SetDeadline(t); }
  void SetReadDeadline(toolbox::TimePoint t) { c_.SetReadDeadline(t); }
  void SetWriteDeadline(toolbox::TimePoint t) { c_.SetWriteDeadline(t); }

  toolbox::TcpConn& Raw() { return c_; }

 private:
  friend Result<CipherConn> NewCipherConn(toolbox::TcpConn c, ByteView key, ByteView iv);
  friend asio::awaitable<Result<CipherConn>> WrapClientCipherConn(toolbox::TcpConn c,
                                                                  ByteView key);

  toolbox::TcpConn c_;
  toolbox::AESCFBStream sr_;  // decrypter: the bytes read
  toolbox::AESCFBStream sw_;  // encrypter: the bytes written
  Bytes wbuf_;                // reused by Write so small writes do not allocate each time
  Bytes head_;                // bytes still to go out in front of the next write
  bool opening_ = false;      // head_ carries the request

  asio::awaitable<Error> Send(std::span<const uint8_t> data);
};

// Wraps c with the key (zero-padded or cut to 32 bytes, so always AES-256) and a 16-byte IV;
// any other IV length is "Invalid IV length".
Result<CipherConn> NewCipherConn(toolbox::TcpConn c, ByteView key, ByteView iv);

// The stream key: the 32 lower-case hexadecimal characters of the password's MD5, as bytes.
Bytes StreamKey(std::string_view password);

// Client side of the handshake: wraps c with 16 random IV bytes, which go out in the clear in
// the same write as the first data (the request), saving a segment on the wire.
asio::awaitable<Result<CipherConn>> WrapClientCipherConn(toolbox::TcpConn c, ByteView key);
// Server side: reads the client's 16 clear IV bytes and wraps c with them.
asio::awaitable<Result<CipherConn>> WrapServerCipherConn(toolbox::TcpConn c, ByteView key);

// A destination in SOCKS5 form: the address bytes as on the wire (for a name, the length byte
// then the name) and the big-endian port.
struct StreamRequest {
  uint8_t atyp = 0;
  Bytes addr;
  std::array<uint8_t, 2> port{};

  // ATYP, address and port, contiguous.
  Bytes Encode() const;
};

// A request whose host name has length 0: the connection ends without dialling anything.
const Error& ErrEmptyHost();

// Reads the request that opens a stream connection field by field with exact reads. Bytes after
// the port stay in the stream as application data. An unknown ATYP is "Unknown address type".
asio::awaitable<Result<StreamRequest>> ReadRequest(CipherConn& c);

// One stream datagram parsed in place: the views point into the buffer given to Decrypt.
struct StreamDatagram {
  uint8_t atyp = 0;
  ByteView addr;  // for a name: the length byte then the name
  ByteView port;
  ByteView data;
};

// 16 random IV bytes followed by the CFB ciphertext of body (ATYP, address, port, data).
Result<Bytes> EncryptDatagram(ByteView body, ByteView key);
Result<Bytes> EncryptDatagram(uint8_t atyp, ByteView addr, ByteView port, ByteView data,
                              ByteView key);
// Decrypts cd in place and parses it. A malformed body, or one without data, is
// "Data length error"; fewer than 16 bytes is "crypt data is too short".
Result<StreamDatagram> DecryptDatagram(std::span<uint8_t> cd, ByteView key);

// Relays a server-side stream connection: the client's bytes go to remote until that direction
// ends, which ends both; remote's bytes go back to the client meanwhile. With send_iv the
// remote-to-client direction first writes 16 random bytes through the cipher, which a
// Shadowsocks client takes as the server's IV.
asio::awaitable<void> RelayServerSide(CipherConn& client, toolbox::TcpConn& remote, bool send_iv);
// Relays a client-side stream connection: the application's bytes go to the server until that
// direction ends, which ends both. With discard_iv the server-to-application direction first
// reads and drops 16 bytes, the Shadowsocks server's IV, which puts the decrypter in step.
asio::awaitable<void> RelayClientSide(CipherConn& server, toolbox::TcpConn& app, bool discard_iv);

}  // namespace fenro
