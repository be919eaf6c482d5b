/*
 * Helpers turn a version resource's text into a dotted version and confine a sound's name to the
 * Sounds folder beside the program. CQXAServerUtils plays such sounds asynchronously, writes and
 * reads string values under one HKLM settings key, and hands out the server log as an XML
 * document. A log that is missing or fails to load is handed out as an empty log element instead.
 */
#include "QXAServerUtils.h"
#include "helpers/CommonHelpers.h"

#include <mmsystem.h>
#undef PlaySound  // the member of IQXAServerUtils, not the macro

namespace {

// Longer joined versions are cut to this many characters.
constexpr size_t kVersionTextLimit = 19;
constexpr wchar_t kSoundsFolder[] = L"Sounds\\";
constexpr wchar_t kEmptyServerLog[] = L"<SERVERLOG/>";
constexpr wchar_t kDomDocumentProgId[] = L"Msxml2.DOMDocument";

HRESULT RegistryResult(LSTATUS status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

}  // namespace

std::wstring ProductVersionText(const wchar_t* text) {
    std::wstring joined, part;
    // An empty part is skipped, so runs of separators add no empty fields: "3, 0, 9127, 0" gives
    // the parts 3, 0, 9127 and 0, which join as "3.0.9127.0".
    auto flush = [&] {
        if (part.empty()) return;
        if (!joined.empty()) joined += L'.';
        joined += part;
        part.clear();
    };
    for (; text && *text; ++text) {
        if (*text == L',' || *text == L' ') flush();
        else part += *text;
    }
    flush();
    return joined.substr(0, kVersionTextLimit);
}

// Only the text after the last backslash, slash or colon is kept, so "C:..\x.wav" becomes "x.wav".
// A null `path` gives E_POINTER and a null `file` gives E_FAIL.
HRESULT SoundFilePath(const wchar_t* file, std::wstring* path) {
    if (!path) return E_POINTER;
    path->clear();
    if (!file) return E_FAIL;
    const wchar_t* name = file;
    for (const wchar_t* p = file; *p; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
    // Only a file of the folder: no folder part, and no way out of it.
    if (!*name || wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return E_FAIL;
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A length equal to MAX_PATH means the program's path was cut short, so it is refused.
    if (length == 0 || length >= MAX_PATH) return E_FAIL;
    std::wstring folder(program, length);
    folder.erase(folder.find_last_of(L'\\') + 1);
    std::wstring full = folder + kSoundsFolder + name;
    if (full.size() >= MAX_PATH) return E_FAIL;
    *path = std::move(full);
    return S_OK;
}

STDMETHODIMP CQXAServerUtils::PlaySound(BSTR file) {
    std::wstring path;
    if (FAILED(SoundFilePath(file, &path))) return E_FAIL;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A missing file or a folder is refused before playback.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return E_FAIL;
    // SND_ASYNC returns at once while the sound plays, and SND_NODEFAULT keeps the system default
    // sound from playing in its place.
    return ::PlaySoundW(path.c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NODEFAULT) ? S_OK : E_FAIL;
}

STDMETHODIMP CQXAServerUtils::SetProperty(BSTR name, BSTR value) {
    velmora::UniqueHKey key;
    RETURN_IF_FAILED(RegistryResult(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerSettingsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                                    nullptr, key.Receive(), nullptr)));
    // A null value is stored as an empty string. SysStringLen gives 0 for it, so 2 bytes are
    // written, the terminator alone; "abc" gives (3+1)*2 = 8 bytes.
    const wchar_t* text = value ? value : L"";
    const DWORD bytes = static_cast<DWORD>((SysStringLen(value) + 1) * sizeof(wchar_t));
    return RegistryResult(RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes));
}

STDMETHODIMP CQXAServerUtils::GetProperty(BSTR name, BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    velmora::UniqueHKey key;
    RETURN_IF_FAILED(RegistryResult(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerSettingsKey, 0, KEY_QUERY_VALUE, key.Receive())));
    // Both plain and expandable strings are accepted and returned exactly as stored.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD bytes = 0;
    // The first call passes no buffer and only learns the value's size in bytes, terminator
    // included.
    RETURN_IF_FAILED(RegistryResult(RegGetValueW(key.Get(), nullptr, name, flags, nullptr, nullptr, &bytes)));
    // The extra character leaves room for a terminator even if the stored value lacks one.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    RETURN_IF_FAILED(RegistryResult(RegGetValueW(key.Get(), nullptr, name, flags, nullptr, &text[0], &bytes)));
    *value = SysAllocString(text.c_str());
    return *value ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CQXAServerUtils::ClearServerLog() { return velmora::CreateEmptyServerLog(nullptr); }

STDMETHODIMP CQXAServerUtils::get_ServerLog(IXMLDOMDocument** document) {
    if (!document) return E_POINTER;
    *document = nullptr;
    char path[velmora::kServerLogPathSize];
    RETURN_IF_FAILED(velmora::GetServerLogPath(nullptr, path));
    CLSID domDocument;
    RETURN_IF_FAILED(CLSIDFromProgID(kDomDocumentProgId, &domDocument));
    velmora::ComPtr<IXMLDOMDocument> made;
    RETURN_IF_FAILED(CoCreateInstance(domDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                      made.ReceiveVoid()));
    RETURN_IF_FAILED(made->put_async(VARIANT_FALSE));
    wchar_t widePath[velmora::kServerLogPathSize];
    // The log path comes back as an ANSI string and is widened for the DOM's load.
    MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, velmora::kServerLogPathSize);
    velmora::Variant file(widePath);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    // A missing or damaged log reads as an empty one.
    if (FAILED(made->load(*file.Get(), &loaded)) || loaded != VARIANT_TRUE) {
        velmora::Bstr empty(kEmptyServerLog);
        RETURN_IF_FAILED(made->loadXML(empty.Get(), &loaded));
    }
    return made.CopyTo(document);
}
