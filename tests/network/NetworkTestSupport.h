// Shared bits of the network tests.
#pragma once
#include "TestSupport.h"

// The factory key's session key for a session identifier of A1 B2 C3 D4 E5, worked by hand:
// bytes 11-15 of 3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66 XORed with the identifier.
constexpr char kSessionIdText[] = "A1 B2 C3 D4 E5";
constexpr char kSessionKeyText[] = "3C A7 19 E2 5B 04 D8 6F 91 2E C5 DB 01 8B D9 83";
