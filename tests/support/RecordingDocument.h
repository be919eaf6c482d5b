/* An HTML document for tests that hands each write() to a callback. */
#pragma once
#include <windows.h>
#include <unknwn.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RecordedWrite)(void* context, const wchar_t* text);
/* One reference, owned by the caller; only QueryInterface, AddRef, Release and write work. */
IUnknown* CreateRecordingDocument(RecordedWrite record, void* context);

#ifdef __cplusplus
}
#endif
