// Running a program or opening a document and waiting for it to end.
#pragma once
#include <windows.h>

// Opens `file` (a program, a document or a URL) with `parameters` (may be null) through the
// shell, without error dialogs, and waits without a time-out for the started process, if
// any. A launch failure is returned as HRESULT_FROM_WIN32 of its error.
//
// Test hook: when the VELMORA_COMMAND_LOG setting names a file, the line
// "<file> TAB <parameters> TAB <show command>" is appended to it and nothing is run.
HRESULT ShellExecuteAndWait(const char* file, const char* parameters, int showCommand);
