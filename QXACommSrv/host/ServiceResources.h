// The service's resource library (QXACommSrvRes): every text the service loads by number.
#pragma once
#include "helpers/CommonHelpers.h"

inline HMODULE ServiceResourceModule() { return velmora::ComponentResourceModule(); }

// String `id` of the service's resource library; empty when it is missing.
std::wstring LoadServiceString(UINT id);
