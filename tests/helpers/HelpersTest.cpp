// The common helpers and the server log, against the test's own resource library
// (HelpersTestRes.DLL: string 242 names a test-only product key, plus a message table).
// Run with "--log-writer ..." the program is one of the concurrent log writers.
#include "helpers/CommonHelpers.h"

#include <gtest/gtest.h>
#include <aclapi.h>
#include <msxml2.h>
#include <ole2.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

// Name of the fixture's resource library; it is also the value name under kResourceLibraryKey that
// can give the library's folder.
constexpr char kFixtureLibrary[] = "HelpersTestRes.DLL";
constexpr char kProductKey[] = "SOFTWARE\\Corvella\\Velmora Helpers Test";  // string 242 of the fixture
constexpr HRESULT kFixtureOnlyCode = static_cast<HRESULT>(0xC0000004);     // only in the fixture's table
constexpr HRESULT kShadowedCode = static_cast<HRESULT>(0x80070005);        // in both; the system wins
constexpr HRESULT kTextlessCode = static_cast<HRESULT>(0xC0FF1234);        // in neither
// The fixture's message text for kFixtureOnlyCode, trailing CRLF included; its quotes, ampersand
// and angle brackets show the escaping once the text lands in a RESULT element.
constexpr char kFixtureOnlyText[] = "Access code <0000> & \"user\" are not accepted.\r\n";
// What CreateEmptyServerLog writes: the 11-byte opening tag, CRLF and the 12-byte closing tag, 25
// bytes in all, with nothing after the closing tag.
constexpr char kEmptyLog[] = "<SERVERLOG>\r\n</SERVERLOG>";
// The "Global\\" prefix puts the mutex in the namespace every session shares, so the tests open
// the same object the writers use.
constexpr char kLogMutexName[] = "Global\\Velmora.ServerLog";

std::string g_logFolder;  // InstallPath of the test product key
// Set once by the environment from LoadComponentResourceLibrary and passed as the module wherever
// a test wants the fixture's strings and messages.
HMODULE g_fixture = nullptr;

// Owns one COM interface pointer and releases it once on destruction; operator& hands out the slot
// itself so creation and query calls can fill it, which should only happen while it is still
// empty, since an earlier pointer would be overwritten without a Release.
template <class T>
class Ptr {
public:
    ~Ptr() { if (p_) p_->Release(); }
    T** operator&() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
private:
    T* p_ = nullptr;
};

// Folder of a module's file with its trailing backslash kept, so a file name can be appended
// directly; nullptr means the running program, and a module without a file name yields the empty
// string.
std::string ModuleFolder(HMODULE module) {
    char path[MAX_PATH] = "";
    GetModuleFileNameA(module, path, MAX_PATH);
    char* slash = std::strrchr(path, '\\');
    if (slash) slash[1] = '\0';
    return path;
}

// Whole contents of a file, or "<missing>" when it cannot be opened, so a test can tell an absent
// file from an empty one. Sharing read and write lets it read a log another handle still has open;
// the result is cut to the bytes actually read.
std::string ReadBytes(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string data(GetFileSize(file, nullptr), '\0');
    DWORD read = 0;
    if (!data.empty()) ReadFile(file, &data[0], static_cast<DWORD>(data.size()), &read, nullptr);
    CloseHandle(file);
    data.resize(read);
    return data;
}

void WriteBytes(const std::string& path, const std::string& data) {
    // CREATE_ALWAYS truncates an existing file and sharing 0 keeps others out while writing; the
    // current test fails when the file cannot be created.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
}

// Converts each wide character to char one by one; meant for failure messages, where ASCII text
// comes through unchanged.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// g_logFolder has no trailing backslash, so one is added before the log's file name.
std::string LogPath() { return g_logFolder + "\\SRVRLOG.XML"; }

void SetMachineString(const char* keyPath, const char* name, const char* value) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                             nullptr));
    // The size passed includes the terminating NUL, as REG_SZ data should.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(strlen(value) + 1));
    RegCloseKey(key);
}

void DeleteMachineValue(const char* keyPath, const char* name) {
    HKEY key;
    // A key that does not exist has no value to delete, so it returns quietly.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return;
    RegDeleteValueA(key, name);
    RegCloseKey(key);
}

void RemoveLogFiles() {
    WIN32_FIND_DATAA found;
    // The wildcard also matches the ".bad" and ".bad.2" copies a damaged log is moved to, so they
    // go as well.
    HANDLE search = FindFirstFileA((g_logFolder + "\\SRVRLOG.XML*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do DeleteFileA((g_logFolder + "\\" + found.cFileName).c_str());
    while (FindNextFileA(search, &found));
    FindClose(search);
}

class HelpersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        // One folder per process id, so two test runs at once do not share a log.
        g_logFolder = std::string(temp) + "velmora-helpers-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(g_logFolder.c_str(), nullptr);
        // Points the test product key's InstallPath at that folder; child writers skip this
        // environment and still find the folder through the same key.
        SetMachineString(kProductKey, "InstallPath", g_logFolder.c_str());
        // Removes any registry folder for the fixture library, so loading falls back to the
        // program's folder, where the fixture lies.
        DeleteMachineValue(kResourceLibraryKey, kFixtureLibrary);
        ASSERT_EQ(S_OK, LoadComponentResourceLibrary(nullptr, &g_fixture))
            << "the test's resource library lies beside the program";
        // The module the helpers keep must be the one handed back, so g_fixture and the helpers'
        // own lookups see the same strings.
        ASSERT_EQ(g_fixture, ComponentResourceModule());
    }
    void TearDown() override {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProductKey);
        // Files go first, since RemoveDirectoryA only removes an empty directory.
        RemoveLogFiles();
        RemoveDirectoryA(g_logFolder.c_str());
    }
};

// One entry as the writer lays it out, with "*" for the time.
std::string Entry(const std::string& component, const std::string& feature, const std::string& description,
                  const std::string& result, const std::string& hresult) {
    // Attributes and elements are joined without whitespace; callers pass field text already
    // escaped and append the CRLF that follows each entry.
    return "<LOGENTRY COMPONENT=\"" + component + "\" FEATURE=\"" + feature + "\"><DATETIME>*</DATETIME>" +
           "<DESCRIPTION>" + description + "</DESCRIPTION><RESULT>" + result + "</RESULT><HRESULT>" + hresult +
           "</HRESULT></LOGENTRY>";
}

// Checks the form of every DATETIME ("Tue Mar 05 14:03:09 2024") and replaces it by "*".
std::string MaskDateTimes(std::string log) {
    // Built once for all calls: three-letter day and month, two-digit day of month, time,
    // four-digit year.
    static const std::regex form("[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    const std::string open = "<DATETIME>", close = "</DATETIME>";
    // Searching again from at+1 moves past the tag just handled; the replacement only changes text
    // after that tag, so at stays valid.
    for (size_t at = log.find(open); at != std::string::npos; at = log.find(open, at + 1)) {
        size_t start = at + open.size();
        size_t end = log.find(close, start);
        // An unterminated DATETIME stops the masking and leaves the rest of the log as it is.
        if (end == std::string::npos) break;
        std::string text = log.substr(start, end - start);
        // Every DATETIME is checked, so a malformed time fails the test even when the masked log
        // matches.
        EXPECT_TRUE(std::regex_match(text, form)) << "DATETIME \"" << text << "\"";
        log.replace(start, end - start, "*");
    }
    return log;
}

// Counts non-overlapping occurrences by resuming after each match: "aaaa" holds "aa" twice, not
// three times.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// What MSXML makes of a file: whether it is well-formed, the parser's reason when not, the
// number of LOGENTRY elements and the text of the first DESCRIPTION.
struct ParsedLog {
    bool wellFormed = false;
    std::wstring reason;
    // Stays 0 when the file is not well-formed or the query fails.
    long entries = 0;
    // Left empty when the log has no DESCRIPTION.
    std::wstring firstDescription;
};

// Loads a file into an MSXML DOM document; false with the parser's reason when it is not
// well-formed.
bool LoadWithMsxml(const std::string& path, Ptr<IXMLDOMDocument>& document, std::wstring& reason) {
    CLSID clsid;
    // Prefers the version 6.0 class and falls back to 3.0 when 6.0 is not registered.
    if (FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.6.0", &clsid)) &&
        FAILED(CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &clsid))) {
        reason = L"no MSXML DOM document class";
        return false;
    }
    // document is a Ptr, so the created object is released when the caller's Ptr goes.
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(&document)))) {
        reason = L"MSXML DOM document not created";
        return false;
    }
    // Synchronous loading makes load return only after parsing, so loaded and parseError are final
    // when read.
    document->put_async(VARIANT_FALSE);
    VARIANT source;
    V_VT(&source) = VT_BSTR;
    // The path is widened byte by byte, which holds for ASCII paths; VariantClear below frees this
    // BSTR.
    V_BSTR(&source) = SysAllocString(std::wstring(path.begin(), path.end()).c_str());
    VARIANT_BOOL loaded = VARIANT_FALSE;
    document->load(source, &loaded);
    VariantClear(&source);
    if (loaded == VARIANT_TRUE) return true;
    Ptr<IXMLDOMParseError> error;
    BSTR text = nullptr;
    // The parser's reason is optional; reason keeps whatever it held when none is available.
    if (SUCCEEDED(document->get_parseError(&error)) && error && SUCCEEDED(error->get_reason(&text)) && text)
        reason = text;
    SysFreeString(text);
    return false;
}

// Text of the first node an XPath query selects; "<none>" when it selects nothing.
std::wstring NodeText(IXMLDOMDocument* document, const wchar_t* xpath) {
    std::wstring result = L"<none>";
    BSTR query = SysAllocString(xpath);
    Ptr<IXMLDOMNode> node;
    BSTR text = nullptr;
    // selectSingleNode returns S_FALSE, not a failure code, when nothing matches, hence the test
    // for S_OK.
    if (document->selectSingleNode(query, &node) == S_OK && node && SUCCEEDED(node->get_text(&text)) && text)
        result = text;
    SysFreeString(text);
    SysFreeString(query);
    return result;
}

ParsedLog ParseWithMsxml(const std::string& path) {
    ParsedLog parsed;
    Ptr<IXMLDOMDocument> document;
    // On failure parsed keeps wellFormed false and carries the parser's reason.
    if (!LoadWithMsxml(path, document, parsed.reason)) return parsed;
    parsed.wellFormed = true;
    BSTR query = SysAllocString(L"/SERVERLOG/LOGENTRY");
    Ptr<IXMLDOMNodeList> list;
    // Counts only LOGENTRY elements that are direct children of the root.
    if (SUCCEEDED(document->selectNodes(query, &list)) && list) list->get_length(&parsed.entries);
    SysFreeString(query);
    // Takes the first DESCRIPTION in document order, which belongs to the first entry that has
    // one.
    std::wstring description = NodeText(document.get(), L"/SERVERLOG/LOGENTRY/DESCRIPTION");
    if (description != L"<none>") parsed.firstDescription = description;
    return parsed;
}

// Joins the calling thread to the multithreaded apartment for its scope; declare it before any Ptr
// so COM objects are released before CoUninitialize.
class ComScope {
public:
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

// ----- Concurrent writers -------------------------------------------------------------

// Description of entry `entry` of thread `thread` of writer process `process`; the 0xE9
// byte makes every entry carry a non-ASCII character.
std::string WriterDescription(int process, int thread, int entry) {
    // Process 1, thread 2, entry 3 gives "writer 1.2 entry 3 caf" plus the byte 0xE9; each triple
    // yields a distinct text, so the test can find every entry exactly once.
    return "writer " + std::to_string(process) + "." + std::to_string(thread) + " entry " + std::to_string(entry) +
           " caf\xE9";
}

// Writes `entries` entries on each of `threads` threads once `go` is set; returns the
// number of writes that failed.
int WriteConcurrently(int process, int threads, int entries, HANDLE go) {
    std::vector<std::thread> workers;
    // Each thread writes only its own slot, so no counter is shared between threads.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // Captures process, t and entries by value, so each thread keeps its own index after the
        // loop moves on.
        workers.emplace_back([=, &failures] {
            // All threads wait on the same event, so writing starts together in every thread of
            // every process.
            WaitForSingleObject(go, INFINITE);
            for (int e = 0; e < entries; ++e) {
                // nullptr as module leaves finding the log's folder to the helpers, in the parent
                // as in the children.
                if (FAILED(WriteServerLogEntry("Eventra", "Writer", WriterDescription(process, t, e).c_str(), "",
                                               nullptr, S_OK)))
                    ++failures[t];
            }
        });
    }
    // Joining before adding makes every thread's count final.
    int failed = 0;
    for (int t = 0; t < threads; ++t) {
        workers[t].join();
        failed += failures[t];
    }
    return failed;
}

// Child mode: --log-writer <process> <threads> <entries> <go event name>. It leaves the
// resource library to the helpers, so the log's folder comes through their own lookup.
int RunChildWriter(char** argv) {
    // argv[1] is the flag, argv[2] to argv[4] are process, threads and entries, and argv[5] names
    // the event, opened only to wait on it.
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[5]);
    if (!go) return 2;
    int failed = WriteConcurrently(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), go);
    CloseHandle(go);
    // Exit codes: 2 when the event cannot be opened, 1 when any write failed, 0 otherwise; the
    // parent test expects 0.
    return failed ? 1 : 0;
}

// ----- General helpers ---------------------------------------------------------------

TEST(HexDigitValue, MapsHexDigitsAndNothingElse) {
    // The neighbours of each digit range ('/', ':', '@', '`', 'G', 'g') map to 0, as do NUL and a
    // high byte, which is negative where char is signed.
    const struct { char c; int value; } cases[] = {
        {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
        {'g', 0}, {'G', 0}, {'/', 0}, {':', 0}, {'@', 0}, {'`', 0}, {' ', 0}, {'\0', 0}, {'\xE9', 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, HexDigitValue(c.c)) << "'" << c.c << "'";
}

TEST(XmlEscape, WritesTheFiveMarkupCharactersAsReferences) {
    // Markup characters become decimal references rather than named entities; an existing
    // reference is escaped again, and tab, CR and LF pass through unchanged.
    const struct { const char* input; const char* output; } cases[] = {
        {"", ""},
        {"plain text 0-9 (ok) ; / =", "plain text 0-9 (ok) ; / ="},
        {"\"", "&#34;"}, {"&", "&#38;"}, {"'", "&#39;"}, {"<", "&#60;"}, {">", "&#62;"},
        {"a<b & c>'d\"", "a&#60;b &#38; c&#62;&#39;d&#34;"},
        {"&#38;", "&#38;#38;"},
        {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
    };
    for (const auto& c : cases) {
        // Prefilled to show that XmlEscape replaces the output rather than appending to it.
        std::string output = "left over";
        XmlEscape(c.input, output);
        EXPECT_EQ(c.output, output) << "input \"" << c.input << "\"";
    }
    std::string output = "left over";
    // A null input counts as empty and still clears the output.
    XmlEscape(nullptr, output);
    EXPECT_EQ("", output);
}

TEST(XmlEscape, WritesControlCharactersXmlCannotCarryAsTheReplacementCharacter) {
    // XML 1.0 allows only tab, LF and CR below 0x20, so each other control byte becomes &#65533;,
    // the Unicode replacement character; a terminal escape sequence keeps its printable tail.
    const struct { const char* input; const char* output; } cases[] = {
        {"\x01", "&#65533;"},
        {"a\x0B" "b\x1B" "c", "a&#65533;b&#65533;c"},
        {"\x1F \x7F", "&#65533; \x7F"},  // DEL is an XML character
        {"\x08\t\n\x0C\r\x0E", "&#65533;\t\n&#65533;\r&#65533;"},
        {"\x1B[1m<b>", "&#65533;[1m&#60;b&#62;"},
    };
    for (const auto& c : cases) {
        std::string output;
        XmlEscape(c.input, output);
        EXPECT_EQ(c.output, output) << "input \"" << c.input << "\"";
    }
}

TEST(XmlEscape, WritesNonAsciiAnsiCharactersAsUnicodeReferences) {
    // Non-ASCII bytes are mapped through the process's ANSI code page, so the expected references
    // hold only for 1252, where 0xE9 is U+00E9, written as 233.
    if (GetACP() != 1252) GTEST_SKIP() << "cases are for code page 1252, this process has " << GetACP();
    const struct { const char* input; const char* output; } cases[] = {
        {"caf\xE9", "caf&#233;"},
        {"\xA0\xFF", "&#160;&#255;"},
        {"\x80 \x99", "&#8364; &#8482;"},  // the euro and trade mark signs sit below 0xA0 in 1252
        {"<\xE9>&", "&#60;&#233;&#62;&#38;"},
        {"\x01\xE9\x1B", "&#65533;&#233;&#65533;"},  // controls beside non-ASCII text too
    };
    for (const auto& c : cases) {
        std::string output;
        XmlEscape(c.input, output);
        EXPECT_EQ(c.output, output) << "input \"" << c.input << "\"";
    }
}

TEST(GetResourceLibraryPath, TakesTheRegistryFolderElseTheModuleFolder) {
    // The fixture is loaded as a data file, as the components load theirs: the system gives
    // no file name for such a module, yet its folder is the fallback.
    char name[MAX_PATH];
    ASSERT_EQ(0u, GetModuleFileNameA(g_fixture, name, MAX_PATH));
    // GetModuleFileNameA gives nothing for the fixture, so the fallback is the program's folder,
    // where the fixture was loaded from.
    const std::string fixtureFolder = ModuleFolder(nullptr);
    char path[MAX_PATH];
    // Without the registry value the path is the fallback folder plus the library name, for the
    // fixture and for a null module alike.
    DeleteMachineValue(kResourceLibraryKey, kFixtureLibrary);
    ASSERT_EQ(S_OK, GetResourceLibraryPath(g_fixture, kFixtureLibrary, path, sizeof(path)));
    EXPECT_EQ(fixtureFolder + kFixtureLibrary, path);
    ASSERT_EQ(S_OK, GetResourceLibraryPath(nullptr, "Other.DLL", path, sizeof(path)));
    EXPECT_EQ(ModuleFolder(nullptr) + "Other.DLL", path);

    // A registry folder with or without a trailing backslash yields exactly one separator before
    // the name.
    const struct { const char* folder; const char* path; } cases[] = {
        {"C:\\Resources\\", "C:\\Resources\\HelpersTestRes.DLL"},
        {"C:\\Resources", "C:\\Resources\\HelpersTestRes.DLL"},
    };
    for (const auto& c : cases) {
        SetMachineString(kResourceLibraryKey, kFixtureLibrary, c.folder);
        ASSERT_EQ(S_OK, GetResourceLibraryPath(g_fixture, kFixtureLibrary, path, sizeof(path)));
        EXPECT_EQ(std::string(c.path), path) << "registry folder " << c.folder;
    }

    // A value that is no string counts as missing.
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kResourceLibraryKey, 0, KEY_WRITE, &key));
    DWORD number = 1;
    RegSetValueExA(key, kFixtureLibrary, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
    RegCloseKey(key);
    ASSERT_EQ(S_OK, GetResourceLibraryPath(g_fixture, kFixtureLibrary, path, sizeof(path)));
    EXPECT_EQ(fixtureFolder + kFixtureLibrary, path);
    DeleteMachineValue(kResourceLibraryKey, kFixtureLibrary);

    // An 8-byte buffer takes 7 characters and the terminator: the call fails with
    // ERROR_INSUFFICIENT_BUFFER yet leaves the cut-down path, the first 7 characters of the
    // folder.
    char small[8];
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
              GetResourceLibraryPath(g_fixture, kFixtureLibrary, small, sizeof(small)));
    EXPECT_EQ(fixtureFolder.substr(0, 7), small);
}

TEST(GetErrorText, AsksTheSystemFirstThenTheModule) {
    char* text = nullptr;
    DWORD length = 0;
    // The caller owns the returned buffer and frees it with LocalFree.
    ASSERT_EQ(S_OK, GetErrorText(g_fixture, kFixtureOnlyCode, &text, &length));
    EXPECT_STREQ(kFixtureOnlyText, text);
    // length counts characters without the terminator, the trailing CRLF included.
    EXPECT_EQ(strlen(kFixtureOnlyText), length);
    LocalFree(text);

    // Without the module the fixture's code has no text.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MR_MID_NOT_FOUND), GetErrorText(nullptr, kFixtureOnlyCode, &text, &length));
    // On failure both outputs are reset, the text to null and the length to 0.
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0u, length);

    // The system's text wins over the module's.
    ASSERT_EQ(S_OK, GetErrorText(g_fixture, kShadowedCode, &text, &length));
    EXPECT_GT(length, 0u);
    EXPECT_EQ(strlen(text), length);
    EXPECT_EQ(nullptr, strstr(text, "shadowed")) << text;
    LocalFree(text);

    // The length output is optional; without it the call still fails for a code neither table
    // knows.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MR_MID_NOT_FOUND), GetErrorText(g_fixture, kTextlessCode, &text));
    EXPECT_EQ(nullptr, text);
    // A null text pointer is rejected with E_POINTER before any lookup is reported.
    EXPECT_EQ(E_POINTER, GetErrorText(g_fixture, kShadowedCode, nullptr));
}

TEST(ShowErrorMessage, ShowsNothingForAnHresultWithoutText) {
    // -1 comes back for a code with no text, so the test never waits on a dialog.
    EXPECT_EQ(-1, ShowErrorMessage(nullptr, kTextlessCode, "Test", MB_OK));
}

// ----- Automation helpers ------------------------------------------------------------

TEST(GetOptionalByteArgument, ConvertsAGivenArgumentAndTakesZeroForAnAbsentOne) {
    VARIANT absent, text, big, small, bad, negative;
    VariantInit(&absent);
    // VT_ERROR with DISP_E_PARAMNOTFOUND is how automation marks an omitted optional argument.
    V_VT(&absent) = VT_ERROR;
    V_ERROR(&absent) = DISP_E_PARAMNOTFOUND;
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"7");
    V_VT(&big) = VT_I4;
    V_I4(&big) = 300;
    V_VT(&small) = VT_I2;
    V_I2(&small) = 255;
    V_VT(&bad) = VT_BSTR;
    V_BSTR(&bad) = SysAllocString(L"seven");
    V_VT(&negative) = VT_I4;
    V_I4(&negative) = -1;
    LONG referenced = 42;
    VARIANT byReference;
    // The by-reference VARIANT points at referenced, so the helper must follow the pointer to read
    // 42.
    V_VT(&byReference) = VT_I4 | VT_BYREF;
    V_I4REF(&byReference) = &referenced;

    // Only values 0 to 255 convert: 300 and -1 overflow a byte, a non-numeric string mismatches,
    // and in each failing case the output is set to 0, not left at 99.
    const struct { const char* what; VARIANT* argument; HRESULT hr; BYTE value; } cases[] = {
        {"absent", &absent, S_OK, 0},
        {"\"7\"", &text, S_OK, 7},
        {"255", &small, S_OK, 255},
        {"by reference", &byReference, S_OK, 42},
        {"300", &big, DISP_E_OVERFLOW, 0},
        {"-1", &negative, DISP_E_OVERFLOW, 0},
        {"\"seven\"", &bad, DISP_E_TYPEMISMATCH, 0},
    };
    for (const auto& c : cases) {
        BYTE value = 99;
        EXPECT_EQ(c.hr, GetOptionalByteArgument(*c.argument, &value)) << c.what;
        EXPECT_EQ(c.value, value) << c.what;
    }
    // Coercion works on a copy: the string argument is still a BSTR afterwards.
    EXPECT_EQ(VT_BSTR, V_VT(&text)) << "the argument itself is not changed";
    EXPECT_EQ(E_POINTER, GetOptionalByteArgument(absent, nullptr));
    // Only the two BSTR variants own memory; the numeric ones need no clearing.
    VariantClear(&text);
    VariantClear(&bad);
}

TEST(CreateStringVariantArray, MakesAZeroBasedArrayOfStringVariants) {
    const wchar_t* strings[] = {L"<p>first</p>", L"", L"caf\u00e9"};
    VARIANT result;
    // Three strings give one dimension with bounds 0 to 2.
    ASSERT_EQ(S_OK, CreateStringVariantArray(strings, 3, &result));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&result));
    SAFEARRAY* array = V_ARRAY(&result);
    ASSERT_EQ(1u, SafeArrayGetDim(array));
    LONG lower = -1, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    EXPECT_EQ(0, lower);
    EXPECT_EQ(2, upper);
    for (LONG i = 0; i < 3; ++i) {
        VARIANT element;
        VariantInit(&element);
        ASSERT_EQ(S_OK, SafeArrayGetElement(array, &i, &element));
        ASSERT_EQ(VT_BSTR, V_VT(&element)) << i;
        EXPECT_STREQ(strings[i], V_BSTR(&element)) << i;
        // Different pointers show each element holds its own BSTR copy, not the caller's string.
        EXPECT_NE(strings[i], V_BSTR(&element)) << "a copy";
        VariantClear(&element);
    }
    // Clearing the result frees the array together with its strings.
    EXPECT_EQ(S_OK, VariantClear(&result));

    // A null list with count 0 still makes an array, empty, whose upper bound -1 lies below the
    // lower bound 0.
    ASSERT_EQ(S_OK, CreateStringVariantArray(nullptr, 0, &result));
    SafeArrayGetUBound(V_ARRAY(&result), 1, &upper);
    EXPECT_EQ(-1, upper);
    VariantClear(&result);
    EXPECT_EQ(E_POINTER, CreateStringVariantArray(strings, 3, nullptr));
}

// ----- Server log ---------------------------------------------------------------------

class ServerLog : public ::testing::Test {
protected:
    // Every test starts with no log file and no moved-aside copies.
    void SetUp() override { RemoveLogFiles(); }
    void TearDown() override {
        // Restores InstallPath, which some tests change or delete, for the tests that follow.
        SetMachineString(kProductKey, "InstallPath", g_logFolder.c_str());
        RemoveLogFiles();
    }
};

TEST_F(ServerLog, PathIsInstallPathElseTheModuleFolder) {
    char path[kServerLogPathSize];
    ASSERT_EQ(S_OK, GetServerLogPath(g_fixture, path));
    EXPECT_EQ(LogPath(), path);
    // A trailing backslash in InstallPath still gives a single separator.
    SetMachineString(kProductKey, "InstallPath", (g_logFolder + "\\").c_str());
    ASSERT_EQ(S_OK, GetServerLogPath(g_fixture, path));
    EXPECT_EQ(LogPath(), path);

    // Without InstallPath the log falls back to the program's folder, whether or not a module is
    // passed.
    DeleteMachineValue(kProductKey, "InstallPath");
    ASSERT_EQ(S_OK, GetServerLogPath(g_fixture, path));
    EXPECT_EQ(ModuleFolder(nullptr) + "SRVRLOG.XML", path);
    ASSERT_EQ(S_OK, GetServerLogPath(nullptr, path));
    EXPECT_EQ(ModuleFolder(nullptr) + "SRVRLOG.XML", path);
}

TEST_F(ServerLog, FirstEntryIsTheSameOnAMissingFileAndOnAnEmptyLog) {
    // The first entry follows the opening tag with no line break, and each entry ends with CRLF
    // before the closing tag.
    const std::string expected =
        "<SERVERLOG>" + Entry("QXACommSrv", "Server", "Service started", "", "0x00000000") + "\r\n</SERVERLOG>";
    ASSERT_EQ(S_OK, WriteServerLogEntry("QXACommSrv", "Server", "Service started", "", g_fixture, S_OK));
    EXPECT_EQ(expected, MaskDateTimes(ReadBytes(LogPath())));

    // CreateEmptyServerLog overwrites the log just written with the 25-byte empty form.
    ASSERT_EQ(S_OK, CreateEmptyServerLog(g_fixture));
    EXPECT_EQ(kEmptyLog, ReadBytes(LogPath()));
    EXPECT_EQ(25u, ReadBytes(LogPath()).size());

    // An empty log takes its first entry exactly as a missing file does.
    ASSERT_EQ(S_OK, WriteServerLogEntry("QXACommSrv", "Server", "Service started", "", g_fixture, S_OK));
    EXPECT_EQ(expected, MaskDateTimes(ReadBytes(LogPath())));
}

TEST_F(ServerLog, LaterEntriesGoBeforeTheClosingTag) {
    ASSERT_EQ(S_OK, CreateEmptyServerLog(g_fixture));
    // HRESULTs are printed as eight lowercase hex digits: 550 is 2*256 + 2*16 + 6, so
    // "0x00000226", and E_OUTOFMEMORY appears as "0x8007000e".
    ASSERT_EQ(S_OK, WriteServerLogEntry("Eventra", "SMTP", "SMTP Error", "550 no such user", g_fixture,
                                        static_cast<HRESULT>(550)));
    ASSERT_EQ(S_OK, WriteServerLogEntry("Vistrel", "Vistrel Properties Dialog", "Tom & Jerry <caf\xE9>",
                                        "it's \"done\"", g_fixture, E_OUTOFMEMORY));
    // The expected description holds for code page 1252; under another page it is left empty here
    // and cut out of the log below.
    const std::string second =
        GetACP() == 1252 ? "Tom &#38; Jerry &#60;caf&#233;&#62;" : "";
    std::string expected = "<SERVERLOG>" + Entry("Eventra", "SMTP", "SMTP Error", "550 no such user", "0x00000226") +
                           "\r\n" +
                           Entry("Vistrel", "Vistrel Properties Dialog", second,
                                 "it&#39;s &#34;done&#34;", "0x8007000e") +
                           "\r\n</SERVERLOG>";
    std::string log = MaskDateTimes(ReadBytes(LogPath()));
    if (second.empty()) {  // another code page: compare all but the second description
        // 13 is the length of "<DESCRIPTION>", so at points at the first character of the second
        // entry's description, the first DESCRIPTION after "Vistrel".
        size_t at = log.find("<DESCRIPTION>", log.find("Vistrel")) + 13;
        log.erase(at, log.find("</DESCRIPTION>", at) - at);
    }
    EXPECT_EQ(expected, log);
}

TEST_F(ServerLog, ErrorEntryCarriesTheModulesTextOrNone) {
    const struct { HRESULT hr; const char* result; const char* hresult; } cases[] = {
        {kFixtureOnlyCode, "Access code &#60;0000&#62; &#38; &#34;user&#34; are not accepted.\r\n", "0xc0000004"},
        {kTextlessCode, "", "0xc0ff1234"},
    };
    for (const auto& c : cases) {
        RemoveLogFiles();
        // RESULT carries the module's message text escaped, CRLF kept raw; a code with no text
        // leaves RESULT empty, and the HRESULT is in lowercase hex.
        ASSERT_EQ(S_OK, WriteServerLogError("QXACommSrv", "Server", "Failed to set controller time", g_fixture, c.hr));
        EXPECT_EQ("<SERVERLOG>" +
                      Entry("QXACommSrv", "Server", "Failed to set controller time", c.result, c.hresult) +
                      "\r\n</SERVERLOG>",
                  MaskDateTimes(ReadBytes(LogPath())));
    }
}

TEST_F(ServerLog, DamagedLogIsMovedAsideAndStartedAfresh) {
    const std::string fresh = "<SERVERLOG>" + Entry("Eventra", "Rules", "after", "", "0x00000000") + "\r\n</SERVERLOG>";
    // None of these begins with "<SERVERLOG>" and ends exactly with "</SERVERLOG>", which is what
    // a log must do to be appended to.
    const struct { const char* what; std::string content; } cases[] = {
        {"cut short in an entry", "<SERVERLOG><LOGENTRY COMPONENT=\"Eventra\" FEA"},
        {"shorter than the two tags", "<SERV"},
        {"a line break after the closing tag", std::string(kEmptyLog) + "\r\n"},
        {"something before the opening tag", "<?xml version=\"1.0\"?><SERVERLOG>\r\n</SERVERLOG>"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's ".bad" so each case finds its copy under the plain ".bad"
        // name.
        RemoveLogFiles();
        WriteBytes(LogPath(), c.content);
        ASSERT_EQ(S_OK, WriteServerLogEntry("Eventra", "Rules", "after", "", g_fixture, S_OK)) << c.what;
        EXPECT_EQ(fresh, MaskDateTimes(ReadBytes(LogPath()))) << c.what;
        // The damaged bytes are kept unchanged in the ".bad" copy.
        EXPECT_EQ(c.content, ReadBytes(LogPath() + ".bad")) << c.what;
    }

    // A second damaged log keeps the first one aside too.
    WriteBytes(LogPath(), "<SERVERLOG>second damage");
    ASSERT_EQ(S_OK, WriteServerLogEntry("Eventra", "Rules", "after", "", g_fixture, S_OK));
    EXPECT_EQ(fresh, MaskDateTimes(ReadBytes(LogPath())));
    EXPECT_EQ(cases[3].content, ReadBytes(LogPath() + ".bad"));
    EXPECT_EQ("<SERVERLOG>second damage", ReadBytes(LogPath() + ".bad.2"));

    // An empty file is simply a new log.
    RemoveLogFiles();
    // A zero-length file counts as a missing log rather than a damaged one, so nothing is moved
    // aside.
    WriteBytes(LogPath(), "");
    ASSERT_EQ(S_OK, WriteServerLogEntry("Eventra", "Rules", "after", "", g_fixture, S_OK));
    EXPECT_EQ(fresh, MaskDateTimes(ReadBytes(LogPath())));
    EXPECT_FALSE(Exists(LogPath() + ".bad"));
}

TEST_F(ServerLog, EntryWaitsForAProgramThatHoldsTheFileBriefly) {
    ASSERT_EQ(S_OK, CreateEmptyServerLog(g_fixture));
    // Sharing 0 gives this handle exclusive use, so the writer cannot open the log until it is
    // closed.
    HANDLE held = CreateFileA(LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Closes the handle after 150 ms, while the writer is still retrying.
    std::thread release([held] {
        Sleep(150);
        CloseHandle(held);
    });
    // Succeeds only because the writer keeps retrying the open for longer than 150 ms.
    EXPECT_EQ(S_OK, WriteServerLogEntry("QXACommSrv", "Server", "held", "", g_fixture, S_OK));
    release.join();
    EXPECT_EQ("<SERVERLOG>" + Entry("QXACommSrv", "Server", "held", "", "0x00000000") + "\r\n</SERVERLOG>",
              MaskDateTimes(ReadBytes(LogPath())));
}

TEST_F(ServerLog, FileHeldThroughoutLosesTheEntryWithASharingViolation) {
    ASSERT_EQ(S_OK, CreateEmptyServerLog(g_fixture));
    HANDLE held = CreateFileA(LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // With the handle held throughout, the writer gives up with the sharing violation and the
    // entry is lost.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION),
              WriteServerLogEntry("QXACommSrv", "Server", "held", "", g_fixture, S_OK));
    CloseHandle(held);
    // The log is left exactly as it was.
    EXPECT_EQ(kEmptyLog, ReadBytes(LogPath()));
}

TEST_F(ServerLog, TextXmlCannotCarryIsRejectedByTheXmlParser) {
    // The control for the tests that parse the log: MSXML is strict about raw bytes above
    // 0x7F and about control characters, raw or as references.
    ComScope com;
    // Raw 0xE9 is not valid UTF-8, the encoding a file without a declaration is read in; raw 0x01
    // and 0x1B and the references &#1; and &#27; are not XML characters.
    const char* const descriptions[] = {"caf\xE9", "250\x01" "ok", "\x1B[0m", "250&#1;ok", "&#27;[0m"};
    for (const char* description : descriptions) {
        WriteBytes(LogPath(), std::string("<SERVERLOG><LOGENTRY><DESCRIPTION>") + description +
                                  "</DESCRIPTION></LOGENTRY>\r\n</SERVERLOG>");
        // Each one is rejected, so a later log that parses shows the writer turned such text into
        // something XML can carry.
        EXPECT_FALSE(ParseWithMsxml(LogPath()).wellFormed) << description;
    }
}

TEST_F(ServerLog, ControlCharactersInAnyTextLeaveTheLogReadable) {
    ComScope com;
    ASSERT_EQ(S_OK, CreateEmptyServerLog(g_fixture));
    // Control bytes go into component, feature, description and result alike, so attributes must
    // be escaped as well as elements.
    ASSERT_EQ(S_OK, WriteServerLogEntry("Event\x01" "ra", "SMTP\x0B" "Mail", "\x1B[31mno reply\x0B",
                                        "550 mailbox\x01" "unavailable\x1B" "!", g_fixture, E_FAIL));
    ASSERT_EQ(S_OK, WriteServerLogEntry("Eventra", "SMTP", "plain", "", g_fixture, S_OK));
    // No raw control byte other than tab, CR and LF may remain anywhere in the file.
    for (unsigned char c : ReadBytes(LogPath()))
        ASSERT_TRUE(c >= 0x20 || c == '\t' || c == '\r' || c == '\n') << "control byte " << static_cast<int>(c) << " in the log";

    // Declared after com, so document is released before CoUninitialize.
    Ptr<IXMLDOMDocument> document;
    std::wstring reason;
    ASSERT_TRUE(LoadWithMsxml(LogPath(), document, reason)) << Narrow(reason);
    // MSXML reads each &#65533; back as U+FFFD; E_FAIL is written as 0x80004005, and the second
    // entry shows the first did not disturb what follows.
    const struct { const wchar_t* xpath; const wchar_t* text; } cases[] = {
        {L"/SERVERLOG/LOGENTRY[1]/@COMPONENT", L"Event\uFFFDra"},
        {L"/SERVERLOG/LOGENTRY[1]/@FEATURE", L"SMTP\uFFFDMail"},
        {L"/SERVERLOG/LOGENTRY[1]/DESCRIPTION", L"\uFFFD[31mno reply\uFFFD"},
        {L"/SERVERLOG/LOGENTRY[1]/RESULT", L"550 mailbox\uFFFDunavailable\uFFFD!"},
        {L"/SERVERLOG/LOGENTRY[1]/HRESULT", L"0x80004005"},
        {L"/SERVERLOG/LOGENTRY[2]/DESCRIPTION", L"plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, NodeText(document.get(), c.xpath)) << Narrow(c.xpath);
}

// The log mutex lives only while a writer has it open: a held file keeps one writer inside
// it while the test opens its own handle, which keeps the mutex after that writer is done.
HANDLE OpenLogMutexFromInsideAWrite(DWORD access) {
    // Returns nullptr on any failure; otherwise the caller owns the returned handle and must close
    // it.
    if (FAILED(CreateEmptyServerLog(g_fixture))) return nullptr;
    HANDLE held = CreateFileA(LogPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return nullptr;
    HRESULT written = E_UNEXPECTED;
    // This write stays blocked retrying on the held file and meanwhile has the log mutex open;
    // written is read only after join.
    std::thread writer([&] { written = WriteServerLogEntry("QXACommSrv", "Server", "held", "", g_fixture, S_OK); });
    HANDLE mutex = nullptr;
    // Up to 100 tries 5 ms apart; the file stays held until the mutex is found, since a writer
    // that finished would take the mutex with it.
    for (int attempt = 0; attempt < 100 && !mutex; ++attempt) {
        mutex = OpenMutexA(access, FALSE, kLogMutexName);
        if (!mutex) Sleep(5);
    }
    // Freeing the file lets the writer finish; the handle opened here keeps the mutex object
    // alive.
    CloseHandle(held);
    writer.join();
    EXPECT_EQ(S_OK, written) << "the write goes on once the file is free";
    return mutex;
}

// This thread, for its lifetime, as the process's account with the Administrators group
// for denying only: an ordinary user.
class AsNonAdministrator {
public:
    AsNonAdministrator() {
        HANDLE token = nullptr;
        BYTE administrators[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(administrators);
        // One SID, Administrators, marked deny-only: it can match deny entries but never grants
        // access.
        SID_AND_ATTRIBUTES denyOnly = {administrators, 0};
        // Any failing step leaves active_ false and the thread's identity unchanged.
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token) &&
            CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
            CreateRestrictedToken(token, 0, 1, &denyOnly, 0, nullptr, 0, nullptr, &restricted_))
            active_ = ImpersonateLoggedOnUser(restricted_) != FALSE;
        if (token) CloseHandle(token);
    }
    ~AsNonAdministrator() {
        // Reverts before closing the token being impersonated.
        if (active_) RevertToSelf();
        if (restricted_) CloseHandle(restricted_);
    }
    bool active() const { return active_; }

private:
    HANDLE restricted_ = nullptr;
    bool active_ = false;
};

TEST_F(ServerLog, LogMutexGrantsAccessToSystemAndAdministratorsOnly) {
    // READ_CONTROL is enough to read the DACL and asks for no right the mutex grants only to its
    // accounts.
    HANDLE mutex = OpenLogMutexFromInsideAWrite(READ_CONTROL);
    ASSERT_NE(nullptr, mutex) << "log mutex not opened";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor);
    // The descriptor stays valid after the handle closes; dacl points into it until LocalFree.
    CloseHandle(mutex);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), error);
    ASSERT_NE(nullptr, dacl) << "a missing DACL lets everyone in";

    auto wellKnown = [](WELL_KNOWN_SID_TYPE type, BYTE (&sid)[SECURITY_MAX_SID_SIZE]) {
        DWORD size = sizeof(sid);
        return CreateWellKnownSid(type, nullptr, sid, &size) != FALSE;
    };
    BYTE system[SECURITY_MAX_SID_SIZE], administrators[SECURITY_MAX_SID_SIZE];
    ASSERT_TRUE(wellKnown(WinLocalSystemSid, system));
    ASSERT_TRUE(wellKnown(WinBuiltinAdministratorsSid, administrators));
    // Every entry must allow access and name SYSTEM or Administrators; a deny entry or any other
    // account fails.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->AceType) << "entry " << i;
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        EXPECT_TRUE(EqualSid(sid, system) || EqualSid(sid, administrators)) << "entry " << i << " for another account";
    }

    // What each account may do, from all entries that name it.
    const struct { WELL_KNOWN_SID_TYPE type; const char* name; DWORD access; } accounts[] = {
        {WinLocalSystemSid, "SYSTEM", SYNCHRONIZE | MUTEX_MODIFY_STATE},
        {WinBuiltinAdministratorsSid, "Administrators", SYNCHRONIZE | MUTEX_MODIFY_STATE},
        {WinWorldSid, "Everyone", 0},
        {WinBuiltinUsersSid, "Users", 0},
        {WinAuthenticatedUserSid, "Authenticated Users", 0},
        {WinInteractiveSid, "Interactive", 0},
    };
    // Masks of all entries naming the account by SID equality are ORed; the groups expecting 0
    // must appear in no entry, and SYSTEM and Administrators get exactly the rights to wait on and
    // release the mutex.
    for (const auto& account : accounts) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        ASSERT_TRUE(wellKnown(account.type, sid)) << account.name;
        DWORD access = 0;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            GetAce(dacl, i, reinterpret_cast<void**>(&ace));
            if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, sid)) access |= ace->Mask;
        }
        EXPECT_EQ(account.access, access) << account.name;
    }
    LocalFree(descriptor);
}

TEST_F(ServerLog, NonAdministratorCannotTakeTheLogMutexAndWritesWithoutIt) {
    // Asks for the rights to wait on and release the mutex, which this test then uses.
    HANDLE mutex = OpenLogMutexFromInsideAWrite(SYNCHRONIZE | MUTEX_MODIFY_STATE);
    ASSERT_NE(nullptr, mutex) << "log mutex not opened";
    // Taken by an administrator, so a writer that could take it would wait its 10 s.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 30000));
    bool impersonated = false;
    DWORD openError = ERROR_SUCCESS, elapsed = 0;
    HRESULT written = E_UNEXPECTED;
    // Another thread: this one owns the mutex and would simply take it again.
    std::thread user([&] {
        AsNonAdministrator asUser;
        impersonated = asUser.active();
        if (!impersonated) return;
        // Opening with wait and release rights must fail with access denied for the restricted
        // user.
        HANDLE taken = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kLogMutexName);
        openError = taken ? ERROR_SUCCESS : GetLastError();
        if (taken) CloseHandle(taken);
        // Times the write to show it did not wait on the mutex this test holds.
        DWORD start = GetTickCount();
        written = WriteServerLogEntry("Vistrel", "Vistrel Properties Dialog", "as a user", "", g_fixture, S_OK);
        // Unsigned subtraction gives the right interval across a GetTickCount wraparound.
        elapsed = GetTickCount() - start;
    });
    user.join();
    // Released only after join, on this thread, which owns the mutex.
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    ASSERT_TRUE(impersonated) << "no restricted token";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), openError);
    EXPECT_EQ(S_OK, written);
    EXPECT_LT(elapsed, 5000u) << "the writer waited for the mutex";
    // The entry written without the mutex still reaches the log.
    EXPECT_NE(std::string::npos, ReadBytes(LogPath()).find("<DESCRIPTION>as a user</DESCRIPTION>"));
}

TEST_F(ServerLog, ConcurrentWritersInThreadsAndProcessesLoseNoEntry) {
    // Two children and this process, each with 3 threads of 15 entries: 135 entries in all.
    constexpr int kChildren = 2, kThreads = 3, kEntries = 15;
    ASSERT_EQ(S_OK, CreateEmptyServerLog(g_fixture));
    // The process id in the name keeps concurrent test runs apart; the children open the event by
    // this name.
    const std::string goName = "Local\\VelmoraHelpersTest.Go." + std::to_string(GetCurrentProcessId());
    // Manual reset: once set it stays signalled, so a child that opens it late still starts.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, goName.c_str());
    ASSERT_NE(go, nullptr);

    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::vector<HANDLE> children;
    for (int p = 1; p <= kChildren; ++p) {
        // This program's command line in child mode: quoted path, flag, process number 1 or 2,
        // threads, entries and event name; the parent itself writes as number 0.
        std::string command = "\"" + std::string(program) + "\" --log-writer " + std::to_string(p) + " " +
                              std::to_string(kThreads) + " " + std::to_string(kEntries) + " " + goName;
        STARTUPINFOA startup = {sizeof(startup)};
        PROCESS_INFORMATION process;
        // CreateProcessA may modify the command line buffer, so a writable string is passed.
        ASSERT_TRUE(CreateProcessA(program, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &process));
        CloseHandle(process.hThread);
        children.push_back(process.hProcess);
    }
    // The parent writes from a thread, so this thread can set the event while the parent's workers
    // wait on it.
    std::thread parent([&] { EXPECT_EQ(0, WriteConcurrently(0, kThreads, kEntries, go)); });
    SetEvent(go);
    parent.join();
    for (HANDLE child : children) {
        // Up to two minutes per child; a timeout fails the test.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child, 120000));
        DWORD code = 99;
        GetExitCodeProcess(child, &code);
        EXPECT_EQ(0u, code) << "a child writer failed";
        CloseHandle(child);
    }
    CloseHandle(go);

    const std::string log = ReadBytes(LogPath());
    const int total = (kChildren + 1) * kThreads * kEntries;
    // The first entry starts right after the opening tag.
    EXPECT_EQ(0u, log.find("<SERVERLOG><LOGENTRY "));
    // "\r\n</SERVERLOG>" is 14 bytes and must end the file.
    EXPECT_EQ(log.size() - 14, log.rfind("\r\n</SERVERLOG>"));
    EXPECT_EQ(static_cast<size_t>(total), CountOf(log, "<LOGENTRY "));
    // Every entry is complete and followed by CRLF, so no two writes were interleaved.
    EXPECT_EQ(static_cast<size_t>(total), CountOf(log, "</LOGENTRY>\r\n"));
    for (int p = 0; p <= kChildren; ++p) {
        for (int t = 0; t < kThreads; ++t) {
            for (int e = 0; e < kEntries; ++e) {
                std::string description;
                // Escaped the way the writer escapes it, so the 0xE9 byte turns into a reference
                // in 1252.
                XmlEscape(WriterDescription(p, t, e).c_str(), description);
                // Exactly one occurrence: no entry lost and none written twice.
                EXPECT_EQ(1u, CountOf(log, "<DESCRIPTION>" + description + "</DESCRIPTION>")) << description;
            }
        }
    }
    // Non-ASCII text may appear only as references.
    for (unsigned char c : log) ASSERT_LT(c, 0x80) << "the log is plain ASCII";

    ComScope com;
    ParsedLog parsed = ParseWithMsxml(LogPath());
    ASSERT_TRUE(parsed.wellFormed) << std::string(parsed.reason.begin(), parsed.reason.end());
    EXPECT_EQ(total, parsed.entries);
    if (GetACP() == 1252) {
        ASSERT_GE(parsed.firstDescription.size(), 5u);
        // The last five characters are the space and "café", its last letter read back from
        // &#233;.
        EXPECT_EQ(L" caf\u00e9", parsed.firstDescription.substr(parsed.firstDescription.size() - 5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode is checked before gtest sees the arguments, so child writers run neither the
    // tests nor the environment and rely on the registry the parent set up; argc 6 is the program,
    // the flag and four values.
    if (argc == 6 && std::strcmp(argv[1], "--log-writer") == 0) return RunChildWriter(argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new HelpersEnvironment);
    return RUN_ALL_TESTS();
}
