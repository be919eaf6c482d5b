// Text forms the handler settings pages show and read back: the baud-rate list, the key's
// two halves, IPv4 addresses and port numbers. Pure functions, no window involved.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace velmora::ui {

// The serial page's rates: from 75, doubling while at most 9600.
std::vector<DWORD> BaudRateList();

// Eight key bytes from `first` as two upper-case hex digits each, joined by "-" (23 characters).
std::string KeyHalfText(const BYTE* key, size_t first);

// A key text of up to sixteen "XX" groups joined by "-": the parsed bytes replace the first bytes
// of `key`. A group of another length, a seventeenth group or a character that is no hex digit
// refuses the whole text (E_FAIL) and leaves `key` as it was.
HRESULT ParseKeyText(const std::string& text, BYTE key[16]);

// One half as the page's edit field holds it: exactly eight groups. False leaves `bytes` alone.
bool ParseKeyHalf(const std::string& text, BYTE bytes[8]);

// A dotted IPv4 address of exactly four decimal parts, each 0-255, as one number with the first
// part in the most significant byte (the IP address control's form). False for anything else.
bool ParseAddress(const std::string& text, DWORD* number);
std::string AddressText(DWORD number);

// A UDP or TCP port: decimal digits only, 1 to 65535.
bool ParsePort(const std::string& text, DWORD* port);

// A baud rate read back from the serial page's list: one of BaudRateList().
bool ParseBaudRate(const std::string& text, DWORD* rate);

}  // namespace velmora::ui
