// The server link and its terminal QR drawing.
#include "fenro/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

namespace fenro {

namespace {

// Letters, digits and the ten listed marks pass. Every other byte is escaped, including the blank,
// '/', '%' and each byte above 0x7F.
bool PassesUnescaped(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Path-segment escaping: a blank becomes %20, never '+', and '/' is escaped too.
std::string EscapeSegment(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Every input byte yields at most three output bytes.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (PassesUnescaped(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a blank (0x20) becomes %20 and '/' (0x2F) becomes %2F.
      // Reading bytes as unsigned keeps the table index within 0..15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";
constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";

}  // namespace

std::string ServerLink(bool stream, const std::string& server, const std::string& password) {
  std::string body = std::string(stream ? "stream" : "default") + " " + server + " " + password;
  return "fenro://" + EscapeSegment(body);
}

toolbox::Result<std::string> QRDrawing(const std::string& text) {
  // Cleared so that a null result that sets no errno maps to EINVAL rather than to a stale code.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    int e = errno;
    if (e == ERANGE) return {{}, toolbox::Error::New("QR code: link too long")};
    return {{}, std::error_code(e ? e : EINVAL, std::generic_category())};
  }
  const int width = code->width;
  // A version 1 symbol of 21 modules draws as 23 rows of 23 cells.
  const int side = width + 2;  // one light module of margin each side
  std::string out;
  out.reserve(static_cast<size_t>(side) * (side * kDark.size() + 1));
  auto light_row = [&] {
    for (int x = 0; x < side; ++x) out += kLight;
    out += '\n';
  };
  light_row();
  for (int y = 0; y < width; ++y) {
    out += kLight;
    const unsigned char* row = code->data + static_cast<size_t>(y) * width;
    // The library stores width*width bytes row by row, and bit 0 of each byte marks a dark module.
    for (int x = 0; x < width; ++x) out += (row[x] & 1) ? kDark : kLight;
    out += kLight;
    out += '\n';
  }
  light_row();
  return {std::move(out), {}};
}

toolbox::Error QR(bool stream, const std::string& server, const std::string& password) {
  auto [drawing, err] = QRDrawing(ServerLink(stream, server, password));
  if (err) return err;
  if (std::fwrite(drawing.data(), 1, drawing.size(), stdout) != drawing.size() ||
      std::fflush(stdout) != 0) {
    // Falls back to EIO when stdio reports a failure without setting errno.
    return std::error_code(errno ? errno : EIO, std::generic_category());
  }
  return {};
}

}  // namespace fenro
