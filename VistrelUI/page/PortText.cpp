/*
 * Reads the port field's text as a decimal port; capping the digits at five keeps the value at
 * most 99999 before the range check.
 */
#include "PortText.h"

namespace vistrel::ui {

bool ParsePortText(const wchar_t* text, long* port) {
    *port = 0;
    if (!text || !*text) return false;
    long value = 0;
    int digits = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9' || ++digits > 5) return false;
        value = value * 10 + (*p - L'0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

}  // namespace vistrel::ui
