// The server link ("fenro://...") and its QR code drawn on the terminal.
#pragma once

#include <string>

#include "toolbox/error.h"

namespace fenro {

// "fenro://" followed by the path-segment escaped "<kind> <server> <password>", where kind is
// "stream" or "default".
std::string ServerLink(bool stream, const std::string& server, const std::string& password);

// The QR symbol of text (error correction H) as terminal lines: two cells per module, dark on
// black, light on white, one light module of margin all round.
toolbox::Result<std::string> QRDrawing(const std::string& text);

// Writes the QR code of the server link to standard output and nothing else. Fails when the
// link does not fit in a QR symbol or standard output cannot be written.
toolbox::Error QR(bool stream, const std::string& server, const std::string& password);

}  // namespace fenro
