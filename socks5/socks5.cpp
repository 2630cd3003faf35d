// The library's shared error values, the trace formatting and the UDP datagram codec.
#include "socks5/socks5.h"

#include <cstdio>

#include "socks5/util.h"

namespace socks5 {

const Error& ErrVersion() {
  // A function-local static builds each error once, thread-safely, and hands out the same object
  // on every call, which the header's identity comparison relies on.
  static const Error e = Error::New("Invalid Version");
  return e;
}
const Error& ErrBadRequest() {
  static const Error e = Error::New("Bad Request");
  return e;
}
const Error& ErrBadReply() {
  static const Error e = Error::New("Bad Reply");
  return e;
}
const Error& ErrUnsupportCmd() {
  static const Error e = Error::New("Unsupport Command");
  return e;
}
const Error& ErrUserPassAuth() {
  static const Error e = Error::New("Invalid Username or Password for Auth");
  return e;
}
const Error& ErrUserPassVersion() {
  static const Error e = Error::New("Invalid Version of Username Password Auth");
  return e;
}

std::string FormatByte(uint8_t b) {
  char buf[8];
  // No padding: 5 prints as 0x5 and 255 as 0xff, so 8 bytes always fit.
  std::snprintf(buf, sizeof buf, "0x%x", b);
  return buf;
}

// An empty view prints as []byte{}; {1, 2} prints as []byte{0x1, 0x2}.
std::string FormatBytes(ByteView b) {
  std::string out = "[]byte{";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += FormatByte(b[i]);
  }
  out += "}";
  return out;
}

std::string FormatText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xNN, so a byte 0x01 prints as \x01; bytes of 0x80
        // and above are copied unchanged.
        if (ch < 0x20 || ch == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += "\"";
  return out;
}

Datagram NewDatagram(uint8_t atyp, ByteView addr, ByteView port, ByteView data) {
  Datagram d;
  d.Rsv = {0, 0};
  d.Frag = 0;
  d.Atyp = atyp;
  d.DstAddr.assign(addr.begin(), addr.end());
  d.DstPort.assign(port.begin(), port.end());
  d.Data.assign(data.begin(), data.end());
  return d;
}

// Parses RSV, FRAG, ATYP, address, port and data. Only the length and the address type are
// validated; RSV and FRAG are kept as received, so callers decide what to do with fragments. Every
// rejection is ErrBadRequest.
Result<Datagram> NewDatagramFromBytes(ByteView b) {
  const size_t n = b.size();
  if (n < 4) return {{}, ErrBadRequest()};
  Datagram d;
  d.Atyp = b[3];
  size_t h = 0;
  switch (d.Atyp) {
    case ATYPIPv4:
      // The header is 4 + 4 = 8 bytes and the port starts at offset 8.
      if (n < 8) return {{}, ErrBadRequest()};
      h = 8;
      d.DstAddr.assign(b.begin() + 4, b.begin() + 8);
      break;
    case ATYPIPv6:
      if (n < 20) return {{}, ErrBadRequest()};
      h = 20;
      d.DstAddr.assign(b.begin() + 4, b.begin() + 20);
      break;
    case ATYPDomain: {
      if (n < 5) return {{}, ErrBadRequest()};
      size_t len = b[4];
      // The length byte at offset 4 stays in DstAddr, the wire form: for "ab", len is 2, h is 7,
      // DstAddr is 02 'a' 'b', the port is at offsets 7 and 8, and the data starts at offset 9.
      if (len == 0 || n < len + 5) return {{}, ErrBadRequest()};
      h = len + 5;
      d.DstAddr.assign(b.begin() + 4, b.begin() + static_cast<ptrdiff_t>(h));
      break;
    }
    default:
      return {{}, ErrBadRequest()};
  }
  // At least one byte of data after the port.
  if (n <= h + 2) return {{}, ErrBadRequest()};
  d.Rsv.assign(b.begin(), b.begin() + 2);
  d.Frag = b[2];
  d.DstPort.assign(b.begin() + static_cast<ptrdiff_t>(h), b.begin() + static_cast<ptrdiff_t>(h) + 2);
  d.Data.assign(b.begin() + static_cast<ptrdiff_t>(h) + 2, b.end());
  if (Debug) {
    toolbox::Log("Got Datagram. data: " + FormatBytes(d.Rsv) + " " + FormatByte(d.Frag) + " " +
                 FormatByte(d.Atyp) + " " + FormatBytes(d.DstAddr) + " " +
                 FormatBytes(d.DstPort) + " " + FormatBytes(d.Data) +
                 " datagram address: " + FormatText(d.Address()));
  }
  return {std::move(d), {}};
}

std::string Datagram::Address() const { return RecordAddress(Atyp, DstAddr, DstPort); }

// The reserve counts the 2 single bytes, Frag and Atyp; for a parsed datagram the output is the
// input bytes again.
toolbox::Bytes Datagram::Bytes() const {
  toolbox::Bytes out;
  out.reserve(Rsv.size() + 2 + DstAddr.size() + DstPort.size() + Data.size());
  out.insert(out.end(), Rsv.begin(), Rsv.end());
  out.push_back(Frag);
  out.push_back(Atyp);
  out.insert(out.end(), DstAddr.begin(), DstAddr.end());
  out.insert(out.end(), DstPort.begin(), DstPort.end());
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

}  // namespace socks5
