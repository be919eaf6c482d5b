// The video extension in-process: its settings, the two encoder drivers against the media-encoder
// stand-in (registered here under the encoder's class identifier, with its capture devices in
// DirectShow's categories), recording and the clip's name, the TV tuner calls, the recording timer.
#include "ClipNames.h"
#include "EncoderTuner.h"
#include "EventVideoHandler.h"
#include "FakeRule.h"
#include "EncoderTunerV7.h"
#include "EncoderTunerV9.h"
#include "RecordTimer.h"
#include "RememberedClips.h"
#include "Vistrel.h"
#include "TestPaths.h"
#include "com/ComObject.h"
#include "helpers/CommonHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace vistrel;
using velmora::Bstr;
using velmora::ComObject;
using velmora::ComPtr;

namespace {

// The extension's settings key. Configure and the settings tests clear it and then refill it, so
// each test starts from only the values it writes itself.
constexpr wchar_t kSettings[] = L"SOFTWARE\\Corvella\\Vistrel";
// Options the test encoder reads: its version, where it writes its call log, and switches such as
// FailStart, StopOnOwnMs, TunerNames or IndexerDelayMs. UseEncoder clears the key, so a switch one
// test sets does not carry into the next.
constexpr wchar_t kStandInKey[] = L"SOFTWARE\\Corvella\\VelmoraTest\\MediaEncoder";
// Holds WebPath, from which the video folder is derived. The environment writes only that value
// and removes only that value at the end.
constexpr wchar_t kProductKey[] = L"SOFTWARE\\Corvella\\Velmora";
// Device names the test encoder lists. Configure defaults to the TV card and the audio device.
// Tests pass the camera, or the card's name in another case, to get a video source without a
// tuner.
constexpr wchar_t kTvCard[] = L"Velmora Test Capture";
constexpr wchar_t kCamera[] = L"Velmora Test Camera";
constexpr wchar_t kAudio[] = L"Velmora Test Audio";
constexpr wchar_t kProfile[] = L"velmora test lan";  // the encoder's list has it in other case

std::wstring g_webFolder;   // WebPath of the test
std::wstring g_callLog;     // the stand-in's call log

// GetTempPathW ends in a backslash, so the name is appended directly. A failure because the folder
// already exists is ignored, so repeated runs reuse the same folder.
std::wstring TempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Every registry helper works on HKEY_LOCAL_MACHINE and ignores the result. RegSetKeyValueW
// creates missing subkeys, so a test can write into a key that ClearKey has just deleted.
void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}
void SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    // The size counts the terminating null: an 8-character value is written as (8 + 1) * 2 = 18
    // bytes.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}
// Lets a test store any type and length, for example a two-byte REG_BINARY where the extension
// expects a DWORD.
void SetRaw(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, type, data, size);
}
bool GetDword(const wchar_t* key, const wchar_t* name, DWORD* value) {
    DWORD size = sizeof *value;
    // RRF_RT_REG_DWORD makes the read fail on any other type, so false means the value is missing
    // or has the wrong type.
    return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, value, &size) == ERROR_SUCCESS;
}
std::wstring GetString(const wchar_t* key, const wchar_t* name) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"<none>";
    return buf;
}
void ClearKey(const wchar_t* key) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, key); }

std::string ReadFile(const std::wstring& path) {
    // Binary mode keeps the bytes as written. A missing file leaves the stream empty, and the
    // result is an empty string.
    std::ifstream in(path.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A clip's bytes, read as a player would that lets the file be moved meanwhile. Under Wine the
// mover holds a file it has just renamed open for deleting a moment longer, so an open that does
// not share deleting meets a sharing violation then.
std::string ReadClip(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    // An open that fails gives no bytes. The header and size checks of the caller then fail,
    // rather than the test stopping here.
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string bytes;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
    CloseHandle(file);
    return bytes;
}

std::vector<std::string> CallLog() {
    std::vector<std::string> lines;
    // The whole file is read again on every call. A log that ClearCallLog deleted and nothing has
    // rewritten gives no lines.
    std::istringstream in(ReadFile(g_callLog));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
// Once the file is deleted, CallLog sees only the calls made after this point.
void ClearCallLog() { DeleteFileW(g_callLog.c_str()); }

// Whether `wanted` appear in the call log in this order (other lines may lie between).
bool InOrder(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
    // Greedy subsequence match: each wanted line is matched to the first log line after the
    // previous match. For log {A, X, B}, wanted {A, B} passes and wanted {B, A} does not.
    size_t i = 0;
    for (const auto& line : log)
        if (i < wanted.size() && line == wanted[i]) ++i;
    return i == wanted.size();
}
bool Contains(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

std::string ServerLog() {
    char path[velmora::kServerLogPathSize];
    // When the log path cannot be had, the log reads as empty. ServerLogSince then searches from
    // the start of whatever it reads later.
    if (FAILED(velmora::GetServerLogPath(velmora::ComponentResourceModule(), path))) return std::string();
    std::string p(path);
    return ReadFile(std::wstring(p.begin(), p.end()));
}

// The server log from where it stood when `before` was read (its closing tag is written again
// after each new entry).
std::string ServerLogSince(const std::string& before) {
    // Searching starts 12 characters before the old end, so text written over the old closing tag
    // is searched too. A log of 12 characters or fewer is searched from its start: with
    // before.size() of 100 the search starts at 88, with 5 it starts at 0.
    return ServerLog().substr(before.size() > 12 ? before.size() - 12 : 0);
}

// Waits until the server log holds `text` after where it stood when `before` was read.
bool WaitForLogEntry(const std::string& text, const std::string& before, DWORD timeoutMs = 15000) {
    // Polls every 50 ms and takes one last look once the timeout is reached. The default 15000 ms
    // allows about 300 polls.
    for (DWORD waited = 0;; waited += 50) {
        if (ServerLogSince(before).find(text) != std::string::npos) return true;
        if (waited >= timeoutMs) return false;
        Sleep(50);
    }
}

// Ends in a backslash, so file names and patterns are appended directly.
std::wstring VideoFolder() { return g_webFolder + L"\\Video\\"; }

bool WaitForFile(const std::wstring& path, DWORD timeoutMs = 15000) {
    // Unlike WaitForLogEntry, this stops without a final check once the waited time reaches the
    // timeout.
    for (DWORD waited = 0; waited < timeoutMs; waited += 50) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(50);
    }
    return false;
}

// The clips of the video folder, sorted.
std::vector<std::wstring> VideoFiles() {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW data;
    // Only .wmv files are listed. The call log lies in the web folder above Video, so it never
    // appears here.
    HANDLE find = FindFirstFileW((VideoFolder() + L"*.wmv").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return files;
    do files.push_back(data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
    // The sort is an ordinal wide-string sort, so upper case comes before lower case: "Velmora
    // (3).wmv" sorts before "a.wmv" because 'V' is below 'a'. The tests' expected lists are
    // written in that order.
    std::sort(files.begin(), files.end());
    return files;
}

// Casts each wide character to a char. It serves for the plain ASCII names used in messages and
// narrow paths.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

void EmptyVideoFolder() {
    WIN32_FIND_DATAW data;
    // Deletes every file in the folder, not just clips; subfolders are skipped.
    HANDLE find = FindFirstFileW((VideoFolder() + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((VideoFolder() + data.cFileName).c_str());
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// The settings a working encoder needs.
void Configure(const wchar_t* video = kTvCard, const wchar_t* audio = kAudio, const wchar_t* profile = kProfile) {
    // The key is cleared first, so settings from an earlier test cannot leak in. A null argument
    // leaves that value unset, which the tests use to configure a missing device.
    ClearKey(kSettings);
    if (video) SetString(kSettings, L"VideoInput", video);
    if (audio) SetString(kSettings, L"AudioInput", audio);
    if (profile) SetString(kSettings, L"ConfigProfile", profile);
}

void UseEncoder(DWORD version) {
    // Clearing drops any behaviour switch an earlier test left. The version selects the encoder
    // the test encoder emulates, and CallLog tells it where to append each call.
    ClearKey(kStandInKey);
    SetDword(kStandInKey, L"Version", version);
    SetString(kStandInKey, L"CallLog", g_callLog);
}

class VideoEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Initialized multithreaded for the whole run, so every test thread shares one apartment.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Loading from BinPath keeps the module in the process. Later tests reach its exports
        // through GetModuleHandleW.
        HMODULE standIn = LoadLibraryW(BinPath(L"standin\\EncoderStandIn.dll").c_str());
        ASSERT_NE(nullptr, standIn);
        auto reg = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(standIn, "DllRegisterServer"));
        // Registration runs before any test creates an encoder. A failure stops the environment's
        // set-up.
        ASSERT_EQ(S_OK, reg());
        g_webFolder = TempFolder(L"vistrel_video_test");
        // The call log sits in the web folder, outside Video, so EmptyVideoFolder and VideoFiles
        // leave it alone.
        g_callLog = g_webFolder + L"\\calls.log";
        SetString(kProductKey, L"WebPath", g_webFolder);
    }
    void TearDown() override {
        // Removes what SetUp and the tests wrote, but only the WebPath value of the product key,
        // not the key itself.
        ClearKey(kStandInKey);
        ClearKey(kSettings);
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"WebPath");
        CoUninitialize();
    }
};
// Registered during static initialization. The test framework takes ownership and runs SetUp
// before the first test.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VideoEnvironment);

ComPtr<ComObject<CVistrel>> NewExtension() {
    // Attach adopts the pointer Create returned without another AddRef. A failed Create is
    // reported but lets the test continue with a null pointer.
    ComObject<CVistrel>* object = nullptr;
    EXPECT_EQ(S_OK, ComObject<CVistrel>::Create(&object));
    ComPtr<ComObject<CVistrel>> p;
    p.Attach(object);
    return p;
}

// --- Settings --------------------------------------------------------------------------

TEST(VistrelSettings, DefaultsWithoutAKey) {
    // With no settings key, every getter reports its default, and the string settings come back as
    // null BSTRs.
    ClearKey(kSettings);
    auto vistrel = NewExtension();
    LONG port = 0, mode = -1;
    VARIANT_BOOL enabled = 0, autoStart = 0;
    Bstr url, video;
    EXPECT_EQ(S_OK, vistrel->get_Port(&port));
    EXPECT_EQ(8080, port);
    vistrel->get_TunerMode(&mode);
    EXPECT_EQ(0, mode);
    vistrel->get_Enabled(&enabled);
    vistrel->get_AutoStart(&autoStart);
    EXPECT_EQ(VARIANT_TRUE, enabled);
    EXPECT_EQ(VARIANT_TRUE, autoStart);
    EXPECT_EQ(S_OK, vistrel->get_BroadcastURL(url.Receive()));
    EXPECT_EQ(nullptr, url.Get());
    EXPECT_EQ(S_OK, vistrel->get_VideoInput(video.Receive()));
    EXPECT_EQ(nullptr, video.Get());
    // Null out-pointers are refused with E_POINTER rather than written through.
    EXPECT_EQ(E_POINTER, vistrel->get_Port(nullptr));
    EXPECT_EQ(E_POINTER, vistrel->get_VideoInput(nullptr));
}

TEST(VistrelSettings, SaveWritesTheValuesAndLoadReadsThemBack) {
    ClearKey(kSettings);
    // TVTunerMode is set to 1 in the registry. The later put of 2 changes only the in-memory
    // value, so the registry still reads 1 after the save.
    SetDword(kSettings, L"TVTunerMode", 1);
    SetDword(kSettings, L"Enabled", 1);  // any non-zero value reads true
    {
        auto vistrel = NewExtension();
        VARIANT_BOOL enabled = 0;
        vistrel->get_Enabled(&enabled);
        EXPECT_EQ(VARIANT_TRUE, enabled);
        Bstr video(L"Caméra 1"), url(L"http://127.0.0.1:8080/");
        vistrel->put_VideoInput(video.Get());
        vistrel->put_BroadcastURL(url.Get());
        vistrel->put_TunerMode(2);  // kept, but never written
        vistrel->put_AutoStart(VARIANT_FALSE);
        // A port of -1 is stored as the DWORD 0xFFFFFFFF and reads back as -1, so the sign
        // survives the round trip.
        vistrel->put_Port(-1);
        EXPECT_EQ(S_OK, vistrel->SaveSettings());
        LONG mode = 0;
        vistrel->get_TunerMode(&mode);
        EXPECT_EQ(2, mode);
    }
    DWORD value = 0;
    EXPECT_TRUE(GetDword(kSettings, L"Enabled", &value));
    // Enabled was loaded from 1 but is saved as VARIANT_TRUE, which is -1, so the registry now
    // holds 0xFFFFFFFF.
    EXPECT_EQ(0xFFFFFFFFu, value);
    EXPECT_TRUE(GetDword(kSettings, L"AutoStart", &value));
    EXPECT_EQ(0u, value);
    EXPECT_TRUE(GetDword(kSettings, L"TVTunerMode", &value));
    EXPECT_EQ(1u, value);
    EXPECT_TRUE(GetDword(kSettings, L"Port", &value));
    EXPECT_EQ(0xFFFFFFFFu, value);
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &value));
    // No channel was stored, yet the save writes 4, the channel the extension starts with.
    EXPECT_EQ(4u, value);
    EXPECT_EQ(L"Caméra 1", GetString(kSettings, L"VideoInput"));
    EXPECT_EQ(L"<none>", GetString(kSettings, L"AudioInput"));  // unset strings are not written

    // A second instance loads what the first one saved, including the non-ASCII video name.
    auto again = NewExtension();
    Bstr video;
    LONG port = 0;
    again->get_VideoInput(video.Receive());
    again->get_Port(&port);
    EXPECT_STREQ(L"Caméra 1", video.Get());
    EXPECT_EQ(-1, port);
}

TEST(VistrelSettings, ValuesOfTheWrongTypeOrLengthAreLeftAloneAndLogged) {
    ClearKey(kSettings);
    // Four values of the wrong type or size: Port as a string, VideoInput as a DWORD, AudioInput
    // at 200 characters, and CurrentChannel as two bytes of REG_BINARY.
    SetString(kSettings, L"Port", L"8081");
    SetDword(kSettings, L"VideoInput", 7);
    SetString(kSettings, L"AudioInput", std::wstring(200, L'a'));
    WORD shortChannel = 9;
    SetRaw(kSettings, L"CurrentChannel", REG_BINARY, &shortChannel, sizeof shortChannel);
    std::string before = ServerLog();
    auto vistrel = NewExtension();
    LONG port = 0;
    Bstr video, audio;
    vistrel->get_Port(&port);
    vistrel->get_VideoInput(video.Receive());
    vistrel->get_AudioInput(audio.Receive());
    EXPECT_EQ(8080, port);
    EXPECT_EQ(nullptr, video.Get());
    EXPECT_EQ(nullptr, audio.Get());
    // Equals max(0, before.size() - 12): a 100-byte log is read from 88 and a 5-byte log from 0,
    // so the rewritten closing tag is included.
    std::string log = ServerLog().substr(std::min(before.size() - std::min<size_t>(before.size(), 12), before.size()));
    for (const char* name : {"Port", "VideoInput", "AudioInput", "CurrentChannel"})
        EXPECT_NE(std::string::npos, log.find(std::string("the value ") + name + " has the wrong type")) << name;
    // Nothing was rewritten by loading.
    EXPECT_EQ(L"8081", GetString(kSettings, L"Port"));
}

TEST(VistrelSettings, StringPutsCopyAndNullClears) {
    ClearKey(kSettings);
    auto vistrel = NewExtension();
    Bstr mine(L"Velmora Test Audio");
    vistrel->put_AudioInput(mine.Get());
    // Reset frees the caller's copy. The value read back below is unchanged, so put_AudioInput
    // keeps a copy of its own.
    mine.Reset(SysAllocString(L"changed"));
    Bstr back;
    vistrel->get_AudioInput(back.Receive());
    EXPECT_STREQ(L"Velmora Test Audio", back.Get());
    // A null BSTR clears the setting, and the getter then returns null again.
    vistrel->put_AudioInput(nullptr);
    vistrel->get_AudioInput(back.Receive());
    EXPECT_EQ(nullptr, back.Get());
}

// --- EncoderStatus and the other small tables ---------------------------------------------

TEST(EncoderStatus, RunAndArchiveStatesMapToStatusCodes) {
    // Each row gives a run state, an archive state and the status expected. With archive state 3
    // the status comes from the run state alone, and the unknown run states 0 and 9 both give 5.
    // Archive states 1 and 2 override the run state, as rows {2, 1, 6} and {5, 1, 6} show.
    const struct { long run, archive, status; } table[] = {
        {1, 3, 1}, {2, 3, 4}, {3, 3, 8}, {4, 3, 2}, {5, 3, 0}, {6, 3, 10}, {0, 3, 5}, {9, 3, 5},
        {2, 1, 6}, {2, 2, 11}, {5, 1, 6},
    };
    for (const auto& row : table)
        EXPECT_EQ(row.status, MapArchiveState(MapRunState(row.run), row.archive)) << row.run << "/" << row.archive;
}

TEST(EncoderStatus, UnconfiguredOrNoDevicesIsFiveAndConfiguredWithoutDriverFails) {
    ClearKey(kSettings);
    auto vistrel = NewExtension();
    LONG status = -1;
    EXPECT_EQ(S_OK, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(5, status);
    // "(NoNe)" and "(none)" both count as no device, whatever their case, so the status stays 5
    // even with a profile configured.
    Bstr none1(L"(NoNe)"), none2(L"(none)"), profile(kProfile);
    vistrel->put_VideoInput(none1.Get());
    vistrel->put_AudioInput(none2.Get());
    vistrel->put_ConfigurationProfile(profile.Get());
    status = -1;
    EXPECT_EQ(S_OK, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(5, status);
    Bstr video(kTvCard);
    vistrel->put_VideoInput(video.Get());
    // A real video device is now named but no driver has been made. Each call then fails with its
    // own code instead of reporting 5.
    EXPECT_EQ(E_FAIL, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(static_cast<HRESULT>(0xC0000009), vistrel->ControlEncoder(0));
    EXPECT_EQ(E_UNEXPECTED, vistrel->RecordStart(0, 1000, Bstr(L"a.wmv").Get()));
    EXPECT_EQ(E_UNEXPECTED, vistrel->put_Channel(5));
    EXPECT_EQ(static_cast<HRESULT>(0xC0000001), vistrel->get_Channel(&status));
}

TEST(EncoderStatus, InitializeWithoutTheAudioDeviceMakesNoDriver) {
    // With no audio device configured, InitializeEncoder fails with its own code and makes no
    // driver, so RecordStart returns E_UNEXPECTED.
    Configure(kTvCard, nullptr);
    UseEncoder(9);
    auto vistrel = NewExtension();
    EXPECT_EQ(static_cast<HRESULT>(0xC0000004), vistrel->InitializeEncoder());
    EXPECT_EQ(E_UNEXPECTED, vistrel->RecordStart(0, 1000, Bstr(L"a.wmv").Get()));
}

TEST(PixelFormat, KnownFormatsPassAndOthersBecomeOne) {
    // Each row gives an input and the output expected. The listed values pass through unchanged,
    // while their neighbours 0xE436EB77 and 0xE436EB7F, zero, and any other value become 1.
    const struct { DWORD in, out; } table[] = {
        {0x30323449, 0x30323449}, {0x32315659, 0x32315659}, {0x32595559, 0x32595559}, {0x39555659, 0x39555659},
        {0x55595659, 0x55595659}, {0x56555949, 0x56555949}, {0x59565955, 0x59565955}, {0xE436EB78, 0xE436EB78},
        {0xE436EB7E, 0xE436EB7E}, {0xE436EB77, 1}, {0xE436EB7F, 1}, {0, 1}, {0x12345678, 1},
    };
    for (const auto& row : table) EXPECT_EQ(row.out, NormalizePixelFormat(row.in)) << std::hex << row.in;
}

TEST(Version, TokensJoinWithDots) {
    // Comma-and-space separated tokens are joined with dots. A string that is already dotted
    // passes unchanged, and an empty one stays empty.
    EXPECT_EQ(L"3.0.9127.0", JoinVersionTokens("3, 0, 9127, 0"));
    EXPECT_EQ(L"3.0.9127.0", JoinVersionTokens("3.0.9127.0"));
    EXPECT_EQ(L"", JoinVersionTokens(""));
}

// --- Clip names ------------------------------------------------------------------------

TEST(ClipNames, OutsideNamesBecomeOnePlainFileName) {
    // Path separators, drive colons, wildcard and other reserved characters, and tabs each become
    // '_'. Trailing dots and spaces are cut, a name of only dots and spaces becomes empty, and a
    // reserved device name such as NUL or com1 gets a leading '_'. A longer word that only begins
    // like one, such as console, is left as it is.
    const struct { const wchar_t* in; const wchar_t* out; } table[] = {
        {L"Evnt_061509143000_Front Door.wmv", L"Evnt_061509143000_Front Door.wmv"},
        {L"..\\..\\Windows\\win.ini", L".._.._Windows_win.ini"},
        {L"C:\\boot.ini", L"C__boot.ini"},
        {L"a/b:c*d?e\"f<g>h|i.wmv", L"a_b_c_d_e_f_g_h_i.wmv"},
        {L"\\\\server\\share\\x.wmv", L"__server_share_x.wmv"},
        {L"clip.wmv. . ", L"clip.wmv"},
        {L"..", L""},
        {L". .", L""},
        {L"NUL.wmv", L"_NUL.wmv"},
        {L"com1", L"_com1"},
        {L"console.wmv", L"console.wmv"},
        {L"tab\there", L"tab_here"},
    };
    for (const auto& row : table) EXPECT_EQ(row.out, ReducedFileName(row.in)) << row.in;
}

TEST(ClipNames, ANumberedNameKeepsTheExtension) {
    // " (n)" goes before the last dot, so "a.b.wmv" becomes "a.b (2).wmv". A name whose only dot
    // begins it, such as ".wmv", has no extension, and the number goes at the end.
    const struct { const char* name; unsigned n; const char* out; } table[] = {
        {"same.wmv", 2, "same (2).wmv"},
        {"Velmora.wmv", 3, "Velmora (3).wmv"},
        {"Evnt_061509143000_Front Door.wmv", 12, "Evnt_061509143000_Front Door (12).wmv"},
        {"a.b.wmv", 2, "a.b (2).wmv"},
        {"no extension", 2, "no extension (2)"},
        {".wmv", 2, ".wmv (2)"},
    };
    for (const auto& row : table) EXPECT_EQ(row.out, NumberedName(row.name, row.n)) << row.name;
}

TEST(ClipNames, APathBeyondTheLimitIsRefused) {
    // kMaxClipPath counts the folder and the name together. A name of exactly kMaxClipPath minus
    // 13 characters fits, and one more is refused with tooLong set. A name that reduces to nothing
    // also gives "" but leaves tooLong false, so a caller can tell the two apart.
    std::string folder = "C:\\web\\Video\\";
    bool tooLong = false;
    std::wstring fits(kMaxClipPath - folder.size(), L'x');
    EXPECT_EQ(std::string(fits.begin(), fits.end()), ClipPathName(folder, fits.c_str(), &tooLong));
    EXPECT_FALSE(tooLong);
    std::wstring over = fits + L"x";
    EXPECT_EQ("", ClipPathName(folder, over.c_str(), &tooLong));
    EXPECT_TRUE(tooLong);
    EXPECT_EQ("", ClipPathName(folder, L"..", &tooLong));
    EXPECT_FALSE(tooLong);
}

// A remembered clip's paths come from outside the process: only a plain file name directly inside
// the video folder passes, whichever separators, case and steps the path takes to get there.
TEST(ClipNames, OnlyAPlainFileNameOfTheVideoFolderIsAClipPath) {
    // Each row gives a path, the folder it must lie in, and the clip path expected, or "" for a
    // refusal. Alternate data streams, relative and drive-relative forms, subfolders, device
    // names, trailing dots or spaces, wildcards and over-long paths are all refused.
    const std::string video = "C:\\hvweb\\Video\\";
    const struct { std::string path, folder, out; } table[] = {
        {video + "a.wmv", video, video + "a.wmv"},
        {"c:/HVWEB/video/a.wmv", video, "c:\\HVWEB\\video\\a.wmv"},
        {video + "a.wmv", "c:/hvweb/video", video + "a.wmv"},
        {video + "sub\\..\\.\\a.wmv", video, video + "a.wmv"},
        {"C:\\users\\Public\\Docs\\Velmora.wmv", video, ""},
        {video + "..\\Velmora.wmv", video, ""},
        {"C:\\hvweb\\Videos\\a.wmv", video, ""},
        {video + "sub\\a.wmv", video, ""},
        {"Velmora.wmv", video, ""},  // the current folder's
        {"C:a.wmv", video, ""},
        {video + "a.wmv:hidden", video, ""},
        {video + "a.wmv::$DATA", video, ""},
        {video + "NUL", video, ""},
        {video + "com1.wmv", video, ""},
        {video + "a.wmv.", video, ""},
        {video + "a.wmv ", video, ""},
        {video + "a*.wmv", video, ""},
        {video + "..", video, ""},
        {video + ".", video, ""},
        {video, video, ""},
        {video + std::string(kMaxClipPath - video.size() + 1, 'x'), video, ""},
    };
    for (const auto& row : table) {
        const std::string got = ClipPathInFolder(row.path, row.folder);
        // Compared without regard to case, because a path that passes may keep the case it was
        // given, as the second row shows.
        EXPECT_EQ(0, _stricmp(row.out.c_str(), got.c_str())) << row.path << " in " << row.folder << " gave " << got;
    }
}

// --- Clips remembered for the next start -------------------------------------------------

void WriteText(const std::wstring& path, const std::string& text) {
    // Binary mode, so the file holds exactly the bytes the later ReadFile checks expect.
    std::ofstream out(path.c_str(), std::ios::binary);
    out << text;
}

// A start names what a stop (or a crash) left in the list: never over a file, never outside the
// clip's own folder, never a file that is no archive of ours; one whose file is still in use
// stays listed for the start after.
TEST(RememberedClips, AStartNamesWhatAStopLeftAndNothingElse) {
    Configure();
    // The Video folder may not exist yet, depending on which tests ran before.
    CreateDirectoryW(VideoFolder().c_str(), nullptr);
    EmptyVideoFolder();
    const std::string folder = Narrow(VideoFolder());
    // Each entry gives the archive file name in the video folder, the name it should get, and the
    // bytes to write there.
    const struct {
        const char* archive;
        std::string target;
        const char* recording;  // the archive file's bytes, none when no file lies there
    } entries[] = {
        {"Velmora.wmv", folder + "a.wmv", "clip a"},
        {"Velmora (2).wmv", folder + "taken.wmv", "clip b"},
        {"Velmora (3).wmv", Narrow(g_webFolder) + "\\outside.wmv", "clip c"},
        {"kept.wmv", folder + "moved.wmv", "a clip kept under its name"},
        {"Velmora (4).wmv", folder + "gone.wmv", nullptr},
        {"Velmora (5).wmv", folder + "held.wmv", "clip d"},
    };
    // taken.wmv already exists, so the clip remembered for that name must be numbered instead of
    // replacing it.
    WriteText(VideoFolder() + L"taken.wmv", "old clip");
    for (const auto& e : entries) {
        if (e.recording) WriteText(VideoFolder() + std::wstring(e.archive, e.archive + strlen(e.archive)), e.recording);
        // Each entry is added to the list kept in the registry, as a stop that never got to name
        // its clip would leave it.
        RememberClip(folder + e.archive, e.target);
    }
    // Shared for reading only, so nothing can rename this file while the handle is open. The entry
    // for held.wmv must therefore stay listed.
    HANDLE held = CreateFileW((VideoFolder() + L"Velmora (5).wmv").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    const std::string before = ServerLog();
    NameRememberedClips("CVistrel");
    CloseHandle(held);
    // Velmora (3).wmv stays because its target lies outside the video folder. kept.wmv stays
    // because it is no archive name, and Velmora (5).wmv stays because it was in use. The entry
    // with no file creates nothing.
    EXPECT_EQ((std::vector<std::wstring>{L"Velmora (3).wmv", L"Velmora (5).wmv", L"a.wmv", L"kept.wmv", L"taken (2).wmv",
                                         L"taken.wmv"}),
              VideoFiles());
    EXPECT_EQ("clip a", ReadFile(VideoFolder() + L"a.wmv"));
    EXPECT_EQ("clip b", ReadFile(VideoFolder() + L"taken (2).wmv"));
    EXPECT_EQ("old clip", ReadFile(VideoFolder() + L"taken.wmv"));
    const std::string log = ServerLogSince(before);
    EXPECT_NE(std::string::npos, log.find("Clip name: the recording kept as Velmora.wmv since the last stop is named a.wmv"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Clip name: the recording kept as Velmora (2).wmv since the last stop is named "
                                          "taken (2).wmv (taken.wmv is taken)"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Clip name: held.wmv could not be given at the start; the recording stays as "
                                          "Velmora (5).wmv until the next start"))
        << log;

    // Only the clip still in use is left, and the next start names it.
    NameRememberedClips("CVistrel");
    EXPECT_EQ("clip d", ReadFile(VideoFolder() + L"held.wmv"));
    HKEY key = nullptr;
    // Starts at 1, so a key that cannot be opened fails the check. The list key must still exist,
    // with no values left in it.
    DWORD values = 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUnnamedClipsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(key);
    }
    EXPECT_EQ(0u, values);
}

// --- The recording timer ---------------------------------------------------------------

std::atomic<int> g_armed{0};
std::atomic<UINT> g_longestStep{0};
std::atomic<bool> g_armFails{false};
// Stands in for the arming function the timer is given. It counts each arming and keeps the
// longest delay asked for, and returns 0, the result timeSetEvent gives on failure, while
// g_armFails is set.
UINT WINAPI CountingArm(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
    if (g_armFails) return 0;
    ++g_armed;
    if (delay > g_longestStep) g_longestStep = delay;
    return timeSetEvent(delay, resolution, callback, user, flags);
}

TEST(RecordTimer, EndIsFoundAcrossTheTickWrap) {
    // Remaining is the signed difference end minus now, taken modulo 2^32. 0x100 - 0xFFFFFF00
    // gives 0x200, left after the wrap, and 0xFFFFFFF0 - 0x10 read as signed gives -0x20, already
    // past.
    const struct { DWORD now, end; LONG left; } table[] = {
        {1000, 2000, 1000}, {2000, 2000, 0}, {2001, 2000, -1},
        {0xFFFFFF00u, 0x00000100u, 0x200},  // armed before the wrap, ends after it
        {0x00000010u, 0xFFFFFFF0u, -0x20},  // past an end that lay before the wrap
    };
    for (const auto& row : table) EXPECT_EQ(row.left, RecordTimer::Remaining(row.now, row.end)) << row.now;
}

TEST(RecordTimer, ALongDurationIsArmedInStepsAndEndsOnce) {
    std::atomic<int> ends{0};
    g_armed = 0;
    g_longestStep = 0;
    g_armFails = false;
    // The second argument caps each arming at 100 ms, so 450 ms takes several steps. The
    // longest-step check below shows the cap holds.
    RecordTimer timer([&](unsigned) { ++ends; }, 100, &CountingArm);
    DWORD start = GetTickCount();
    ASSERT_EQ(S_OK, timer.Start(450));
    // Polls for up to 200 * 20 ms, that is 4 s.
    for (int i = 0; i < 200 && ends == 0; ++i) Sleep(20);
    EXPECT_EQ(1, ends.load());
    // Allows 10 ms less than the duration, because the tick count moves in coarse steps.
    EXPECT_GE(GetTickCount() - start, 440u);
    // 100 ms at a time; a step that fires late leaves fewer to go, so the count is not fixed.
    EXPECT_GE(g_armed.load(), 2);
    EXPECT_EQ(100u, g_longestStep.load());
    // Waits past any further step, so a second end callback would be seen.
    Sleep(300);
    EXPECT_EQ(1, ends.load());
    EXPECT_FALSE(timer.Pending());
}

TEST(RecordTimer, ZeroIsRefusedAndAFailedArmingIsReported) {
    // A cap of 0 leaves the step at the platform's maximum, as MaxStep shows below.
    RecordTimer timer([](unsigned) {}, 0, &CountingArm);
    EXPECT_EQ(E_INVALIDARG, timer.Start(0));
    g_armFails = true;
    // An arming that returns 0 makes Start fail and leaves nothing pending.
    EXPECT_TRUE(FAILED(timer.Start(1000)));
    EXPECT_FALSE(timer.Pending());
    g_armFails = false;
    EXPECT_EQ(65535u, timer.MaxStep());  // the platform's largest one-shot period
}

TEST(RecordTimer, CancelAndWaitWaitsForACallbackUnderWay) {
    std::atomic<bool> inCallback{false}, finished{false};
    // Built with the default arming function, so the callback runs on a platform timer thread.
    auto timer = std::make_unique<RecordTimer>([&](unsigned) {
        inCallback = true;
        Sleep(300);
        finished = true;
    });
    ASSERT_EQ(S_OK, timer->Start(20));
    for (int i = 0; i < 200 && !inCallback; ++i) Sleep(5);
    ASSERT_TRUE(inCallback);
    // The destructor has to wait for the sleeping callback. When reset returns, finished must
    // already be true.
    timer.reset();  // destroys while the callback sleeps
    EXPECT_TRUE(finished);
}

// --- The drivers against the stand-in ---------------------------------------------------

struct DriverCase {
    // version selects both the driver class and the encoder the test encoder emulates. name
    // becomes the suffix of each test's name.
    DWORD version;
    const char* name;
};

class Driver : public ::testing::TestWithParam<DriverCase> {
protected:
    void SetUp() override {
        // Settings come first, then the encoder's version and log path, and the log and folder are
        // emptied last. Each test then sees only its own calls and files.
        Configure();
        UseEncoder(GetParam().version);
        ClearCallLog();
        EmptyVideoFolder();
    }
    std::unique_ptr<CEncoderTuner> Make() {
        // Version 9 gets the version-9 driver, and any other version the version-7 one.
        if (GetParam().version == 9) return std::make_unique<CEncoderTunerv9>();
        return std::make_unique<CEncoderTunerV7>();
    }
    bool V9() const { return GetParam().version == 9; }
};

TEST_P(Driver, InitializesTheEncoderAndRecordsAClipUnderItsName) {
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    long status = -1;
    EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
    EXPECT_EQ(0, status);  // stopped
    auto log = CallLog();
    // The profile was configured in lower case, yet the encoder is given it in the case of its own
    // list.
    EXPECT_TRUE(InOrder(log, {"SourceGroup SG_1", "Profile Velmora Test LAN", "PrepareToEncode -1"})) << ReadFile(g_callLog);
    EXPECT_TRUE(Contains(log, "PortNumber 1 8080"));
    EXPECT_TRUE(Contains(log, "AutoIndex -1"));
    EXPECT_TRUE(Contains(log, "DisplayInfo Title Velmora Live Video"));
    const std::wstring folder = VideoFolder();
    // Recordings go to the archive's own name in the video folder, and the clip is renamed to what
    // was asked afterwards.
    std::string archive = "LocalFileName " + std::string(folder.begin(), folder.end()) + "Velmora.wmv";
    EXPECT_TRUE(Contains(log, archive)) << archive;

    // The encoder was stopped: the recording starts it, and its end stops it again.
    ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 700, Bstr(L"First clip.wmv").Get()));
    EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
    // The recording started the stopped encoder, and the status now reports recording.
    EXPECT_EQ(6, status);
    // A second request during the recording answers S_FALSE and keeps the first name.
    EXPECT_EQ(S_FALSE, driver->EncoderRecordStart(0, 700, Bstr(L"Second clip.wmv").Get()));
    EXPECT_EQ(L"First clip.wmv", driver->RequestedName());
    ASSERT_TRUE(WaitForFile(VideoFolder() + L"First clip.wmv"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((VideoFolder() + L"Second clip.wmv").c_str()));
    EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
    EXPECT_EQ(0, status);
    std::string clip = ReadClip(VideoFolder() + L"First clip.wmv");
    ASSERT_GE(clip.size(), 16u);
    EXPECT_EQ(std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8), clip.substr(0, 8));  // the container's header object
}

// Waits until the driver's recording has ended (its timer stopped the archive).
void WaitWhileRecording(CEncoderTuner& driver) {
    // Starts at kStatusRecording so the loop runs at least once. It gives up after 400 * 25 ms, 10
    // s, or as soon as a status read fails.
    long status = kStatusRecording;
    for (int i = 0; i < 400 && (status == kStatusRecording || status == kStatusRecordingPaused); ++i) {
        Sleep(25);
        if (FAILED(driver.GetEncoderStatus(&status))) return;
    }
}

// The stand-in lays out its interfaces its own way and answers member names from its own type
// library; its events' interface has an identifier only its connection point names, beside a
// second point that takes no such sink. Each name is asked for once per object it is used on.
TEST_P(Driver, TheEncoderIsReachedByNameAndItsEventsByTheInterfaceItsPointNames) {
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    ASSERT_EQ(S_OK, driver->EncoderStart());
    long status = -1;
    // Status is read five times, yet each member name below is resolved once, so resolved names
    // are reused for later calls.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
    EXPECT_EQ(4, status);
    ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 200, Bstr(L"by name.wmv").Get()));
    WaitWhileRecording(*driver);
    // Named by the indexer's event, while the encoder is still there.
    EXPECT_TRUE(WaitForFile(VideoFolder() + L"by name.wmv"));
    const auto log = CallLog();
    EXPECT_TRUE(Contains(log, "Advise"));
    EXPECT_FALSE(Contains(log, "Advise refused"));
    const auto count = [&log](const std::string& line) { return std::count(log.begin(), log.end(), line); };
    // The "Create <version>" line appears once: the driver made one encoder object.
    EXPECT_EQ(1, count("Create " + std::to_string(GetParam().version)));
    for (const char* name : {"RunState", "ArchiveState", "Archive", "Start"})
        EXPECT_EQ(1, count(std::string("Resolve ") + name)) << name;
    EXPECT_EQ(S_OK, driver->EncoderStop());
}

UINT WINAPI FailingArm(UINT, UINT, LPTIMECALLBACK, DWORD_PTR, UINT) { return 0; }

TEST_P(Driver, ARecordingWhoseTimerCannotBeSetIsStoppedAndFails) {
    std::unique_ptr<CEncoderTuner> driver;
    // FailingArm refuses every arming, so the recording's timer can never be set.
    if (V9()) driver = std::make_unique<CEncoderTunerv9>(&FailingArm);
    else driver = std::make_unique<CEncoderTunerV7>(&FailingArm);
    ASSERT_EQ(S_OK, driver->Initialize());
    ASSERT_EQ(S_OK, driver->EncoderStart());
    std::string before = ServerLog();
    // The failure is returned to the caller instead of leaving a recording with no end.
    EXPECT_TRUE(FAILED(driver->EncoderRecordStart(0, 5000, Bstr(L"never ends.wmv").Get())));
    long status = -1;
    EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
    EXPECT_EQ(4, status);  // running, not recording
    EXPECT_NE(std::string::npos, ServerLog().find("the recording timer could not be set", before.size() > 12 ? before.size() - 12 : 0));
    // The archive call is logged a second time after the first, so the recording that was begun is
    // undone.
    EXPECT_TRUE(InOrder(CallLog(), {"Archive 1 1", "Archive 1 2"}));
}

TEST_P(Driver, RecordArgumentsAreChecked) {
    auto driver = Make();
    Bstr name(L"a.wmv"), empty(L"");
    EXPECT_EQ(static_cast<HRESULT>(0xC0000001), driver->EncoderRecordStart(0, 1000, name.Get()));  // no encoder yet
    ASSERT_EQ(S_OK, driver->Initialize());
    // 43200001 is one millisecond over 43,200,000 ms, that is 12 hours, and 0xFFFFFFFF is far
    // over. Both are refused, while exactly 43200000 is accepted below.
    EXPECT_EQ(static_cast<HRESULT>(0xC0000002), driver->EncoderRecordStart(0, 43200001, name.Get()));
    EXPECT_EQ(static_cast<HRESULT>(0xC0000002), driver->EncoderRecordStart(0, 0xFFFFFFFFu, name.Get()));
    // A duration of zero gets E_INVALIDARG, not the range code.
    EXPECT_EQ(E_INVALIDARG, driver->EncoderRecordStart(0, 0, name.Get()));
    EXPECT_EQ(static_cast<HRESULT>(0xC0000003), driver->EncoderRecordStart(0, 1000, empty.Get()));
    EXPECT_EQ(static_cast<HRESULT>(0xC0000003), driver->EncoderRecordStart(0, 1000, nullptr));
    // An empty name, a null name and ".." all reduce to no file name and share one code.
    EXPECT_EQ(static_cast<HRESULT>(0xC0000003), driver->EncoderRecordStart(0, 1000, Bstr(L"..").Get()));
    std::wstring tooLong(300, L'x');
    // 300 characters plus the video folder exceed kMaxClipPath.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), driver->EncoderRecordStart(0, 1000, Bstr(tooLong.c_str()).Get()));
    EXPECT_EQ(S_OK, driver->EncoderRecordStart(0, 43200000, name.Get()));
    // Stopping ends the 12-hour recording at once, so the clip appears without waiting for its
    // timer.
    EXPECT_EQ(S_OK, driver->EncoderRecordStop());
    ASSERT_TRUE(WaitForFile(VideoFolder() + L"a.wmv"));
}

TEST_P(Driver, AClipNameCannotLeaveTheVideoFolder) {
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    std::wstring outside = g_webFolder + L"\\escaped.wmv";
    // Any file left from an earlier run is deleted first, so the absence check below means
    // something.
    DeleteFileW(outside.c_str());
    ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 300, Bstr(L"..\\escaped.wmv").Get()));
    // "..\\escaped.wmv" is reduced to the plain name ".._escaped.wmv" inside the video folder.
    ASSERT_TRUE(WaitForFile(VideoFolder() + L".._escaped.wmv"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(outside.c_str()));
}

// Neither version replaces a clip of the same name: the new recording is kept too, under a name
// of its own that the log tells.
TEST_P(Driver, AnExistingClipIsKeptBesideTheNewOne) {
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    std::wstring target = VideoFolder() + L"same.wmv";
    {
        // The scope closes the stream before the recording, so the old clip's bytes are on disk.
        std::ofstream old(target.c_str(), std::ios::binary);
        old << "old clip";
    }
    std::string before = ServerLog();
    ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 300, Bstr(L"same.wmv").Get()));
    // The new clip takes the first free numbered name, and the old file keeps its bytes.
    ASSERT_TRUE(WaitForFile(VideoFolder() + L"same (2).wmv"));
    EXPECT_EQ("old clip", ReadFile(target));
    std::string clip = ReadClip(VideoFolder() + L"same (2).wmv");
    EXPECT_EQ(std::string("\x30\x26\xB2\x75", 4), clip.substr(0, 4));
    EXPECT_EQ((std::vector<std::wstring>{L"same (2).wmv", L"same.wmv"}), VideoFiles());
    // The entry follows the move that it tells of.
    const std::string entry = "Clip name: same.wmv could not be given; the recording is kept as same (2).wmv";
    EXPECT_TRUE(WaitForLogEntry(entry, before)) << ServerLogSince(before);
}

// A real encoder indexes a finished archive for a while: the next recording may start before
// the indexer's event of the last one arrives. Every clip keeps its own name all the same.
TEST_P(Driver, BackToBackRecordingsKeepEveryClipUnderItsOwnName) {
    // A 400 ms delay is longer than each 150 ms recording, so every next recording starts before
    // the last one's indexing event arrives.
    SetDword(kStandInKey, L"IndexerDelayMs", 400);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    std::vector<std::wstring> names;
    for (int pair = 0; pair < 4; ++pair) {
        for (const wchar_t* which : {L"first", L"second"}) {
            names.push_back(std::wstring(L"pair ") + std::to_wstring(pair) + L" " + which + L".wmv");
            ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 150, Bstr(names.back().c_str()).Get())) << Narrow(names.back());
            WaitWhileRecording(*driver);
        }
    }
    for (const auto& name : names) {
        EXPECT_TRUE(WaitForFile(VideoFolder() + name)) << Narrow(name);
        std::string clip = ReadClip(VideoFolder() + name);
        EXPECT_EQ(std::string("\x30\x26\xB2\x75", 4), clip.substr(0, 4)) << Narrow(name);
    }
    // Nothing is left under the archive's own names once the last clip is named.
    std::sort(names.begin(), names.end());
    // Polls for up to 100 * 50 ms, 5 s, for the last rename to finish.
    for (int i = 0; i < 100 && VideoFiles() != names; ++i) Sleep(50);
    EXPECT_EQ(names, VideoFiles());
}

// A request during a recording answers S_FALSE and leaves everything as it was: the channel, the
// stored channel and the running clip's name.
TEST_P(Driver, ASecondRecordStartDuringARecordingChangesNothing) {
    // Channel 7 is stored, so any change would show in the registry, in the driver and in
    // get_Channel.
    SetDword(kSettings, L"CurrentChannel", 7);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    ASSERT_TRUE(driver->HasTuner());
    ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 5000, Bstr(L"running.wmv").Get()));
    // Clearing here leaves only the calls the refused request makes.
    ClearCallLog();
    EXPECT_EQ(S_FALSE, driver->EncoderRecordStart(12, 700, Bstr(L"refused.wmv").Get()));
    for (const auto& line : CallLog()) EXPECT_EQ(std::string::npos, line.find("Channel 12")) << line;
    DWORD stored = 0;
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &stored));
    EXPECT_EQ(7u, stored);
    EXPECT_EQ(7, driver->StoredChannel());
    long channel = 0;
    EXPECT_EQ(S_OK, driver->get_Channel(&channel));
    EXPECT_EQ(7, channel);
    EXPECT_EQ(L"running.wmv", driver->RequestedName());
    EXPECT_EQ(S_OK, driver->EncoderRecordStop());
    EXPECT_TRUE(WaitForFile(VideoFolder() + L"running.wmv"));
    // Gives a delayed rename of the refused name time to show up before the folder is checked.
    Sleep(300);
    EXPECT_EQ(std::vector<std::wstring>{L"running.wmv"}, VideoFiles());
}

TEST_P(Driver, TheTvTunerIsSetUpInOrder) {
    SetDword(kSettings, L"CurrentChannel", 7);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    EXPECT_TRUE(driver->HasTuner());
    auto log = CallLog();
    if (V9()) {
        // The version-9 driver tunes through the encoder's device page, with the stored channel
        // last.
        EXPECT_TRUE(InOrder(log, {"PrepareToEncode -1", "SelectDevicePage 2", "PixelFormat 0x00000001", "TunerCountryCode 1",
                                  "TunerInputType 0", "TunerTVMode 1", "TunerChannelMax", "TunerChannelMin",
                                  "TunerChannel 7"}))
            << ReadFile(g_callLog);
    } else {
        // The second order leaves out LocalFileName, so the check passes whether that call is
        // logged between PrepareToEncode and the graph join or somewhere else.
        EXPECT_TRUE(InOrder(log, {"PrepareToEncode -1", "LocalFileName", "Graph join", "TV put_CountryCode 1",
                                  "TV put_InputType 0 0", "TV GetAvailableModes", "TV put_Mode 1", "TV ChannelMinMax",
                                  "TV put_Channel 7 -1 -1"}) ||
                    InOrder(log, {"PrepareToEncode -1", "Graph join", "TV put_CountryCode 1", "TV put_InputType 0 0",
                                  "TV GetAvailableModes", "TV put_Mode 1", "TV ChannelMinMax", "TV put_Channel 7 -1 -1"}))
            << ReadFile(g_callLog);
    }
    // A change that succeeds is kept and written; -1 stays -1.
    ClearCallLog();
    // A channel change that succeeds is written to the registry at once and reported by
    // get_Channel.
    EXPECT_EQ(S_OK, driver->TunerChannelChange(12));
    DWORD stored = 0;
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &stored));
    EXPECT_EQ(12u, stored);
    long channel = 0;
    EXPECT_EQ(S_OK, driver->get_Channel(&channel));
    EXPECT_EQ(12, channel);
    // The two drivers answer channel 126 differently: version 9 refuses it with its own code and
    // version 7 returns S_OK.
    EXPECT_EQ(V9() ? static_cast<HRESULT>(0xC0000005) : S_OK, driver->TunerChannelChange(126));
    // Debug dumps of the capture graph never reach the drive's root in this build.
    for (const wchar_t* dump : {L"c:\\AfterInit.grf", L"c:\\CC-BeforeTVMode.grf", L"c:\\CC-BeforeChange.grf", L"c:\\CC-AfterChange.grf"})
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dump)) << dump;
}

TEST_P(Driver, AChannelOfMinusOneSurvivesTheRegistry) {
    // 0xFFFFFFFF in the registry reads back as the signed channel -1.
    SetDword(kSettings, L"CurrentChannel", 0xFFFFFFFF);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    EXPECT_EQ(-1, driver->StoredChannel());
    EXPECT_FALSE(Contains(CallLog(), "TV put_Channel -1 -1 -1"));  // outside the range: not tuned
}

TEST_P(Driver, DeviceNameCaseDecidesTheVersion7Tuner) {
    // Only the case of the device name differs from the one the test encoder lists.
    Configure(L"VELMORA TEST CAPTURE");
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    // The version-7 graph finds devices by their exact name; version 9 asks the encoder.
    EXPECT_EQ(V9(), driver->HasTuner());
}

TEST_P(Driver, ACameraWithAnInterleavedStreamHasNoTuner) {
    Configure(kCamera);
    // TunerPage 0 makes the test encoder offer no tuner page for this source.
    SetDword(kStandInKey, L"TunerPage", 0);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    EXPECT_FALSE(driver->HasTuner());
    EXPECT_FALSE(Contains(CallLog(), "TV put_CountryCode 1"));
    // Without a tuner, version 9 refuses a channel change with its own code, while version 7
    // returns S_OK.
    EXPECT_EQ(V9() ? static_cast<HRESULT>(0xC0000006) : S_OK, driver->TunerChannelChange(5));
}

TEST_P(Driver, BadSetupsFailClearlyAndAreLogged) {
    struct Row {
        const wchar_t *video, *audio, *profile;
        const char* logged;
    };
    // Each row gives a set-up that must fail and the text the server log must then hold.
    const Row rows[] = {
        {L"Not Plugged In", kAudio, kProfile, "the capture devices could not be set"},
        {kTvCard, kAudio, L"No Such Profile", "the configured profile does not exist"},
    };
    for (const auto& row : rows) {
        // Configure rewrites the settings for each row. After the loop the second row's settings
        // remain.
        Configure(row.video, row.audio, row.profile);
        std::string before = ServerLog();
        auto driver = Make();
        HRESULT hr = driver->Initialize();
        EXPECT_TRUE(FAILED(hr)) << row.logged;
        long status = -1;
        EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
        EXPECT_EQ(7, status);  // nothing half made is kept
        // Searched from just before where the log stood, so only this row's entry can match.
        EXPECT_NE(std::string::npos, ServerLog().find(row.logged, before.size() > 12 ? before.size() - 12 : 0)) << row.logged;
    }
    // The stored settings are not touched by a failed set-up.
    EXPECT_EQ(L"No Such Profile", GetString(kSettings, L"ConfigProfile"));
}

TEST_P(Driver, AnEncoderThatFailsToStartIsReportedAndLogged) {
    // FailStart makes the test encoder refuse to start.
    SetDword(kStandInKey, L"FailStart", 1);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    std::string before = ServerLog();
    // The encoder's own failure code is returned unchanged. RecordStart gives the same code,
    // because a recording starts the stopped encoder first.
    EXPECT_EQ(static_cast<HRESULT>(0xC00D1B71), driver->EncoderStart());
    EXPECT_EQ(static_cast<HRESULT>(0xC00D1B71), driver->EncoderRecordStart(0, 1000, Bstr(L"x.wmv").Get()));
    EXPECT_NE(std::string::npos, ServerLog().find("EncoderStart: Startup of Encoder Failed", before.size() > 12 ? before.size() - 12 : 0));
}

TEST_P(Driver, AnEncoderThatStopsOnItsOwnShowsStoppedAndRecordsAgainOnRequest) {
    // The test encoder stops itself 200 ms after starting, so after 400 ms the driver must report
    // it stopped.
    SetDword(kStandInKey, L"StopOnOwnMs", 200);
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    std::string before = ServerLog();
    ASSERT_EQ(S_OK, driver->EncoderStart());
    Sleep(400);
    long status = -1;
    EXPECT_EQ(S_OK, driver->GetEncoderStatus(&status));
    EXPECT_EQ(0, status);
    bool logged = false;
    // Polls for up to 100 * 50 ms; the Sleep sits in the increment, so no wait comes before the
    // first check.
    for (int i = 0; i < 100 && !logged; ++i, Sleep(50))
        logged = ServerLog().find("the encoder stopped by itself", before.size() > 12 ? before.size() - 12 : 0) != std::string::npos;
    EXPECT_TRUE(logged);
    // A stop that was asked for is not logged as one.
    SetDword(kStandInKey, L"StopOnOwnMs", 0);
    // Start again with the self-stop switched off, so the stop that follows is one the test asked
    // for.
    ASSERT_EQ(S_OK, driver->EncoderStart());
    before = ServerLog();
    ASSERT_EQ(S_OK, driver->EncoderStop());
    Sleep(300);
    EXPECT_EQ(std::string::npos, ServerLog().find("stopped by itself", before.size() > 12 ? before.size() - 12 : 0));
    SetDword(kStandInKey, L"StopOnOwnMs", 0);
}

TEST_P(Driver, StoppingWhileTheRecordingTimerFiresIsSafe) {
    // Short recordings ended by their timer while the driver is torn down at the same moment.
    for (int round = 0; round < 12; ++round) {
        auto driver = Make();
        ASSERT_EQ(S_OK, driver->Initialize());
        // Durations of 30 to 32 ms and sleeps of 25 to 42 ms, from 25 + (round * 7) % 20 giving
        // 25, 32, 39, 26, 33, 40, ... Stop and teardown therefore land both before and after the
        // timer's end.
        ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 30 + round % 3, Bstr(L"race.wmv").Get()));
        Sleep(25 + (round * 7) % 20);
        driver->EncoderStop();
        driver.reset();
    }
    // Reaching this line means no crash or hang across the twelve rounds.
    SUCCEED();
}

TEST_P(Driver, StartAfterAFailedChannelChangeStillRuns) {
    SetDword(kSettings, L"CurrentChannel", 200);  // outside the tuner's range: the start's tuning fails
    auto driver = Make();
    ASSERT_EQ(S_OK, driver->Initialize());
    std::string before = ServerLog();
    EXPECT_EQ(S_OK, driver->EncoderStart());
    long status = -1;
    driver->GetEncoderStatus(&status);
    // The failed tuning at start is logged by version 9, but the encoder still runs.
    EXPECT_EQ(4, status);
    if (V9()) {
        EXPECT_NE(std::string::npos, ServerLog().find("EncoderStart: the stored channel could not be tuned",
                                                      before.size() > 12 ? before.size() - 12 : 0));
    }
    EXPECT_EQ(S_OK, driver->EncoderStop());
}

// Waits until the video folder holds exactly `names` (any order given); gives what it holds.
std::vector<std::wstring> WaitForVideoFiles(std::vector<std::wstring> names) {
    // names is sorted to match the order VideoFiles returns. Polling stops after 300 * 50 ms, 15
    // s, and whatever is there is returned.
    std::sort(names.begin(), names.end());
    std::vector<std::wstring> files = VideoFiles();
    for (int i = 0; i < 300 && files != names; ++i) {
        Sleep(50);
        files = VideoFiles();
    }
    return files;
}

// How an encoder written apart from ours may tell that a finished archive is indexed: inside the
// archive's stop call, at once or later on a thread of its own, with or without the file's name.
struct IndexerShape {
    // name labels the shape in traces. inside, file and delayMs are written to the test encoder's
    // IndexerInline, IndexerFile and IndexerDelayMs switches.
    const char* name;
    DWORD inside, file, delayMs;
};
const IndexerShape kIndexerShapes[] = {
    {"inside the stop, no file name", 1, 0, 0},
    {"inside the stop, with the file name", 1, 1, 0},
    {"on its own thread, no file name", 0, 0, 0},
    {"300 ms later, no file name", 0, 0, 300},
    {"300 ms later, with the file name", 0, 1, 300},
};

// Each shape rewrites all three switches, so nothing from the last shape remains.
void UseIndexerShape(const IndexerShape& shape) {
    SetDword(kStandInKey, L"IndexerInline", shape.inside);
    SetDword(kStandInKey, L"IndexerFile", shape.file);
    SetDword(kStandInKey, L"IndexerDelayMs", shape.delayMs);
}

// Each clip is named by the indexing event while the encoder is still there: one ended by its
// timer (the encoder it started stopped again), one by RecordStop, one by the encoder's stop.
TEST_P(Driver, EveryClipIsNamedWhicheverThreadAndMomentItsIndexingEventComesOn) {
    for (const auto& shape : kIndexerShapes) {
        SCOPED_TRACE(shape.name);
        UseIndexerShape(shape);
        EmptyVideoFolder();
        auto driver = Make();
        ASSERT_EQ(S_OK, driver->Initialize());
        // Three clips ending three ways: by its timer, by RecordStop, and by stopping the encoder
        // that was started first.
        ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 200, Bstr(L"timed.wmv").Get()));
        WaitWhileRecording(*driver);
        ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 60000, Bstr(L"record stop.wmv").Get()));
        EXPECT_EQ(S_OK, driver->EncoderRecordStop());
        ASSERT_EQ(S_OK, driver->EncoderStart());
        ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 60000, Bstr(L"encoder stop.wmv").Get()));
        EXPECT_EQ(S_OK, driver->EncoderStop());
        EXPECT_EQ((std::vector<std::wstring>{L"encoder stop.wmv", L"record stop.wmv", L"timed.wmv"}),
                  WaitForVideoFiles({L"encoder stop.wmv", L"record stop.wmv", L"timed.wmv"}));
    }
}

// A clip may ask for the archive's own name, or for the numbered one the next recording's
// archive would take. Whether the next recording starts while the last clip still waits for its
// indexing or once it lies under its name, no clip overwrites another, and none is moved away
// from the name it asked for.
TEST_P(Driver, AClipAskedForUnderAnArchivesNameKeepsItAndOverwritesNoOther) {
    // Sequences that ask for the archive's own name, its numbered names, or both, in different
    // orders.
    const std::vector<std::vector<std::wstring>> sequences = {
        {L"Velmora.wmv", L"Velmora (2).wmv"},
        {L"Velmora (2).wmv", L"Velmora.wmv"},
        {L"a.wmv", L"Velmora.wmv", L"Velmora (2).wmv"},
        {L"Velmora.wmv", L"Velmora (2).wmv", L"Velmora (3).wmv"},
        {L"Velmora (3).wmv", L"Velmora (2).wmv", L"Velmora.wmv"},
    };
    // Four indexing shapes, each combined with both waiting modes and every sequence.
    const IndexerShape shapes[] = {
        {"on its own thread, with the file name", 0, 1, 0},
        {"400 ms later, with the file name", 0, 1, 400},
        {"400 ms later, no file name", 0, 0, 400},
        {"inside the stop, no file name", 1, 0, 0},
    };
    for (const auto& shape : shapes) {
        UseIndexerShape(shape);
        // false starts each recording as soon as the last one ended; true waits until the last
        // clip lies under its name.
        for (const bool waitForName : {false, true}) {
            for (const auto& names : sequences) {
                SCOPED_TRACE(std::string(shape.name) + (waitForName ? ", each named before the next" : ", back to back") +
                             ": " + Narrow(names.front()) + " first");
                EmptyVideoFolder();
                auto driver = Make();
                ASSERT_EQ(S_OK, driver->Initialize());
                for (const auto& name : names) {
                    ASSERT_EQ(S_OK, driver->EncoderRecordStart(0, 200, Bstr(name.c_str()).Get())) << Narrow(name);
                    WaitWhileRecording(*driver);
                    if (waitForName) {
                        EXPECT_TRUE(WaitForFile(VideoFolder() + name)) << Narrow(name);
                    }
                }
                std::vector<std::wstring> sorted = names;
                std::sort(sorted.begin(), sorted.end());
                // WaitForVideoFiles sorts its own copy, so the unsorted names can be passed.
                EXPECT_EQ(sorted, WaitForVideoFiles(names));
                for (const auto& name : names)
                    EXPECT_EQ(std::string("\x30\x26\xB2\x75", 4), ReadClip(VideoFolder() + name).substr(0, 4)) << Narrow(name);
            }
        }
    }
}

// The name field becomes the V7 or V9 suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Versions, Driver, ::testing::Values(DriverCase{7, "V7"}, DriverCase{9, "V9"}),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

TEST(Version9, AudioNoneRecordsVideoOnlyAndVersion7Refuses) {
    // Audio "(none)" leaves version 9 without an audio source, while version 7 fails to
    // initialize.
    Configure(kTvCard, L"(none)");
    UseEncoder(9);
    ClearCallLog();
    CEncoderTunerv9 v9;
    EXPECT_EQ(S_OK, v9.Initialize());
    EXPECT_FALSE(Contains(CallLog(), "AddSource audio"));
    CEncoderTunerV7 v7;
    EXPECT_EQ(static_cast<HRESULT>(0xC0000004), v7.Initialize());
}

TEST(Version9, ComponentsRegisteredForOneApartmentAreRepaired) {
    // The InprocServer32 keys of two classes whose ThreadingModel the version-9 driver checks.
    const wchar_t* keys[] = {L"SOFTWARE\\Classes\\CLSID\\{fb938d6b-fc46-4cc3-b59f-83135b755fcd}\\InprocServer32",
                             L"SOFTWARE\\Classes\\CLSID\\{5D3B23E1-8235-4D54-9059-18C9F08242DB}\\InprocServer32"};
    SetString(keys[0], L"ThreadingModel", L"Both");
    SetString(keys[1], L"ThreadingModel", L"Both");
    CEncoderTunerv9 driver;
    EXPECT_EQ(S_OK, driver.EnumerateTunerInputs());
    SetString(keys[1], L"ThreadingModel", L"Apartment");
    // One class registered as Apartment makes the enumeration fail with its own code. Both keys
    // still read Both afterwards.
    EXPECT_EQ(static_cast<HRESULT>(0xC0000011), driver.EnumerateTunerInputs());
    EXPECT_EQ(L"Both", GetString(keys[0], L"ThreadingModel"));
    EXPECT_EQ(L"Both", GetString(keys[1], L"ThreadingModel"));
    // Cutting 15 characters removes "\\InprocServer32" (one backslash and 14 letters), so the
    // whole class key is deleted.
    for (const wchar_t* k : keys) RegDeleteTreeW(HKEY_LOCAL_MACHINE, std::wstring(k).substr(0, wcslen(k) - 15).c_str());
}

// --- The extension over a driver --------------------------------------------------------

class Extension : public ::testing::TestWithParam<DriverCase> {
protected:
    void SetUp() override {
        // The same preparation as the Driver fixture, without making a driver.
        Configure();
        UseEncoder(GetParam().version);
        EmptyVideoFolder();
        ClearCallLog();
    }
};

TEST_P(Extension, StartInitializesAndStartsAndStopSaves) {
    auto vistrel = NewExtension();
    // Start with no argument initializes the encoder and starts it, so the status reads 4
    // (running).
    EXPECT_EQ(S_OK, vistrel->Start(nullptr));
    LONG status = -1;
    EXPECT_EQ(S_OK, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(4, status);
    VARIANT_BOOL tuner = 0;
    EXPECT_EQ(S_OK, vistrel->get_TunerSupport(&tuner));
    // The test encoder's TV card has a tuner, so tuner support reads true.
    EXPECT_EQ(VARIANT_TRUE, tuner);

    // A channel the tuner took is what the next save writes.
    EXPECT_EQ(S_OK, vistrel->put_Channel(9));
    LONG channel = 0;
    EXPECT_EQ(S_OK, vistrel->get_Channel(&channel));
    EXPECT_EQ(9, channel);
    EXPECT_EQ(S_OK, vistrel->ControlEncoder(2));  // stop, then save
    DWORD stored = 0;
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &stored));
    EXPECT_EQ(9u, stored);

    // Recording works again after the stop-and-save, starting the encoder as needed.
    EXPECT_EQ(S_OK, vistrel->RecordStart(0, 400, Bstr(L"ext.wmv").Get()));
    EXPECT_TRUE(WaitForFile(VideoFolder() + L"ext.wmv"));
    EXPECT_EQ(S_OK, vistrel->Stop());
    // After Stop there is no driver, so RecordStop answers E_UNEXPECTED.
    EXPECT_EQ(E_UNEXPECTED, vistrel->RecordStop());
}

// The channel a recording tuned is the one the extension reports and saves, not the one it had
// stored before.
TEST_P(Extension, TheChannelARecordingTunedIsReportedAndSaved) {
    auto vistrel = NewExtension();
    ASSERT_EQ(S_OK, vistrel->Start(nullptr));
    // The first argument is the channel tuned for this recording.
    ASSERT_EQ(S_OK, vistrel->RecordStart(9, 300, Bstr(L"tuned.wmv").Get()));
    EXPECT_TRUE(WaitForFile(VideoFolder() + L"tuned.wmv"));
    LONG channel = 0;
    EXPECT_EQ(S_OK, vistrel->get_Channel(&channel));
    EXPECT_EQ(9, channel);
    EXPECT_EQ(S_OK, vistrel->ControlEncoder(2));  // stop, then save
    DWORD stored = 0;
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &stored));
    EXPECT_EQ(9u, stored);
    EXPECT_EQ(S_OK, vistrel->get_Channel(&channel));
    EXPECT_EQ(9, channel);
    EXPECT_EQ(S_OK, vistrel->Stop());
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &stored));
    EXPECT_EQ(9u, stored);
    // The first extension is released before the next one is made, so only the registry links the
    // two.
    vistrel.Reset();

    // The next extension of the process starts from it.
    auto again = NewExtension();
    EXPECT_EQ(S_OK, again->Start(nullptr));
    EXPECT_EQ(S_OK, again->get_Channel(&channel));
    EXPECT_EQ(9, channel);
    EXPECT_EQ(S_OK, again->Stop());
    EXPECT_TRUE(GetDword(kSettings, L"CurrentChannel", &stored));
    EXPECT_EQ(9u, stored);
}

TEST_P(Extension, DisabledStartOnlySaves) {
    // Enabled 0 makes Start only save, leaving no driver, so the status query fails.
    SetDword(kSettings, L"Enabled", 0);
    auto vistrel = NewExtension();
    EXPECT_EQ(S_OK, vistrel->Start(nullptr));
    LONG status = 0;
    EXPECT_EQ(E_FAIL, vistrel->get_EncoderStatus(&status));
    EXPECT_EQ(S_OK, vistrel->Stop());
}

// An encoder written apart from ours may know its video source's tuner by other names, or by
// only some of ours: the source is then one without a tuner, and the encoder records all the
// same. Version 7 tunes through a capture graph of its own and is not concerned.
TEST_P(Extension, AVideoSourceWithoutOurTunerNamesHasNoTunerAndRecords) {
    const bool v9 = GetParam().version == 9;
    const struct {
        DWORD names;
        const char* shape;
    } shapes[] = {{0, "none of the names"}, {1, "the tuner's names but no device pages"}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.shape);
        SetDword(kStandInKey, L"TunerNames", shape.names);
        EmptyVideoFolder();
        ClearCallLog();
        auto vistrel = NewExtension();
        ASSERT_EQ(S_OK, vistrel->InitializeEncoder());
        LONG status = -1;
        EXPECT_EQ(S_OK, vistrel->get_EncoderStatus(&status));
        EXPECT_EQ(0, status);
        VARIANT_BOOL tuner = VARIANT_TRUE;
        EXPECT_EQ(S_OK, vistrel->get_TunerSupport(&tuner));
        // Version 7 still reports a tuner, since its capture graph finds the device by name.
        EXPECT_EQ(v9 ? VARIANT_FALSE : VARIANT_TRUE, tuner);
        if (v9) {
            EXPECT_EQ(static_cast<HRESULT>(0xC0000006), vistrel->put_Channel(9));
            LONG channel = 0;
            EXPECT_EQ(S_OK, vistrel->get_Channel(&channel));
            // get_Channel keeps the stored 4; the refused 9 is not taken.
            EXPECT_EQ(4, channel);  // the stored one
            // Nothing is tuned: the names the source does know are only asked for ("Resolve ...").
            for (const auto& line : CallLog())
                for (const char* call : {"SelectDevicePage", "PixelFormat", "Tuner"}) EXPECT_NE(0u, line.find(call)) << line;
        }
        // The channel asked for is let go without a tuner.
        EXPECT_EQ(S_OK, vistrel->RecordStart(5, 300, Bstr(L"no tuner.wmv").Get()));
        EXPECT_EQ(std::vector<std::wstring>{L"no tuner.wmv"}, WaitForVideoFiles({L"no tuner.wmv"}));
        EXPECT_EQ(S_OK, vistrel->Stop());
    }
}

TEST_P(Extension, StopDuringARecordingEndsItAndKeepsTheClip) {
    auto vistrel = NewExtension();
    ASSERT_EQ(S_OK, vistrel->InitializeEncoder());
    ASSERT_EQ(S_OK, vistrel->RecordStart(0, 60000, Bstr(L"cut short.wmv").Get()));
    // Stop ends the 60-second recording, and its clip is still named.
    EXPECT_EQ(S_OK, vistrel->Stop());
    EXPECT_TRUE(WaitForFile(VideoFolder() + L"cut short.wmv"));
}

INSTANTIATE_TEST_SUITE_P(Versions, Extension, ::testing::Values(DriverCase{7, "V7"}, DriverCase{9, "V9"}),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return std::string(info.param.name); });

TEST(ExtensionEncoder, MissingEncoderIsItsOwnCode) {
    Configure();
    // The environment loaded the module, so it is still in the process.
    HMODULE standIn = GetModuleHandleW(L"EncoderStandIn.dll");
    auto unreg = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(standIn, "DllUnregisterServer"));
    auto reg = reinterpret_cast<HRESULT(__stdcall*)()>(GetProcAddress(standIn, "DllRegisterServer"));
    // Unregistering removes the encoder's class, so making the encoder fails.
    unreg();
    auto vistrel = NewExtension();
    // A missing encoder has a code of its own, different from the other set-up failures.
    EXPECT_EQ(static_cast<HRESULT>(0xC0000008), vistrel->InitializeEncoder());
    // Registering again restores the class for the tests that follow.
    EXPECT_EQ(S_OK, reg());
}

}  // namespace

// --- The "Record Video" action ------------------------------------------------------------

namespace {

DATE Date(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    // Zero-initialized, so milliseconds and day of week stay 0 for the conversion.
    SYSTEMTIME t{};
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    DATE d = 0;
    SystemTimeToVariantTime(&t, &d);
    return d;
}

TEST(RecordVideoAction, ClipNamesFollowTheRuleAndItsLastOccurrence) {
    // Names are "Evnt_" plus month, day, two-digit year, hour, minute and second of the last
    // occurrence, then the reduced rule name. Without a date the time is DATE 0, 30 December 1899,
    // giving 123099000000, and a null rule name leaves nothing after the underscore.
    const struct { const wchar_t* rule; DATE when; bool hasDate; const wchar_t* file; } table[] = {
        {L"Front Door", Date(2009, 6, 15, 14, 30, 0), true, L"Evnt_061509143000_Front Door.wmv"},
        {L"Garage", 0, false, L"Evnt_123099000000_Garage.wmv"},
        {nullptr, Date(2026, 12, 14, 9, 5, 7), true, L"Evnt_121426090507_.wmv"},
        {L"..\\..\\boot", Date(2026, 1, 2, 3, 4, 5), true, L"Evnt_010226030405_.._.._boot.wmv"},
    };
    for (const auto& row : table) {
        ComPtr<IEventRule> rule = MakeRule(row.rule, nullptr, row.when, row.hasDate);
        velmora::Variant when;
        rule->get_LastOccurred(when.Receive());
        Bstr name;
        rule->get_Name(name.Receive());
        EXPECT_EQ(row.file, RecordFileName(*when.Get(), name.Get()));
    }
}

ComPtr<IEventVideoHandler> NewAction() {
    ComPtr<IEventVideoHandler> action;
    // CreateInstance asks for IEventVideoHandler directly. A failure is reported and a null
    // pointer returned, which the callers assert on.
    EXPECT_EQ(S_OK, ComObject<CEventVideoHandler>::CreateInstance(IID_IEventVideoHandler, action.ReceiveVoid()));
    return action;
}

TEST(RecordVideoAction, SettingsSurviveTheRuleFileWhole) {
    // Includes -1 and 70000, which does not fit in 16 bits, so each value must be saved and loaded
    // as a whole 32-bit value.
    for (LONG channel : {0L, 4L, -1L, 70000L}) {
        auto action = NewAction();
        ASSERT_TRUE(action);
        EXPECT_EQ(S_OK, action->put_Channel(channel));
        EXPECT_EQ(S_OK, action->put_RecordDuration(15000));
        ComPtr<IPersistStream> persist;
        ASSERT_EQ(S_OK, action.As(&persist));
        // S_OK from IsDirty means unsaved changes exist after the puts.
        EXPECT_EQ(S_OK, persist->IsDirty());
        ComPtr<IStream> stream;
        // TRUE lets the stream free its memory when released.
        ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
        ASSERT_EQ(S_OK, persist->Save(stream.Get(), TRUE));
        // Saving with clearDirty TRUE makes IsDirty answer S_FALSE after it.
        EXPECT_EQ(S_FALSE, persist->IsDirty());
        ULARGE_INTEGER size{}, end{};
        persist->GetSizeMax(&size);
        LARGE_INTEGER zero{};
        // A zero seek from the current position returns how many bytes the save wrote.
        stream->Seek(zero, STREAM_SEEK_CUR, &end);
        EXPECT_EQ(size.QuadPart, end.QuadPart);
        EXPECT_EQ(4u + 2 * (2 + 4), end.QuadPart);  // version, then two VT_I4 values
        // Rewound so Load reads from the first byte that was saved.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        auto loaded = NewAction();
        ComPtr<IPersistStream> loader;
        ASSERT_EQ(S_OK, loaded.As(&loader));
        ASSERT_EQ(S_OK, loader->Load(stream.Get()));
        LONG value = 0, duration = 0;
        loaded->get_Channel(&value);
        loaded->get_RecordDuration(&duration);
        EXPECT_EQ(channel, value);
        EXPECT_EQ(15000, duration);
    }
}

TEST(RecordVideoAction, NameAndIndependentNewInstances) {
    auto action = NewAction();
    Bstr name;
    EXPECT_EQ(S_OK, action->get_Name(name.Receive()));
    EXPECT_STREQ(L"Record Video", name.Get());
    action->put_Channel(8);
    ComPtr<IDispatch> other;
    // CreateNew returns a separate instance with default settings, so channel 8 on this one does
    // not carry over.
    ASSERT_EQ(S_OK, action->CreateNew(other.Receive()));
    ComPtr<IEventVideoHandler> fresh;
    ASSERT_EQ(S_OK, other.As(&fresh));
    LONG channel = -5;
    fresh->get_Channel(&channel);
    EXPECT_EQ(0, channel);
    EXPECT_EQ(E_POINTER, action->get_Channel(nullptr));
    EXPECT_EQ(E_POINTER, action->get_RecordDuration(nullptr));
}

TEST(RecordVideoAction, RecordsThroughTheLiveExtensionOfTheProcess) {
    Configure();
    UseEncoder(9);
    EmptyVideoFolder();
    DWORD cookie = 0;
    // Registers the extension's singleton factory for this process. CoCreateInstance below then
    // returns the live extension that the action records through.
    ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_Vistrel, velmora::CCustomComClassFactorySingleton<CVistrel>::Get(),
                                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    auto action = NewAction();
    action->put_RecordDuration(400);
    ComPtr<IEventRule> rule = MakeRule(L"Front Door", nullptr, Date(2009, 6, 15, 14, 30, 0));
    // No extension alive: a fresh one without a driver.
    EXPECT_EQ(E_UNEXPECTED, action->InvokeHandler(rule.Get(), nullptr));
    {
        ComPtr<IVistrel> live;
        // This instance is the one the action finds while it is alive.
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Vistrel, nullptr, CLSCTX_INPROC_SERVER, IID_IVistrel, live.ReceiveVoid()));
        ASSERT_EQ(S_OK, live->InitializeEncoder());
        EXPECT_EQ(S_OK, action->InvokeHandler(rule.Get(), nullptr));
        EXPECT_TRUE(WaitForFile(VideoFolder() + L"Evnt_061509143000_Front Door.wmv"));
        action->put_RecordDuration(0);
        // With the duration set to 0, InvokeHandler answers E_INVALIDARG.
        EXPECT_EQ(E_INVALIDARG, action->InvokeHandler(rule.Get(), nullptr));  // a clip of no length is refused
        // Stop before leaving the block ends the encoder, and the block's end releases the live
        // extension.
        live->Stop();
    }
    // Revoked last, so a later CoCreateInstance no longer reaches this factory.
    CoRevokeClassObject(cookie);
}

}  // namespace
