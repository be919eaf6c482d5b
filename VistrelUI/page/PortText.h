// The broadcast port field's text as a port number.
#pragma once

namespace vistrel::ui {

// Digits only (at most five), 1 to 65535; anything else is refused and *port stays 0.
bool ParsePortText(const wchar_t* text, long* port);

}  // namespace vistrel::ui
