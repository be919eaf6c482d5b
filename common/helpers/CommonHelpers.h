// Helpers built into every deliverable: resource-library lookup, HRESULT texts, XML
// escaping and the shared server log SRVRLOG.XML.
//
// One source set, compiled once per deliverable (see velmora_add_helpers in this folder's
// CMakeLists.txt). A variant fixes the file name of its component's resource library and
// the number of the string in that library that holds the product's registry key path.
// The applet's variant (VelmoraHelpers_UI) has no server-log writer.
#pragma once
#include <windows.h>
#include <oaidl.h>
#include <string>
#include <vector>

namespace velmora {

// HKLM key whose values, named after a library file, hold the folder of that library.
constexpr const char kResourceLibraryKey[] = "SOFTWARE\\Corvella\\Velmora\\Resources";

// --- The component's resource library -----------------------------------------------

// File name of this variant's resource library, e.g. "QXACommSrvRes.DLL".
const char* ComponentResourceLibraryName();

// Finds this variant's resource library (GetResourceLibraryPath with `owner`: nullptr for
// the program, else the deliverable's DLL instance), loads it as a data file and makes it
// the component's resource module. Returns the Win32 error when it does not load;
// *library (optional) receives the handle.
HRESULT LoadComponentResourceLibrary(HMODULE owner, HMODULE* library);

// Hands the helpers the resource library the deliverable loaded itself.
void SetComponentResourceModule(HMODULE library);

// The component's resource module: as loaded or set above; without either, the helpers
// load the library on first use beside the module they are linked into, and fall back to
// that module when it does not load.
HMODULE ComponentResourceModule();

// --- General helpers -----------------------------------------------------------------

// Folder of `libraryFileName` from the value of that name under kResourceLibraryKey, else
// the folder of `module` (nullptr: the program), followed by the file name. Fails only when
// the result does not fit in `size` characters.
// Wherever a module's folder is taken, `module` may also be a library loaded as a data file.
HRESULT GetResourceLibraryPath(HMODULE module, const char* libraryFileName, char* path, size_t size);

// Message text of hr from the system's message table, else from `module`'s. The text is
// allocated with LocalAlloc; the caller frees it with LocalFree. `length` (optional)
// receives its number of characters. Without a text: *text is nullptr and the result is
// the last Win32 error as an HRESULT.
HRESULT GetErrorText(HMODULE module, HRESULT hr, char** text, DWORD* length = nullptr);

// Shows hr's text (system table, then the component's resource library) in a message box.
// Returns the MessageBoxA result, or -1 when hr has no text (nothing is shown).
int ShowErrorMessage(HWND window, HRESULT hr, const char* caption, UINT flags);

// '0'-'9' -> 0-9, 'A'-'F' and 'a'-'f' -> 10-15, anything else 0.
int HexDigitValue(char c);

// Empties `output`, then appends `input` escaped for XML text and attribute values:
// " & ' < > become &#34; &#38; &#39; &#60; &#62;. Input is ANSI text in the process code
// page; every non-ASCII character becomes a reference to its Unicode code point
// ("\xE9" in code page 1252 gives "&#233;"), so the output is plain ASCII. A control
// character other than tab, CR and LF, which XML cannot carry, becomes &#65533; (U+FFFD).
void XmlEscape(const char* input, std::string& output);

// The security of the service's own data files: full access for SYSTEM and Administrators;
// protected, so the folder's entries (users may read the program folder) are not inherited.
// The caller frees *descriptor with LocalFree.
HRESULT BuildAdminOnlyFileSecurity(PSECURITY_DESCRIPTOR* descriptor);

// Creates the empty file `path` (it must not exist) with that security: a compound file is then
// written into it, and overwriting a file keeps its descriptor.
HRESULT CreateAdminOnlyFile(const wchar_t* path);

// The whole of the file at `path` (a missing folder reads as a missing file); a file larger than
// any of the service's (1 GB) is not read: E_OUTOFMEMORY.
HRESULT ReadWholeFile(const std::wstring& path, std::vector<BYTE>* bytes);
// `bytes` into the existing (empty) file at `path`, and onto the disk before the caller goes on.
HRESULT WriteWholeFile(const std::wstring& path, const std::vector<BYTE>& bytes);
// The names a damaged file's copies take in turn beside it: "<stem>.BAD", "<stem>.1.BAD", ...,
// "<stem>.99.BAD"; empty past the last.
std::wstring DamagedCopyName(const wchar_t* stem, int n);

// --- Automation helpers --------------------------------------------------------------

// An optional VARIANT argument as an unsigned byte: absent (VT_ERROR) gives 0, anything
// else is converted to VT_UI1; a conversion failure is returned and *value stays 0.
HRESULT GetOptionalByteArgument(const VARIANT& argument, BYTE* value);

// `count` strings as a zero-based SAFEARRAY of VT_BSTR VARIANTs in *result
// (VT_ARRAY | VT_VARIANT), as an HTML document's write() takes them. The caller clears it.
HRESULT CreateStringVariantArray(const wchar_t* const* strings, ULONG count, VARIANT* result);

#ifndef VELMORA_HELPERS_NO_SERVER_LOG
// --- Server log --------------------------------------------------------------------
//
// SRVRLOG.XML lies in the folder named by the InstallPath value of the product's registry
// key, else beside `module`. It holds "<SERVERLOG>", entries each followed by CR LF, and
// "</SERVERLOG>". Writers in all processes are serialised by a named mutex that only
// SYSTEM and administrators may take; other writers go on without it. A log that
// does not have that frame (cut short, edited) is renamed aside to SRVRLOG.XML.bad
// (.bad.2, .bad.3 ... when taken) and a new log is started.

constexpr size_t kServerLogPathSize = 261;
constexpr const char kServerLogFileName[] = "SRVRLOG.XML";

// `path` holds kServerLogPathSize characters.
HRESULT GetServerLogPath(HMODULE module, char* path);

// Replaces the log with an empty one ("<SERVERLOG>" CR LF "</SERVERLOG>"). A file that
// cannot be created is ignored: only a failure to find the path is returned.
HRESULT CreateEmptyServerLog(HMODULE module);

// Adds one entry with the given result text.
HRESULT WriteServerLogEntry(const char* component, const char* feature, const char* description,
                            const char* resultText, HMODULE module, HRESULT hr);

// Adds one entry whose result text is GetErrorText(module, hr) (empty when hr has none).
HRESULT WriteServerLogError(const char* component, const char* feature, const char* description,
                            HMODULE module, HRESULT hr);
#endif

}  // namespace velmora
