// Shared bits of the serial tests.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

#include "TestFrames.h"
std::wstring ResourceString(UINT id);
