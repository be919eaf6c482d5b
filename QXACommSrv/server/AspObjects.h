// The web server's page objects (scripting context, response, request, ...) with the platform's
// own identifiers and layouts, so a real page's objects are recognised.
#pragma once
#include <windows.h>
#include <ole2.h>
#include <asptlb.h>
