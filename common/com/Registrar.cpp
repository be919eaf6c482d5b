/*
 * Turns a line-based registry script into Line records, and only after every line has parsed does
 * it touch the registry. Register applies the records in order; unregister removes them in
 * reverse. Tokenize splits each line and Substitute fills in %NAME% within each token. ParseLine
 * checks the verb, shape and data, and Apply or Remove then call the registry. RunRegistryScript
 * reads the script from a "REGISTRY" resource and adds MODULE to the replacements. Unregistering
 * ignores every registry failure.
 */
#include "Registrar.h"
#include <algorithm>
#include <cwctype>

namespace velmora {
namespace {

// hasName is set only for val and delval; type is 0 for a key line with no default value.
struct Line {
    std::wstring verb;
    HKEY root = nullptr;
    std::wstring path;
    std::wstring name;
    bool hasName = false;
    wchar_t type = 0;  // 's', 'd', 'x', or 0 when no data
    std::wstring data;
};

// The script is UTF-8; the first call measures the wide length and the second converts into a
// buffer of that size.
std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

// A piece of a line: bare or quoted text, or the '=' that separates a key or value from its data.
struct Token {
    std::wstring text;
    bool isEquals = false;
};

// Replaces each %NAME% of one token; a replaced value is taken as it is, never read again.
bool Substitute(const std::wstring& in, const std::vector<Replacement>& reps, std::wstring* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != L'%') {
            *out += in[i];
            continue;
        }
        // A lone % with no closing % fails the line. For "%MODULE%\x", the module path is
        // appended, then "\x".
        size_t end = in.find(L'%', i + 1);
        if (end == std::wstring::npos) return false;
        std::wstring name = in.substr(i + 1, end - i - 1);
        if (name.empty()) {
            *out += L'%';  // %% is a literal percent sign
        } else {
            // The first replacement with the name wins, so a caller's entry comes before the
            // MODULE added later.
            auto it = std::find_if(reps.begin(), reps.end(), [&](const Replacement& r) { return r.name == name; });
            if (it == reps.end()) return false;
            *out += it->value;
        }
        // Scanning resumes after the closing %, so percent signs inside the substituted value are
        // never read as markers.
        i = end;
    }
    return true;
}

// Splits a line into bare or quoted tokens; a bare '=' stands alone. Replacements come after
// the split, so that a value's quotes, blanks or '=' cannot change the line's shape.
bool Tokenize(const std::wstring& s, const std::vector<Replacement>& reps, std::vector<Token>* tokens) {
    size_t i = 0;
    while (i < s.size()) {
        if (iswspace(s[i])) { ++i; continue; }
        Token token;
        std::wstring raw;
        // Inside quotes, '' is one quote and blanks or '=' are ordinary text, so 'it''s = x' is
        // one token. An unclosed quote fails the line.
        if (s[i] == L'\'') {
            ++i;
            for (;;) {
                if (i >= s.size()) return false;
                if (s[i] == L'\'') {
                    if (i + 1 < s.size() && s[i + 1] == L'\'') { raw += L'\''; i += 2; continue; }
                    ++i;
                    break;
                }
                raw += s[i++];
            }
        } else if (s[i] == L'=') {
            token.isEquals = true;
            raw = L"=";
            ++i;
        } else {
            // A bare token ends at a blank or '='; key=val splits into three tokens.
            size_t start = i;
            while (i < s.size() && !iswspace(s[i]) && s[i] != L'=') ++i;
            raw = s.substr(start, i - start);
        }
        // The '=' token's raw text contains no %, so it stays "=" and keeps isEquals.
        if (!Substitute(raw, reps, &token.text)) return false;
        tokens->push_back(token);
    }
    return true;
}

// HKCR\CLSID\{x} gives HKEY_CLASSES_ROOT and "CLSID\{x}". A bare "HKCR" leaves the path empty and
// fails, so a line can never name a root key itself.
bool SplitRoot(const std::wstring& full, HKEY* root, std::wstring* path) {
    size_t slash = full.find(L'\\');
    std::wstring r = full.substr(0, slash);
    if (r == L"HKCR") *root = HKEY_CLASSES_ROOT;
    else if (r == L"HKLM") *root = HKEY_LOCAL_MACHINE;
    else if (r == L"HKCU") *root = HKEY_CURRENT_USER;
    else return false;
    *path = slash == std::wstring::npos ? std::wstring() : full.substr(slash + 1);
    return !path->empty();
}

// Checked with the line, so that bad data stops the script before anything is written.
bool DataFits(wchar_t type, const std::wstring& data) {
    if (type == L's') return true;
    if (type == L'd') {
        wchar_t* end = nullptr;
        // Base 0 accepts decimal, 0x hex or leading-0 octal: "0x10" fits, but "12a" stops early
        // and does not.
        wcstoul(data.c_str(), &end, 0);
        return !data.empty() && end == data.c_str() + data.size();
    }
    // "0aff" fits as two bytes, while "abc" has odd length and fails; an unknown type letter
    // returns false.
    return type == L'x' && data.size() % 2 == 0 &&
           std::all_of(data.begin(), data.end(), [](wchar_t c) { return iswxdigit(c) != 0; });
}

// `val HKCR\X 'n' = d 1` tokenizes as val, HKCR\X, n, =, d, 1, and gives type 'd' with data "1".
HRESULT ParseLine(const std::wstring& text, const std::vector<Replacement>& reps, Line* line) {
    std::vector<Token> t;
    if (!Tokenize(text, reps, &t) || t.size() < 2) return E_INVALIDARG;
    // The '=' is the one bare separator after the key (and the value's name); nowhere else.
    auto plain = [&](size_t i) { return i < t.size() && !t[i].isEquals; };
    if (!plain(0) || !plain(1)) return E_INVALIDARG;
    line->verb = t[0].text;
    if (!SplitRoot(t[1].text, &line->root, &line->path)) return E_INVALIDARG;
    size_t i = 2;
    const bool isValue = line->verb == L"val" || line->verb == L"delval";
    if (isValue) {
        if (!plain(i)) return E_INVALIDARG;
        line->name = t[i++].text;
        line->hasName = true;
    } else if (line->verb != L"key" && line->verb != L"forcekey" && line->verb != L"keepkey") {
        return E_INVALIDARG;
    }
    // A line may end after the key, or after the name of a delval, but a val needs data.
    if (i == t.size()) return (line->verb == L"val") ? E_INVALIDARG : S_OK;
    if (!t[i].isEquals || line->verb == L"delval") return E_INVALIDARG;
    ++i;
    if (isValue) {
        // After '=', a val needs exactly a one-letter type and one data token.
        if (i + 2 != t.size() || !plain(i) || !plain(i + 1) || t[i].text.size() != 1) return E_INVALIDARG;
        line->type = t[i].text[0];
        line->data = t[i + 1].text;
        if (!DataFits(line->type, line->data)) return E_INVALIDARG;
    } else {
        if (i + 1 != t.size() || !plain(i)) return E_INVALIDARG;
        // A key's default value is always written as a string.
        line->type = L's';
        line->data = t[i].text;
    }
    return S_OK;
}

HRESULT SetValue(HKEY key, const Line& line) {
    // An empty name writes the key's default value.
    const wchar_t* name = line.name.empty() ? nullptr : line.name.c_str();
    LONG rc;
    if (line.type == L's') {
        // The size counts the terminating null.
        rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.data.c_str()),
                            static_cast<DWORD>((line.data.size() + 1) * sizeof(wchar_t)));
    } else if (line.type == L'd') {
        // DataFits has already accepted this text, so its end is not checked again.
        DWORD v = wcstoul(line.data.c_str(), nullptr, 0);
        rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    } else {
        std::vector<BYTE> bytes;
        // Each pair of hex digits becomes one byte, in the order written.
        for (size_t i = 0; i < line.data.size(); i += 2)
            bytes.push_back(static_cast<BYTE>(wcstoul(line.data.substr(i, 2).c_str(), nullptr, 16)));
        rc = RegSetValueExW(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    return HRESULT_FROM_WIN32(rc);
}

HRESULT Apply(const Line& line) {
    // Deletion failures, such as a key that is not there, are ignored, and the key is then created
    // below.
    if (line.verb == L"forcekey") RegDeleteTreeW(line.root, line.path.c_str()), RegDeleteKeyW(line.root, line.path.c_str());
    if (line.verb == L"delval") {
        UniqueHKey key;
        // A missing key or value is not an error; delval always succeeds.
        if (RegOpenKeyExW(line.root, line.path.c_str(), 0, KEY_SET_VALUE, key.Receive()) == ERROR_SUCCESS)
            RegDeleteValueW(key.Get(), line.name.empty() ? nullptr : line.name.c_str());
        return S_OK;
    }
    UniqueHKey key;
    // Opens the key if it exists, otherwise creates it together with any missing parents.
    LONG rc = RegCreateKeyExW(line.root, line.path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                              key.Receive(), nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    // A key line with no '=' creates the key only.
    if (line.type) return SetValue(key.Get(), line);
    return S_OK;
}

// keepkey and delval lines undo nothing; a val line deletes only its value and leaves the key.
void Remove(const Line& line) {
    if (line.verb == L"key" || line.verb == L"forcekey") {
        RegDeleteTreeW(line.root, line.path.c_str());
        RegDeleteKeyW(line.root, line.path.c_str());
    } else if (line.verb == L"val") {
        UniqueHKey key;
        if (RegOpenKeyExW(line.root, line.path.c_str(), 0, KEY_SET_VALUE, key.Receive()) == ERROR_SUCCESS)
            RegDeleteValueW(key.Get(), line.name.empty() ? nullptr : line.name.c_str());
    }
}

}  // namespace

std::wstring GuidString(REFGUID guid) {
    // Space for the 38 characters of a braced GUID plus the terminating null.
    wchar_t buf[40] = {};
    StringFromGUID2(guid, buf, 40);
    return buf;
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    // A failed or cut-short lookup gives an empty path.
    return std::wstring(path, n < MAX_PATH ? n : 0);
}

HRESULT RunRegistryScriptText(const std::string& script, bool doRegister, const std::vector<Replacement>& replacements) {
    std::vector<Line> lines;
    std::wstring text = Widen(script);
    size_t pos = 0;
    // With <=, the text after the last newline, or an empty script, is still visited; pos then
    // passes the end and the loop stops.
    while (pos <= text.size()) {
        size_t end = text.find(L'\n', pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring raw = text.substr(pos, end - pos);
        pos = end + 1;
        while (!raw.empty() && iswspace(raw.back())) raw.pop_back();
        size_t first = raw.find_first_not_of(L" \t");
        // Blank lines are skipped, and so is a line whose first non-blank character is #.
        if (first == std::wstring::npos || raw[first] == L'#') continue;
        Line line;
        RETURN_IF_FAILED(ParseLine(raw.substr(first), replacements, &line));
        lines.push_back(line);
    }
    if (doRegister) {
        // Applying stops at the first failure, and lines already applied stay written.
        for (const Line& l : lines) RETURN_IF_FAILED(Apply(l));
    } else {
        // Lines are undone in reverse, so later lines are removed before the lines they followed.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) Remove(*it);
    }
    return S_OK;
}

HRESULT RunRegistryScript(HMODULE module, UINT resourceId, bool doRegister, std::vector<Replacement> replacements) {
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (!res) return HRESULT_FROM_WIN32(GetLastError());
    HGLOBAL mem = LoadResource(module, res);
    const char* data = mem ? static_cast<const char*>(LockResource(mem)) : nullptr;
    if (!data) return HRESULT_FROM_WIN32(GetLastError());
    replacements.push_back({L"MODULE", ModulePath(module)});
    // Resource data has no terminator, so its length is taken from SizeofResource.
    return RunRegistryScriptText(std::string(data, SizeofResource(module, res)), doRegister, replacements);
}

}  // namespace velmora
