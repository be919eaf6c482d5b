/*
 * Converts the settings pages' values to and from text using a few private helpers. Split cuts
 * text at a separator and keeps empty pieces. ParseGroups reads "XX-XX" hex groups into a scratch
 * buffer and copies them out only when every group is valid. ParseDecimal reads bounded digit
 * runs, and the address, port and baud-rate parsers add their own range checks on top. Every
 * parser leaves its output untouched when it returns failure.
 */
#include "SettingsText.h"
#include <cstdio>

namespace velmora::ui {
namespace {

int HexValue(char c) {
    // Returns -1 for any character that is not a hex digit, so callers can reject it.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        // Empty pieces are kept: "a--b" gives "a", "", "b", and an empty text gives one empty
        // piece.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool ParseGroups(const std::string& text, size_t maxGroups, size_t exactGroups, BYTE* out, size_t* count) {
    std::vector<std::string> groups = Split(text, '-');
    // An exactGroups of 0 allows any count up to maxGroups. That count must stay at or below 16,
    // the size of parsed.
    if (groups.size() > maxGroups || (exactGroups && groups.size() != exactGroups)) return false;
    BYTE parsed[16] = {};
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string& g = groups[i];
        // An empty text is one empty group and fails here. "0A-ff" gives 0x0A and 0xFF.
        if (g.size() != 2) return false;
        int high = HexValue(g[0]), low = HexValue(g[1]);
        if (high < 0 || low < 0) return false;
        parsed[i] = static_cast<BYTE>(high * 16 + low);
    }
    // Bytes are copied out only after every group has parsed, so a bad group leaves out unchanged.
    for (size_t i = 0; i < groups.size(); ++i) out[i] = parsed[i];
    *count = groups.size();
    return true;
}

bool ParseDecimal(const std::string& text, size_t maxDigits, DWORD* value) {
    // The digit limit keeps the value within a DWORD: nine digits reach at most 999,999,999.
    if (text.empty() || text.size() > maxDigits) return false;
    DWORD v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<DWORD>(c - '0');
    }
    *value = v;
    return true;
}

}  // namespace

std::vector<DWORD> BaudRateList() {
    std::vector<DWORD> rates;
    // Gives 75, 150, 300, 600, 1200, 2400, 4800 and 9600; the next doubling, 19200, ends the loop.
    for (DWORD rate = 75; rate <= 9600; rate *= 2) rates.push_back(rate);
    return rates;
}

std::string KeyHalfText(const BYTE* key, size_t first) {
    std::string text;
    // Room for two hex digits and the terminator.
    char group[4];
    for (size_t i = first; i < first + 8; ++i) {
        snprintf(group, sizeof group, "%02X", key[i]);
        if (!text.empty()) text += '-';
        text += group;
    }
    return text;
}

HRESULT ParseKeyText(const std::string& text, BYTE key[16]) {
    size_t count = 0;
    // The number of groups parsed is not reported, so a short text replaces only the leading
    // bytes.
    return ParseGroups(text, 16, 0, key, &count) ? S_OK : E_FAIL;
}

bool ParseKeyHalf(const std::string& text, BYTE bytes[8]) {
    size_t count = 0;
    return ParseGroups(text, 8, 8, bytes, &count);
}

bool ParseAddress(const std::string& text, DWORD* number) {
    std::vector<std::string> parts = Split(text, '.');
    if (parts.size() != 4) return false;
    DWORD result = 0;
    for (const std::string& p : parts) {
        DWORD v = 0;
        if (!ParseDecimal(p, 3, &v) || v > 255) return false;
        result = (result << 8) | v;
    }
    *number = result;
    return true;
}

std::string AddressText(DWORD number) {
    char text[16];
    snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (number >> 24) & 0xFFUL, (number >> 16) & 0xFFUL,
             (number >> 8) & 0xFFUL, number & 0xFFUL);
    return text;
}

bool ParsePort(const std::string& text, DWORD* port) {
    DWORD v = 0;
    // Zero is refused, as is anything over five digits or above 65535.
    if (!ParseDecimal(text, 5, &v) || v < 1 || v > 65535) return false;
    *port = v;
    return true;
}

bool ParseBaudRate(const std::string& text, DWORD* rate) {
    DWORD v = 0;
    // Only an exact list entry is taken: "9600" passes, while "19200" and "9601" fail.
    if (!ParseDecimal(text, 9, &v)) return false;
    for (DWORD r : BaudRateList())
        if (r == v) {
            *rate = v;
            return true;
        }
    return false;
}

}  // namespace velmora::ui
