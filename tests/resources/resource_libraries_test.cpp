// The three resource-only libraries, read the way the product's modules read
// them: loaded from the build's bin folder as data files (and as plain DLLs),
// then asked for strings, message texts, the enabled-model list, the version
// strings, dialog templates and the icon by number.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EventraResIds.h"
#include "QXACommSrvResIds.h"
#include "VistrelResIds.h"

// windmc's view of the same message ids.
#include "EventraResMsg.h"
#include "QXACommSrvResMsg.h"
#include "VistrelResMsg.h"

// The hand-written message numbers must be the ids windmc produced.
static_assert(MSG_MODEL_NOT_SUPPORTED == MC_MODEL_NOT_SUPPORTED, "");
// Each assert compares a constant from the hand-written id headers with the matching windmc
// constant at compile time, so a message renumbered on either side stops the build before any test
// runs.
static_assert(MSG_LOGIN_FAILED == MC_LOGIN_FAILED, "");
static_assert(MSG_BAD_USER_OR_CODE == MC_BAD_USER_OR_CODE, "");
static_assert(MSG_SESSION_EXPIRED == MC_SESSION_EXPIRED, "");
static_assert(MSG_SESSION_ALREADY_OPEN == MC_SESSION_ALREADY_OPEN, "");
static_assert(MSG_DATA_FILE_NOT_KEPT == MC_DATA_FILE_NOT_KEPT, "");
static_assert(MSG_NOT_A_DATA_FILE == MC_NOT_A_DATA_FILE, "");
static_assert(MSG_NETWORK_KEY_FAILED == MC_NETWORK_KEY_FAILED, "");
static_assert(MSG_SERIAL_PORT_NOT_FOUND == MC_SERIAL_PORT_NOT_FOUND, "");
static_assert(MSG_START_TIMED_OUT == MC_START_TIMED_OUT, "");
static_assert(MSG_NO_REPLY == MC_NO_REPLY, "");
static_assert(MSG_SERIAL_PORT_IN_USE == MC_SERIAL_PORT_IN_USE, "");
static_assert(MSG_SHORT_READ == MC_SHORT_READ, "");
static_assert(MSG_NETWORK_SESSION_FAILED == MC_NETWORK_SESSION_FAILED, "");
static_assert(MSG_SERVICE_STARTED == MC_SERVICE_STARTED, "");
static_assert(MSG_SERVICE_STOPPED == MC_SERVICE_STOPPED, "");
static_assert(MSG_SERVICE_FAILED == MC_SERVICE_FAILED, "");
static_assert(MSG_RESOURCES_NOT_LOADED == MC_RESOURCES_NOT_LOADED, "");
static_assert(MSG_EVENTRA_SMTP_SEND_FAILED == MC_EVENTRA_SMTP_SEND_FAILED, "");
static_assert(MSG_EVENTRA_SMTP_NO_CONNECTION == MC_EVENTRA_SMTP_NO_CONNECTION, "");
static_assert(MSG_VISTREL_NO_ENCODER == MC_VISTREL_NO_ENCODER, "");
static_assert(MSG_VISTREL_DURATION_TOO_LONG == MC_VISTREL_DURATION_TOO_LONG, "");
static_assert(MSG_VISTREL_NO_FILE_NAME == MC_VISTREL_NO_FILE_NAME, "");
static_assert(MSG_VISTREL_NOT_CONFIGURED == MC_VISTREL_NOT_CONFIGURED, "");
static_assert(MSG_VISTREL_CHANNEL_RANGE == MC_VISTREL_CHANNEL_RANGE, "");
static_assert(MSG_VISTREL_NO_TUNER == MC_VISTREL_NO_TUNER, "");
static_assert(MSG_VISTREL_NO_VIDEO_SOURCE == MC_VISTREL_NO_VIDEO_SOURCE, "");
static_assert(MSG_VISTREL_ENCODER_MISSING == MC_VISTREL_ENCODER_MISSING, "");
static_assert(MSG_VISTREL_BAD_COMMAND == MC_VISTREL_BAD_COMMAND, "");
static_assert(MSG_VISTREL_THREADING_REPAIRED == MC_VISTREL_THREADING_REPAIRED, "");

namespace {

// The enumerators index kLibNames and the four static handle and error arrays, and kLibCount is
// their length. A further library needs an enumerator before kLibCount and its name at the same
// position in kLibNames.
enum Lib { kSrv, kEventra, kVistrel, kLibCount };
const wchar_t* const kLibNames[kLibCount] = {L"QXACommSrvRes", L"EventraRes", L"VistrelRes"};

// VELMORA_BIN is a Unix path; Wine maps the Unix root to drive Z:.
std::wstring BinFolder() {
  // The path is read again on every call, because LibraryPath calls BinFolder each time it builds
  // a library path.
  const char* bin = std::getenv("VELMORA_BIN");
  std::wstring folder;
  if (bin && *bin) {
    std::string s(bin);
    // A second character of ':' marks a drive-letter path such as "C:\build\bin", which is taken
    // over character by character.
    if (s.size() > 1 && s[1] == ':') {
      folder.assign(s.begin(), s.end());
    } else {
      folder = L"Z:";
      // Each byte widens to one wchar_t and slashes turn into backslashes. For example,
      // "/home/ci/out/bin" becomes "Z:\home\ci\out\bin".
      for (char c : s) folder += (c == '/') ? L'\\' : static_cast<wchar_t>(c);
    }
  } else {  // the test program itself lands in bin/
    wchar_t self[MAX_PATH];
    // A null module handle asks for the path of the running executable.
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    folder = self;
    // Cutting at the last backslash drops the file name. For example, "C:\b\bin\tests.exe" becomes
    // "C:\b\bin".
    folder.resize(folder.find_last_of(L'\\'));
  }
  // A trailing backslash is removed so that LibraryPath's own separator is not doubled. For
  // example, "/opt/bin/" becomes "Z:\opt\bin\" and then "Z:\opt\bin".
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

// For kEventra with bin folder "Z:\opt\bin", this gives "Z:\opt\bin\EventraRes.dll".
std::wstring LibraryPath(Lib lib) { return BinFolder() + L"\\" + kLibNames[lib] + L".dll"; }

// The result is only used in gtest messages and in text comparisons. Characters below 128 are
// copied, and every other character becomes '?'.
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += (c < 128) ? static_cast<char>(c) : '?';
  return s;
}

// Each library is mapped once per suite in two ways, and every test reads through these shared
// static handles. The data-file handle is the one most lookups use.
class ResourceLibraries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each library is loaded twice: once as a data file, the way the product loads it, and once
    // with a full LoadLibrary.
    for (int i = 0; i < kLibCount; ++i) {
      std::wstring path = LibraryPath(static_cast<Lib>(i));
      data_[i] = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
      // The error code is saved straight after each call, because the next Windows call may
      // overwrite GetLastError.
      data_error_[i] = data_[i] ? 0 : GetLastError();
      plain_[i] = LoadLibraryW(path.c_str());
      plain_error_[i] = plain_[i] ? 0 : GetLastError();
    }
  }
  static void TearDownTestSuite() {
    // Both handles are freed and nulled, so a later suite setup starts from empty slots.
    for (int i = 0; i < kLibCount; ++i) {
      if (data_[i]) FreeLibrary(data_[i]);
      if (plain_[i]) FreeLibrary(plain_[i]);
      data_[i] = plain_[i] = nullptr;
    }
  }
  void SetUp() override {
    for (int i = 0; i < kLibCount; ++i) {
      // A missing data-file mapping stops every test at this point, with the library path and the
      // saved error code. A plain-load failure is reported only by LoadAlsoAsPlainLibraries, and
      // the other tests skip a null plain handle.
      ASSERT_NE(data_[i], nullptr) << Narrow(LibraryPath(static_cast<Lib>(i)))
                                   << " as data file, error " << data_error_[i];
    }
  }

  // The product loads its library as a data module: that is the handle used
  // unless a test says otherwise.
  static HMODULE Data(Lib lib) { return data_[lib]; }
  // This may return nullptr when LoadLibraryW failed, so callers check it before use.
  static HMODULE Plain(Lib lib) { return plain_[lib]; }

  static bool String(HMODULE module, UINT id, std::wstring* text) {
    wchar_t buffer[1024];
    // LoadStringW returns the number of characters copied, not counting the terminator, and
    // returns 0 when the id has no string. An empty resource string therefore counts as missing
    // here.
    int n = LoadStringW(module, id, buffer, 1024);
    if (n <= 0) return false;
    text->assign(buffer, n);
    return true;
  }
  // On failure the text stays empty, so callers that use this form test for emptiness rather than
  // a return value.
  static std::wstring String(Lib lib, UINT id) {
    std::wstring text;
    String(Data(lib), id, &text);
    return text;
  }

  static bool Message(HMODULE module, DWORD id, DWORD extra_flags, std::wstring* text) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument is read as the address of a
    // pointer, which is why &buffer is cast. The system allocates the text, and the caller must
    // release it with LocalFree.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | extra_flags,
                             module, id, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) return false;
    // n counts characters without the terminator, so the trailing line break that message
    // compilers add stays in the copied text.
    text->assign(buffer, n);
    LocalFree(buffer);
    return true;
  }

  static bool Resource(HMODULE module, const wchar_t* type, UINT id, std::vector<unsigned char>* bytes) {
    // FindResourceW takes the name before the type. MAKEINTRESOURCEW turns the number into the
    // integer-resource form.
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!info) return false;
    HGLOBAL handle = LoadResource(module, info);
    const void* data = handle ? LockResource(handle) : nullptr;
    if (!data) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // LockResource points into the mapped module, and that memory is only valid while the module
    // stays loaded. The bytes are therefore copied, with the length from SizeofResource.
    bytes->assign(p, p + SizeofResource(module, info));
    return true;
  }

  // All four arrays are indexed by Lib and shared by every test in the suite. A null handle goes
  // with a nonzero saved error for the same index.
  static HMODULE data_[kLibCount];
  static HMODULE plain_[kLibCount];
  static DWORD data_error_[kLibCount];
  static DWORD plain_error_[kLibCount];
};

// Static data members declared in the class need these definitions outside it. Without an
// initializer, they start as null handles and zero errors.
HMODULE ResourceLibraries::data_[kLibCount];
HMODULE ResourceLibraries::plain_[kLibCount];
DWORD ResourceLibraries::data_error_[kLibCount];
DWORD ResourceLibraries::plain_error_[kLibCount];

TEST_F(ResourceLibraries, LoadAlsoAsPlainLibraries) {
  // No code and no entry point: a plain LoadLibrary maps them as well.
  for (int i = 0; i < kLibCount; ++i) {
    // A full load works only if the image needs no code to run when it is mapped, which makes this
    // a check of the built image as well as of the loader.
    EXPECT_NE(plain_[i], nullptr) << Narrow(kLibNames[i]) << " error " << plain_error_[i];
  }
}

// ---------------------------------------------------------------- strings

struct StringCase {
  Lib lib;
  UINT id;
  const wchar_t* exact;  // nullptr: any non-empty text
};

// Every string the product asks for. Exact texts are those other code or
// other programs depend on letter by letter.
const StringCase kStrings[] = {
    {kSrv, IDS_SERVICE_NAME, L"QXACommSrv"},
    {kSrv, IDS_SERVICE_DISPLAY_NAME, nullptr},
    {kSrv, IDS_SERVICE_DESCRIPTION, nullptr},
    {kSrv, IDS_MODEL_UNKNOWN, nullptr},
    {kSrv, IDS_MODEL_CODE_36, L"Solvane"},
    {kSrv, IDS_MODEL_CODE_37, L"Solvane Pro"},
    {kSrv, IDS_CONTROLLER_DATE_NOT_SET, nullptr},
    {kSrv, IDS_SERIAL_HANDLER_NAME, nullptr},
    {kSrv, IDS_NETWORK_HANDLER_NAME, nullptr},
    {kSrv, IDS_SERIAL_PORT_PREFIX, L"COM"},
    {kSrv, IDS_OPTIONS_SHEET_CAPTION, nullptr},
    {kSrv, IDS_NEVER_DOWNLOADED, nullptr},
    {kSrv, IDS_ZONE_OUTPUT_UNIT, nullptr},
    {kSrv, IDS_HELP_PARAMETERS, nullptr},
    {kSrv, IDS_PRODUCT_KEY_PATH, L"SOFTWARE\\Corvella\\Velmora"},
    {kSrv, IDS_APPLET_NAME, nullptr},
    {kSrv, IDS_APPLET_DESCRIPTION, nullptr},
    {kSrv, IDS_WEB_SETUP_MESSAGE, nullptr},
    {kSrv, IDS_SERIAL_PAGE_TITLE, nullptr},
    {kSrv, IDS_NETWORK_PAGE_TITLE, nullptr},
    {kSrv, IDS_NETWORK_NO_ADDRESS, nullptr},
    {kSrv, IDS_NETWORK_UNANSWERED, nullptr},
    {kSrv, IDS_NETWORK_KEY_REFUSED, nullptr},
    {kEventra, IDS_EVENTRA_NAME, nullptr},
    {kEventra, IDS_EVENTRA_ALL_UNITS_IN_AREA, nullptr},
    {kEventra, IDS_EVENTRA_MAIL_TITLE, nullptr},
    {kEventra, IDS_EVENTRA_MAIL_HTML_FOOTER, nullptr},
    {kEventra, IDS_EVENTRA_PRODUCT_KEY_PATH, L"SOFTWARE\\Corvella\\Velmora"},
    {kVistrel, IDS_VISTREL_UNNAMED_DEVICE, nullptr},
    {kVistrel, IDS_VISTREL_NO_DEVICE, L"(none)"},
    {kVistrel, IDS_VISTREL_NAME, L"Vistrel"},
    {kVistrel, IDS_VISTREL_BAD_PORT, nullptr},
    {kVistrel, IDS_VISTREL_DISPLAY_TITLE, nullptr},
    {kVistrel, IDS_VISTREL_DISPLAY_AUTHOR, nullptr},
    {kVistrel, IDS_VISTREL_DISPLAY_COPYRIGHT, nullptr},
    {kVistrel, IDS_VISTREL_DISPLAY_DESCRIPTION, nullptr},
    {kVistrel, IDS_VISTREL_TUNER_CABLE, nullptr},
    {kVistrel, IDS_VISTREL_TUNER_ANTENNA, nullptr},
    {kVistrel, IDS_VISTREL_HIDDEN_PROFILE_1, nullptr},
    {kVistrel, IDS_VISTREL_HIDDEN_PROFILE_2, nullptr},
    {kVistrel, IDS_VISTREL_HIDDEN_PROFILE_3, nullptr},
    {kVistrel, IDS_VISTREL_PRODUCT_KEY_PATH, L"SOFTWARE\\Corvella\\Velmora"},
};

// Runs of numbers asked for by computed number (base + kind, area, row).
struct StringRun {
  Lib lib;
  // Both bounds are included. For example, IDS_CODE_250 to IDS_CODE_255 checks six ids.
  UINT first, last;
  const char* what;
};
// Every number between first and last must have a string, so each run depends on its ids being
// consecutive in the id header. The first run, for example, checks the 27 ids from base+1 to
// base+27.
const StringRun kStringRuns[] = {
    {kSrv, IDS_SYSEVENT_KIND_BASE + 1, IDS_SYSEVENT_KIND_BASE + 27, "system-event kinds 1-27"},
    {kSrv, IDS_CODE_250, IDS_CODE_255, "built-in codes 250-255"},
    {kSrv, IDS_ZONE_FIRE_EMERGENCY_1, IDS_ZONE_COMMUNICATOR, "system zones"},
    {kEventra, IDS_EVENTRA_COND_ALARM, IDS_EVENTRA_COND_ZONE, "condition names"},
    {kEventra, IDS_EVENTRA_ALARM_BURGLARY, IDS_EVENTRA_CRITICAL, "rule description texts"},
    {kEventra, IDS_EVENTRA_MB_DAY, IDS_EVENTRA_ALL_X10_UNITS, "rule description texts (modes, zones)"},
};

TEST_F(ResourceLibraries, StringsAskedForByNumberExist) {
  for (const StringCase& c : kStrings) {
    SCOPED_TRACE(Narrow(kLibNames[c.lib]) + " string " + std::to_string(c.id));
    // Each string is looked up through both mappings, so a text the data-file load finds must also
    // be found through the plain load.
    for (HMODULE module : {Data(c.lib), Plain(c.lib)}) {
      if (!module) continue;
      std::wstring text;
      // ASSERT ends the whole test at the first missing string, so later entries are not reported
      // in the same run.
      ASSERT_TRUE(String(module, c.id, &text));
      if (c.exact) {
        // The comparison is between the ASCII forms made by Narrow.
        EXPECT_EQ(Narrow(text), Narrow(c.exact));
      }
    }
  }
  // A failed network opening is told with the address (%1) and the port (%2) it tried.
  for (UINT id : {IDS_NETWORK_NO_ADDRESS, IDS_NETWORK_UNANSWERED, IDS_NETWORK_KEY_REFUSED}) {
    std::wstring text;
    // The return value is not checked here. A missing string leaves text empty, and both find
    // checks below then fail.
    String(Data(kSrv), id, &text);
    EXPECT_NE(text.find(L"%1"), std::wstring::npos) << "string " << id << ": " << Narrow(text);
    EXPECT_NE(text.find(L"%2"), std::wstring::npos) << "string " << id << ": " << Narrow(text);
  }
  for (const StringRun& run : kStringRuns) {
    // The index is unsigned and the bound is inclusive, so the loop runs first..last.
    for (UINT id = run.first; id <= run.last; ++id) {
      std::wstring text;
      EXPECT_TRUE(String(Data(run.lib), id, &text)) << run.what << ": string " << id << " of " << Narrow(kLibNames[run.lib]);
    }
  }
}

TEST_F(ResourceLibraries, ControlPanelTextsFitTheirFields) {
  // NEWCPLINFO holds szName[32] and szInfo[64], terminator included.
  EXPECT_LE(String(kSrv, IDS_APPLET_NAME).size(), 31u);
  EXPECT_LE(String(kSrv, IDS_APPLET_DESCRIPTION).size(), 63u);
}

TEST_F(ResourceLibraries, PlaceholderNameIsNoDate) {
  // A security event without a time gets the placeholder's name as its Time,
  // which the event must refuse as a date.
  std::wstring name = String(kSrv, IDS_MODEL_UNKNOWN);
  ASSERT_FALSE(name.empty());
  DATE date = 0;
  // VarDateFromStr returns an HRESULT. FAILED is true only when the text cannot be read as a date
  // in the user's locale, which is what the event's refusal relies on.
  EXPECT_TRUE(FAILED(VarDateFromStr(const_cast<OLECHAR*>(name.c_str()), LOCALE_USER_DEFAULT, 0, &date))) << Narrow(name);
}

std::wstring Lower(std::wstring s) {
  // Each character goes through towlower, so later set and map keys compare without regard to
  // case.
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

TEST_F(ResourceLibraries, NamesLookedUpByTextAreDistinct) {
  // Collections find entries by name without regard to case: two entries of
  // the same name would hide the second.
  struct Group {
    Lib lib;
    std::vector<UINT> ids;
    const char* what;
  };
  const Group groups[] = {
      {kSrv, {IDS_SERIAL_HANDLER_NAME, IDS_NETWORK_HANDLER_NAME}, "communications handlers"},
      {kEventra,
       {IDS_EVENTRA_COND_ALARM, IDS_EVENTRA_COND_ALL_ON_OFF, IDS_EVENTRA_COND_ANY, IDS_EVENTRA_COND_BATTERY,
        IDS_EVENTRA_COND_MACRO_BUTTON, IDS_EVENTRA_COND_DCM, IDS_EVENTRA_COND_ENERGY, IDS_EVENTRA_COND_PHONE,
        IDS_EVENTRA_COND_POWER, IDS_EVENTRA_COND_SECURITY, IDS_EVENTRA_COND_UNIT, IDS_EVENTRA_COND_X10,
        IDS_EVENTRA_COND_ZONE, IDS_EVENTRA_COND_COMPOSE},
       "condition kinds"},
      {kVistrel, {IDS_VISTREL_TUNER_CABLE, IDS_VISTREL_TUNER_ANTENNA}, "tuner modes"},
  };
  for (const Group& g : groups) {
    // The map key is the lowered name and the value is the first id that produced it.
    std::map<std::wstring, UINT> seen;
    for (UINT id : g.ids) {
      std::wstring name = Lower(String(g.lib, id));
      EXPECT_FALSE(name.empty()) << g.what << " " << id;
      // emplace does nothing when the key already exists, and found.first then points at the
      // earlier entry. For example, two handler names "Serial" and "SERIAL" report both ids.
      auto found = seen.emplace(name, id);
      EXPECT_TRUE(found.second) << g.what << ": strings " << found.first->second << " and " << id << " read "
                                << Narrow(name);
    }
  }
}

// ---------------------------------------------------------------- models

// Name string of each model code that has a model class (codes 0, 1, 13 and
// 14 have none).
const std::map<WORD, UINT> kModelNames = {
    {2, IDS_MODEL_CODE_02},  {3, IDS_MODEL_CODE_03},  {4, IDS_MODEL_CODE_04},  {5, IDS_MODEL_CODE_05},
    {6, IDS_MODEL_CODE_06},  {7, IDS_MODEL_CODE_07},  {8, IDS_MODEL_CODE_08},  {9, IDS_MODEL_CODE_09},
    {10, IDS_MODEL_CODE_10}, {11, IDS_MODEL_CODE_11}, {12, IDS_MODEL_CODE_12}, {15, IDS_MODEL_CODE_15},
    {16, IDS_MODEL_CODE_16}, {17, IDS_MODEL_CODE_17}, {18, IDS_MODEL_CODE_18}, {19, IDS_MODEL_CODE_19},
    {20, IDS_MODEL_CODE_20}, {21, IDS_MODEL_CODE_21}, {22, IDS_MODEL_CODE_22}, {23, IDS_MODEL_CODE_23},
    {24, IDS_MODEL_CODE_24}, {25, IDS_MODEL_CODE_25}, {26, IDS_MODEL_CODE_26}, {27, IDS_MODEL_CODE_27},
    {28, IDS_MODEL_CODE_28}, {29, IDS_MODEL_CODE_29}, {30, IDS_MODEL_CODE_30}, {31, IDS_MODEL_CODE_31},
    {32, IDS_MODEL_CODE_32}, {33, IDS_MODEL_CODE_33}, {34, IDS_MODEL_CODE_34}, {35, IDS_MODEL_CODE_35},
    {36, IDS_MODEL_CODE_36}, {37, IDS_MODEL_CODE_37},
};

TEST_F(ResourceLibraries, EnabledModelListKeepsTheBuiltInChoice) {
  std::vector<unsigned char> bytes;
  // The enabled-model list is a raw RCDATA block of little-endian 16-bit model codes.
  ASSERT_TRUE(Resource(Data(kSrv), RT_RCDATA, IDR_ENABLED_MODELS, &bytes));
  // At least the terminator word must be present.
  ASSERT_GE(bytes.size(), 2u);
  ASSERT_EQ(bytes.size() % 2, 0u) << "16-bit codes";
  std::vector<WORD> words;
  // The low byte comes first. For example, bytes 0x24, 0x00 give code 36.
  for (size_t i = 0; i < bytes.size(); i += 2) words.push_back(static_cast<WORD>(bytes[i] | (bytes[i + 1] << 8)));
  EXPECT_EQ(words.back(), 0xFFFF) << "the list ends with 0xFFFF";

  std::set<WORD> codes;
  // The last word, the terminator, is left out; only the codes before it are checked.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    EXPECT_NE(words[i], 0xFFFF) << "terminator before the end, at word " << i;
    // 38 is one past the highest code in kModelNames, which is 37.
    EXPECT_LT(words[i], 38) << "not a code of the model table";
    EXPECT_TRUE(codes.insert(words[i]).second) << "code " << words[i] << " listed twice";
  }
  // The models with a class, less codes 3 and 6, which the table ships disabled.
  std::set<WORD> known;
  // kModelNames has 34 codes: 2 to 12 is 11 codes and 15 to 37 is 23. Removing 3 and 6 leaves 32,
  // so the resource must hold exactly those 32 codes plus the terminator, which is 66 bytes. Order
  // does not matter because both sides are sets.
  for (const auto& m : kModelNames) known.insert(m.first);
  known.erase(3);
  known.erase(6);
  EXPECT_EQ(codes, known);
}

TEST_F(ResourceLibraries, ModelNamesTellTheModeBasedModelsApart) {
  // Rule texts and the mail summary switch to mode names when the model reads
  // "Solvane" or "Solvane Pro", compared without regard to case.
  const std::wstring unknown = String(kSrv, IDS_MODEL_UNKNOWN);
  std::set<std::wstring> names;
  for (const auto& m : kModelNames) {
    std::wstring name = String(kSrv, m.second);
    SCOPED_TRACE("model code " + std::to_string(m.first) + ": " + Narrow(name));
    ASSERT_FALSE(name.empty());
    // A model name equal to the placeholder text could not be told apart from an unknown model.
    EXPECT_NE(Lower(name), Lower(unknown));
    EXPECT_TRUE(names.insert(Lower(name)).second) << "name used twice";
    // The name decides the mode-based case, so only codes 36 and 37 may read "solvane" or "solvane
    // pro" in any case. Any other model with such a name would switch to mode names too.
    bool mode_based = Lower(name) == L"solvane" || Lower(name) == L"solvane pro";
    EXPECT_EQ(mode_based, m.first == 36 || m.first == 37);
  }
}

// ---------------------------------------------------------------- messages

struct MessageCase {
  Lib lib;
  DWORD id;
};
// Session codes of the service and some video codes share numbers, so each entry names the library
// whose table must answer.
const MessageCase kMessages[] = {
    {kSrv, MSG_MODEL_NOT_SUPPORTED},        {kSrv, MSG_LOGIN_FAILED},
    {kSrv, MSG_BAD_USER_OR_CODE},           {kSrv, MSG_SESSION_EXPIRED},
    {kSrv, MSG_SESSION_ALREADY_OPEN},       {kSrv, MSG_DATA_FILE_NOT_KEPT},
    {kSrv, MSG_NETWORK_KEY_FAILED},         {kSrv, MSG_SERIAL_PORT_NOT_FOUND},
    {kSrv, MSG_START_TIMED_OUT},            {kSrv, MSG_NO_REPLY},
    {kSrv, MSG_SERIAL_PORT_IN_USE},         {kSrv, MSG_SHORT_READ},
    {kSrv, MSG_NETWORK_SESSION_FAILED},     {kSrv, MSG_SERVICE_STARTED},
    {kSrv, MSG_SERVICE_STOPPED},            {kSrv, MSG_SERVICE_FAILED},
    {kSrv, MSG_RESOURCES_NOT_LOADED},       {kSrv, MSG_NOT_A_DATA_FILE},
    {kEventra, MSG_EVENTRA_SMTP_SEND_FAILED}, {kEventra, MSG_EVENTRA_SMTP_NO_CONNECTION},
    {kVistrel, MSG_VISTREL_NO_ENCODER},     {kVistrel, MSG_VISTREL_DURATION_TOO_LONG},
    {kVistrel, MSG_VISTREL_NO_FILE_NAME},   {kVistrel, MSG_VISTREL_NOT_CONFIGURED},
    {kVistrel, MSG_VISTREL_CHANNEL_RANGE},  {kVistrel, MSG_VISTREL_NO_TUNER},
    {kVistrel, MSG_VISTREL_NO_VIDEO_SOURCE}, {kVistrel, MSG_VISTREL_ENCODER_MISSING},
    {kVistrel, MSG_VISTREL_BAD_COMMAND},    {kVistrel, MSG_VISTREL_THREADING_REPAIRED},
};

bool HasInsert(const std::wstring& text) {
  // This looks for a percent sign followed by a digit from 1 to 9. For example, "port %1 busy" is
  // true, "50%" is false because the % is last, and "%%" followed by a letter is false.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == L'%' && text[i + 1] >= L'1' && text[i + 1] <= L'9') return true;
  }
  return false;
}

TEST_F(ResourceLibraries, MessageTableHasATextForEveryCode) {
  for (const MessageCase& c : kMessages) {
    char hex[16];
    // "0x%08lX" gives ten characters plus the terminator, which fits the 16-byte buffer.
    wsprintfA(hex, "0x%08lX", c.id);
    SCOPED_TRACE(Narrow(kLibNames[c.lib]) + " message " + hex);
    for (HMODULE module : {Data(c.lib), Plain(c.lib)}) {
      if (!module) continue;
      // As the error-text helper asks: the HRESULT itself, inserts ignored.
      std::wstring text;
      // GetLastError is read straight after the failed call, inside the failure message.
      ASSERT_TRUE(Message(module, c.id, FORMAT_MESSAGE_IGNORE_INSERTS, &text)) << "error " << GetLastError();
      // Message texts end in a line break, so a text made only of blanks and line breaks counts as
      // empty.
      EXPECT_NE(text.find_first_not_of(L" \r\n"), std::wstring::npos);
      // Failure texts are shown with inserts ignored, and the service reports
      // its events without insertion strings: no text may ask for one.
      EXPECT_FALSE(HasInsert(text)) << Narrow(text);
      // The event log formats the events with inserts processed and no
      // arguments; that must work too.
      std::wstring formatted;
      // Flags of 0 mean inserts are processed with no argument array. This succeeds only because
      // the HasInsert check above has found no insert in the text.
      EXPECT_TRUE(Message(module, c.id, 0, &formatted)) << "error " << GetLastError();
    }
  }
}

TEST_F(ResourceLibraries, MessageTablesHoldOnlyTheirOwnCodes) {
  // The service's session codes share numbers with the video codes; each
  // library answers with its own text.
  std::wstring service, video;
  // Both ids are looked up in their own library's data mapping. Equal texts would mean one table
  // answered for the other's number.
  ASSERT_TRUE(Message(Data(kSrv), MSG_BAD_USER_OR_CODE, FORMAT_MESSAGE_IGNORE_INSERTS, &service));
  ASSERT_TRUE(Message(Data(kVistrel), MSG_VISTREL_CHANNEL_RANGE, FORMAT_MESSAGE_IGNORE_INSERTS, &video));
  EXPECT_NE(service, video);
  std::wstring none;
  // The Eventra library must fail a service code that only the service table holds.
  EXPECT_FALSE(Message(Data(kEventra), MSG_SERVICE_STARTED, FORMAT_MESSAGE_IGNORE_INSERTS, &none));
}

// ---------------------------------------------------------------- version

std::vector<unsigned> VersionNumbers(const std::wstring& text) {
  // The readers split at commas and blanks.
  std::vector<unsigned> numbers;
  std::wstring token;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == L',' || text[i] == L' ') {
      // wcstoul stops at the first non-digit, and a token with no leading digit becomes 0.
      if (!token.empty()) numbers.push_back(static_cast<unsigned>(std::wcstoul(token.c_str(), nullptr, 10)));
      token.clear();
    } else {
      token += text[i];
    }
  }
  return numbers;
}

TEST_F(ResourceLibraries, VersionStringsReadInCommaForm) {
  std::wstring first_version;
  for (int i = 0; i < kLibCount; ++i) {
    const std::wstring path = LibraryPath(static_cast<Lib>(i));
    SCOPED_TRACE(Narrow(path));
    DWORD ignored = 0;
    // The version block is read from the file at this path, separately from the handles mapped by
    // the fixture.
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "error " << GetLastError();
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    // The root query "\" returns the fixed-size VS_FIXEDFILEINFO part of the block.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    // Each 32-bit half holds two parts, high word first. For example, dwProductVersionMS
    // 0x00020001 gives 2 and 1.
    const std::vector<unsigned> expected = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                                            HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};

    // Only this one StringFileInfo block is queried. A library whose strings sit under another
    // block fails the VerQueryValueW assertion.
    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\ProductVersion",
                               L"\\StringFileInfo\\040904B0\\FileVersion"}) {
      SCOPED_TRACE(Narrow(key));
      wchar_t* value = nullptr;
      UINT length = 0;
      ASSERT_TRUE(VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&value), &length));
      std::wstring text(value);
      // The text must contain ", " as well as give the right numbers, so a dotted form fails even
      // when its numbers match.
      EXPECT_NE(text.find(L", "), std::wstring::npos) << "comma form: " << Narrow(text);
      EXPECT_EQ(VersionNumbers(text), expected) << Narrow(text);
      // The first ProductVersion read becomes the reference. Every FileVersion and every other
      // library's strings must then match it character for character.
      if (first_version.empty()) first_version = text;
      EXPECT_EQ(text, first_version) << "every library carries the product version";
    }
  }
}

// ---------------------------------------------------------------- dialogs

struct DialogItem {
  DWORD style;
  short x, y, cx, cy;
  int id;
  std::wstring class_name;  // ordinal classes as their names
};

struct DialogTemplate {
  DWORD style;
  short cx, cy;
  std::wstring caption;
  std::vector<DialogItem> items;
};

// Reads DLGTEMPLATEEX and DLGTEMPLATE resources.
class TemplateReader {
 public:
  // Only a reference to the bytes is kept, so the vector must outlive the reader. The test builds
  // it as a temporary over a local vector.
  explicit TemplateReader(const std::vector<unsigned char>& bytes) : b_(bytes) {}

  bool Read(DialogTemplate* out) {
    // DLGTEMPLATEEX begins with a version word of 1 followed by 0xFFFF; anything else is read as a
    // plain DLGTEMPLATE.
    bool ex = Word(0) == 1 && Word(2) == 0xFFFF;
    size_t p;
    WORD count;
    if (ex) {
      // Extended header: dlgVer(2), signature(2), helpID(4) and exStyle(4) come before style at
      // 12. Then come the count at 16 and x, y, cx and cy at 18 to 24, so the menu field starts at
      // 26.
      out->style = Dword(12);
      count = Word(16);
      out->cx = static_cast<short>(Word(22));
      out->cy = static_cast<short>(Word(24));
      p = 26;
    } else {
      // Plain header: style(0), exStyle(4), count(8), and x, y, cx and cy at 10 to 16, so the menu
      // field starts at 18.
      out->style = Dword(0);
      count = Word(8);
      out->cx = static_cast<short>(Word(14));
      out->cy = static_cast<short>(Word(16));
      p = 18;
    }
    SzOrOrd(&p);                   // menu
    SzOrOrd(&p);                   // class
    out->caption = SzOrOrd(&p);    // title
    if (out->style & DS_SETFONT) {
      // The extended form has a 2-byte point size, a 2-byte weight, and one byte each for italic
      // and charset, which makes 6 bytes. The plain form has only the point size.
      p += ex ? 6 : 2;             // point size (and weight, italic, charset)
      SzOrOrd(&p);                 // typeface
    }
    for (WORD i = 0; i < count; ++i) {
      // Each item starts on a 4-byte boundary. For example, p=46 rounds to 48, and 48 stays 48.
      p = (p + 3) & ~size_t(3);
      // An item that would start at or past the end fails the read instead of producing
      // zero-filled items.
      if (p >= b_.size()) return false;
      DialogItem item;
      if (ex) {
        // An extended item has helpID(4), exStyle(4) and style(4), so the style is at p+8 and 12
        // bytes are passed.
        item.style = Dword(p + 8);
        p += 12;
      } else {
        // A plain item has style(4) followed by exStyle(4).
        item.style = Dword(p);
        p += 8;
      }
      item.x = static_cast<short>(Word(p));
      item.y = static_cast<short>(Word(p + 2));
      item.cx = static_cast<short>(Word(p + 4));
      item.cy = static_cast<short>(Word(p + 6));
      p += 8;
      if (ex) {
        item.id = static_cast<int>(Dword(p));
        p += 4;
      } else {
        // The plain 16-bit id is sign-extended through short, so 0xFFFF reads as -1.
        item.id = static_cast<short>(Word(p));
        p += 2;
      }
      item.class_name = SzOrOrd(&p);
      SzOrOrd(&p);  // text
      WORD extra = Word(p);
      // The creation-data word gives its length in bytes, and those bytes are skipped after the
      // word itself.
      p += 2 + extra;
      out->items.push_back(item);
    }
    // The read succeeds when parsing ended inside the resource or exactly at its end.
    return p <= b_.size();
  }

 private:
  // Little-endian word access that returns 0 past the end, so a short resource reads as zeros or
  // empty strings instead of going out of bounds.
  WORD Word(size_t at) const { return at + 1 < b_.size() ? static_cast<WORD>(b_[at] | (b_[at + 1] << 8)) : 0; }
  // Two little-endian words make the DWORD, with the low word first.
  DWORD Dword(size_t at) const { return Word(at) | (static_cast<DWORD>(Word(at + 2)) << 16); }
  // The field has three forms: 0x0000 is an empty one-word field, 0xFFFF plus a word is an
  // ordinal, and anything else is a terminated UTF-16 string. *p is left just past the field in
  // every case.
  std::wstring SzOrOrd(size_t* p) const {
    WORD first = Word(*p);
    if (first == 0) {
      *p += 2;
      return L"";
    }
    if (first == 0xFFFF) {
      WORD ordinal = Word(*p + 2);
      *p += 4;
      // The predefined classes 0x80 to 0x85 get their window-class names, and any other ordinal
      // becomes "#" plus its number.
      switch (ordinal) {
        case 0x80: return L"Button";
        case 0x81: return L"Edit";
        case 0x82: return L"Static";
        case 0x83: return L"ListBox";
        case 0x84: return L"ScrollBar";
        case 0x85: return L"ComboBox";
        default: return L"#" + std::to_wstring(ordinal);
      }
    }
    std::wstring s;
    // Reading stops at the terminator or at the end of the data.
    while (*p + 1 < b_.size() && Word(*p) != 0) {
      s += static_cast<wchar_t>(Word(*p));
      *p += 2;
    }
    *p += 2;
    return s;
  }
  const std::vector<unsigned char>& b_;
};

enum DialogKind { kPage, kHostedPage, kPopup };

struct ControlCase {
  int id;
  const wchar_t* class_name;
};

struct DialogCase {
  Lib lib;
  UINT id;
  DialogKind kind;
  std::vector<ControlCase> controls;
};

// Each listed id must appear exactly once in its template, and class names are compared without
// regard to case. The kind chooses which style bits are checked.
const DialogCase kDialogs[] = {
    {kSrv, IDD_GENERAL_PAGE, kPage, {{IDC_GENERAL_VERSION, L"Static"}}},
    {kSrv,
     IDD_SYSTEM_PAGE,
     kPage,
     {{IDC_SYSTEM_HANDLER_LIST, L"ComboBox"},
      {IDC_SYSTEM_HANDLER_FRAME, L"Static"},
      {IDC_SYSTEM_ACCESS_CODE, L"Edit"},
      {IDC_SYSTEM_MODEL, L"Static"},
      {IDC_SYSTEM_VERSION, L"Static"},
      {IDC_SYSTEM_STATUS, L"Static"}}},
    {kSrv,
     IDD_ADVANCED_PAGE,
     kPage,
     {{IDC_ADVANCED_DOWNLOAD_SETUP, L"Button"},
      {IDC_ADVANCED_DOWNLOAD_NAMES, L"Button"},
      {IDC_ADVANCED_SET_TIME, L"Button"},
      {IDC_ADVANCED_SETUP_NOW, L"Button"},
      {IDC_ADVANCED_NAMES_NOW, L"Button"},
      {IDC_ADVANCED_SETUP_LAST, L"Static"},
      {IDC_ADVANCED_NAMES_LAST, L"Static"}}},
    {kSrv, IDD_SERIAL_SETTINGS, kHostedPage, {{IDC_SERIAL_PORT, L"ComboBox"}, {IDC_SERIAL_BAUD, L"ComboBox"}}},
    {kSrv,
     IDD_NETWORK_SETTINGS,
     kHostedPage,
     {{IDC_NETWORK_ADDRESS, L"SysIPAddress32"},
      {IDC_NETWORK_PORT, L"Edit"},
      {IDC_NETWORK_KEY_1, L"Edit"},
      {IDC_NETWORK_KEY_2, L"Edit"}}},
    {kSrv, IDD_STATUS, kPopup, {{IDC_STATUS_TEXT, L"Static"}, {IDC_STATUS_PROGRESS, L"msctls_progress32"}}},
    {kSrv, IDD_WEB_SETUP, kPopup, {{IDC_WEB_SETUP_TEXT, L"Static"}}},
    {kVistrel,
     IDD_VISTREL_PAGE,
     kPage,
     {{IDC_VISTREL_VIDEO_INPUT, L"ComboBox"},
      {IDC_VISTREL_AUDIO_INPUT, L"ComboBox"},
      {IDC_VISTREL_PROFILE, L"ComboBox"},
      {IDC_VISTREL_PROFILE_TEXT, L"Static"},
      {IDC_VISTREL_URL, L"Edit"},
      {IDC_VISTREL_PORT, L"Edit"},
      {IDC_VISTREL_ENABLED, L"Button"},
      {IDC_VISTREL_AUTOSTART, L"Button"},
      {IDC_VISTREL_TUNER_MODE, L"ComboBox"}}},
};

TEST_F(ResourceLibraries, DialogTemplatesCarryTheControlsTheCodeUses) {
  for (const DialogCase& d : kDialogs) {
    SCOPED_TRACE(Narrow(kLibNames[d.lib]) + " dialog " + std::to_string(d.id));
    std::vector<unsigned char> bytes;
    // The template comes through the data-file mapping, as for the other lookups.
    ASSERT_TRUE(Resource(Data(d.lib), RT_DIALOG, d.id, &bytes));
    DialogTemplate t;
    // Read returns false when the items run past the resource.
    ASSERT_TRUE(TemplateReader(bytes).Read(&t));

    switch (d.kind) {
      case kPage:  // a property page; the sheet takes its tab title from the caption
        EXPECT_TRUE(t.style & WS_CHILD);
        EXPECT_FALSE(t.style & WS_POPUP);
        EXPECT_FALSE(t.caption.empty());
        break;
      case kHostedPage:  // its style is rewritten, keeping only DS_SETFONT of the font bits
        EXPECT_TRUE(t.style & WS_CHILD);
        EXPECT_TRUE(t.style & DS_SETFONT);
        break;
      case kPopup:  // modeless window shown by the code
        EXPECT_TRUE(t.style & WS_POPUP);
        EXPECT_FALSE(t.style & WS_VISIBLE);
        break;
    }

    for (const ControlCase& c : d.controls) {
      // Every item with the id is counted, so a missing control and a duplicated one both fail the
      // check that the count is 1.
      int found = 0;
      for (const DialogItem& item : t.items) {
        if (item.id != c.id) continue;
        ++found;
        EXPECT_EQ(Lower(item.class_name), Lower(c.class_name)) << "control " << c.id;
      }
      EXPECT_EQ(found, 1) << "control " << c.id;
    }

    for (const DialogItem& item : t.items) {
      // A combo box's height is its drop-down list; everything else must lie
      // inside the dialog.
      short bottom = item.y + (Lower(item.class_name) == L"combobox" ? 12 : item.cy);
      EXPECT_GE(item.x, 0) << "control " << item.id;
      EXPECT_GE(item.y, 0) << "control " << item.id;
      // For example, x=7 and cx=200 need a dialog at least 207 units wide.
      EXPECT_LE(item.x + item.cx, t.cx) << "control " << item.id << " sticks out on the right";
      EXPECT_LE(bottom, t.cy) << "control " << item.id << " sticks out at the bottom";
    }
  }
}

TEST_F(ResourceLibraries, IconHasBothSizes) {
  std::vector<unsigned char> group;
  // The group resource is the icon directory that lists each image and its RT_ICON id.
  ASSERT_TRUE(Resource(Data(kSrv), RT_GROUP_ICON, IDI_VELMORA, &group));
  for (int size : {32, 16}) {
    SCOPED_TRACE("size " + std::to_string(size));
    // TRUE asks for an icon rather than a cursor. The call returns the id of the best-matching
    // image, or 0 when there is none.
    int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, size, size, LR_DEFAULTCOLOR);
    // The best match may have another size, so the width and height checks below confirm an exact
    // image.
    ASSERT_GT(id, 0);
    std::vector<unsigned char> image;
    ASSERT_TRUE(Resource(Data(kSrv), RT_ICON, static_cast<UINT>(id), &image));
    // The header must be readable before the cast.
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
    const BITMAPINFOHEADER* header = reinterpret_cast<const BITMAPINFOHEADER*>(image.data());
    EXPECT_EQ(header->biWidth, size);
    EXPECT_EQ(header->biHeight, 2 * size);  // colour and mask
  }
  if (Plain(kSrv)) {
    // Loading through the plain handle checks that the group and image ids resolve for LoadImageW.
    // Without LR_SHARED the caller owns the icon, so it is destroyed afterwards.
    HICON icon = static_cast<HICON>(LoadImageW(Plain(kSrv), MAKEINTRESOURCEW(IDI_VELMORA), IMAGE_ICON, 32, 32, 0));
    EXPECT_NE(icon, nullptr) << "error " << GetLastError();
    if (icon) DestroyIcon(icon);
  }
}

}  // namespace
