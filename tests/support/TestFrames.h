// Controller frames for tests, built independently of the service's own frame code.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

typedef std::vector<BYTE> Bytes;

// "5A 01 05 C1 93"
std::string Hex(const BYTE* bytes, size_t count);
inline std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }
Bytes FromHex(const char* text);
// A whole frame around a body (type and data): start byte, length, body, CRC low and high.
Bytes Frame(const Bytes& body);
