// The server-extension host: the registry list as the root object loads it, Item, the status
// changes the extensions hear beside the callback and the sinks, and their Stop when the root
// object ends. The extensions are classes of this program, registered with COM while it runs.
#include "FakeHandler.h"
#include "QXAServer.h"
#include "ServerExtensions.h"
#include "ServiceClasses.h"
#include "RootObjectEnd.h"
#include "CommHandlers.h"
#include "com/Holders.h"
#include "com/Registrar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// What the extensions, the callback and the sink see, in one order.
class Journal {
public:
    // Extensions, the notifier thread and the probe threads can all append at once, so every
    // access to lines_ goes under lock_.
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> g(lock_);
        lines_.push_back(line);
    }
    // Returns a copy taken under the lock, so a test can walk it while other threads keep adding
    // lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }
private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A function-local static, built on first use and shared by every test; SetUp clears it, so each
// test sees only its own lines.
Journal& Log() {
    static Journal journal;
    return journal;
}

// Test extensions alive in the process.
std::atomic<int> g_liveExtensions{0};

// Copies each wide character into one char, so the text survives only for characters below 256, as
// the names and class identifier strings here are.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// While the test holds the root object (a call left waiting must not outlive it).
std::atomic<bool> g_probeRoot{false};

// Calls back into the root object from another thread: a lock held by the caller of an
// extension would keep it waiting.
void CheckRootFreeFrom(IQXAServer* root, const std::string& where) {
    // Does nothing once the test has let the root go, so a probe never calls into a root object
    // that is ending.
    if (!root || !g_probeRoot) return;
    // A lambda without captures converts to a thread start routine; the server pointer comes in as
    // its argument.
    auto call = [](void* server) -> DWORD {
        ServerStatus status;
        static_cast<IQXAServer*>(server)->get_Status(&status);
        return 0;
    };
    // get_Status runs on a separate thread, so a lock held by the thread now calling the extension
    // would make it wait. The 5-second wait turns that into a "blocked in" line, which
    // ExpectNeverBlocked then reports.
    HANDLE thread = CreateThread(nullptr, 0, call, root, 0, nullptr);
    if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) Log().Add("blocked in " + where);
    CloseHandle(thread);
}

// One test extension class: its name, and how many of its next Starts fail.
struct ExtensionClass : public ClassFactoryBase {
    // Serves as both the class factory registered with COM and the set of knobs a test turns for
    // the next instances.
    ExtensionClass(const CLSID& id, const wchar_t* n) : clsid(id), name(n) {}
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;

    const CLSID clsid;
    const std::wstring name;
    // Each failing Start takes one off, so 1 makes only the next Start fail and the one after it
    // succeed.
    std::atomic<int> failingStarts{0};
    std::atomic<HRESULT> startFailure{E_FAIL};  // what a failing Start answers
    std::atomic<DWORD> startPauseMs{0};  // each Start takes this long
    // Compared with RootIdentity, so it holds the root's IUnknown pointer, the one COM identity
    // comparisons use.
    std::atomic<IUnknown*> startedWith{nullptr};  // identity only, no reference
};

class CTestExtension : public ComObjectRoot, public DispatchImpl<IQXAServerExtension> {
public:
    // The live count rises here and falls in the destructor; EndRoot polls it down to zero.
    explicit CTestExtension(ExtensionClass* c) : class_(c) { ++g_liveExtensions; }
    // The "gone" line lets tests check that Stop comes before the final release, and in which
    // order the extensions go.
    ~CTestExtension() {
        Log().Add("gone " + Name());
        --g_liveExtensions;
    }

    BEGIN_COM_MAP(CTestExtension)
        COM_INTERFACE(IQXAServerExtension)
        COM_INTERFACE2(IDispatch, IQXAServerExtension)
    END_COM_MAP()

    STDMETHODIMP get_Name(BSTR* name) override {
        *name = SysAllocString(class_->name.c_str());
        return S_OK;
    }
    STDMETHODIMP get_SettingsUI(GUID* id) override {
        *id = CLSID_NULL;
        return S_OK;
    }
    STDMETHODIMP Start(IQXAServer* server) override {
        Log().Add("start " + Name());
        ComPtr<IUnknown> identity;
        // Asking for IUnknown yields the object's identity pointer, which can be compared with
        // RootIdentity whatever interface the host passed.
        if (server) server->QueryInterface(IID_IUnknown, identity.ReceiveVoid());
        // identity drops its reference when Start returns; only the address stays behind for the
        // tests to compare.
        class_->startedWith = identity.Get();
        root_ = server;  // not held: the root object would never end
        // The pause widens the window in which a second first use can arrive while this Start is
        // still running.
        if (class_->startPauseMs) Sleep(class_->startPauseMs);
        // Probes the root object while it is inside Start, to catch a lock it might hold across
        // the call.
        CheckRootFreeFrom(root_, "start");
        // failingStarts is checked after the identity is recorded, so a failing Start still shows
        // which root called it.
        if (class_->failingStarts > 0) {
            --class_->failingStarts;
            return class_->startFailure;
        }
        return S_FALSE;  // any success code means ready
    }
    STDMETHODIMP ServerStatusChange(ServerStatus status) override {
        // The "<name> <status>" format is what the status test expects, one line per extension per
        // status.
        Log().Add(Name() + " " + std::to_string(status));
        // Probes the root while it is delivering a status to this extension.
        CheckRootFreeFrom(root_, "status " + std::to_string(status));
        return E_FAIL;  // not looked at
    }
    STDMETHODIMP Stop() override {
        // Only logged; the order of "stop" and "gone" lines is what the tests check.
        Log().Add("stop " + Name());
        return S_OK;
    }

private:
    std::string Name() const { return Narrow(class_->name); }

    ExtensionClass* class_;
    IQXAServer* root_ = nullptr;
};

// Refuses aggregation and a null out pointer; otherwise it passes this factory to the instance so
// the instance reads the knobs above.
STDMETHODIMP ExtensionClass::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return ComObject<CTestExtension>::CreateInstance(riid, ppv, this);
}

// Subkeys come in the registry's (alphabetical) order: the class identifiers are chosen so that
// "3" comes before Alpha, Alpha before Beta.
ExtensionClass g_three({0x0D6B1C2E, 0x41F0, 0x4E8A, {0x9B, 0x33, 0x10, 0x6E, 0x21, 0x7A, 0x55, 0x01}}, L"3");
ExtensionClass g_alpha({0x1A7C3D4F, 0x52A1, 0x4B9C, {0x8D, 0x44, 0x21, 0x7F, 0x32, 0x8B, 0x66, 0x02}}, L"Alpha");
ExtensionClass g_beta({0x2B8D4E50, 0x63B2, 0x4CAD, {0x9E, 0x55, 0x32, 0x80, 0x43, 0x9C, 0x77, 0x03}}, L"Beta");
// Lists the classes in the registry's order; SetUpTestSuite registers each one, and SetUp resets
// each one's knobs.
ExtensionClass* const kClasses[] = {&g_three, &g_alpha, &g_beta};
// Listed but served by nobody.
const CLSID kUnmade = {0x1B000000, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};

// A subkey name is the class identifier's string form; test cases append to it to build names that
// come close but are wrong.
std::wstring Key(const CLSID& clsid) { return GuidString(clsid); }

// The server log lies beside the resource library, which lies beside this program.
std::wstring ServerLogPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Overwrites everything after the last backslash, so the log path is the program's directory
    // plus the log file name.
    wcscpy(wcsrchr(path, L'\\') + 1, L"SRVRLOG.XML");
    return path;
}

// Turns the log's numeric character references back into characters. "&#38;" comes last, so
// "&#38;#60;" becomes "&#60;" and is not unescaped a second time into "<".
std::string Unescaped(std::string text) {
    for (auto [reference, c] : {std::pair<const char*, char>{"&#34;", '"'}, {"&#39;", '\''}, {"&#60;", '<'},
                                {"&#62;", '>'}, {"&#38;", '&'}}) {
        // Each find starts again from the beginning until no occurrence of that reference is left.
        for (size_t at; (at = text.find(reference)) != std::string::npos;) text.replace(at, strlen(reference), 1, c);
    }
    return text;
}

// Gives the text between the first open and the next close after it, or "(no <open>)" so a missing
// tag shows up in the failed expectation.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    size_t from = text.find(open);
    if (from == std::string::npos) return "(no " + open + ")";
    from += open.size();
    return text.substr(from, text.find(close, from) - from);
}

// The extension host's entries of the server log: each as its description and its HRESULT.
std::vector<std::string> ExtensionLogEntries() {
    std::vector<std::string> entries;
    // The share flags allow the open even while the server still holds the log open for writing.
    UniqueHandle file(CreateFileW(ServerLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    // A missing log gives an empty list, which a case expecting entries will report as a mismatch.
    if (!file) return entries;
    std::string text(GetFileSize(file.Get(), nullptr), '\0');
    DWORD got = 0;
    ReadFile(file.Get(), &text[0], static_cast<DWORD>(text.size()), &got, nullptr);
    // Keeps only the bytes actually read, in case the file changed between GetFileSize and
    // ReadFile.
    text.resize(got);
    // Matches only entries with exactly this component and feature, in this attribute order; other
    // log entries are ignored.
    const std::string start = "<LOGENTRY COMPONENT=\"QXACommSrv\" FEATURE=\"Extensions\">";
    // ++at moves past the start just found, so the next find reaches the following entry.
    for (size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at) {
        const std::string entry = text.substr(at, text.find("</LOGENTRY>", at) - at);
        // Each entry becomes "description | hresult", for example "Loaded the server extension ...
        // | 0x00000000".
        entries.push_back(Unescaped(Between(entry, "<DESCRIPTION>", "</DESCRIPTION>")) + " | " +
                          Between(entry, "<HRESULT>", "</HRESULT>"));
    }
    return entries;
}

// Eight hex digits with a 0x prefix, for example S_OK gives "0x00000000" and E_FAIL gives
// "0x80004005", the form the log cases are built in.
std::string Hex(HRESULT hr) {
    char text[16];
    snprintf(text, sizeof text, "0x%.8lx", static_cast<unsigned long>(hr));
    return text;
}

// Records the statuses the callback and a sink hear.
class StatusSink : public _DQXAServerEvents {
public:
    // Answers only for IUnknown and the event interface, so that the connection point accepts the
    // sink in Advise.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(_DQXAServerEvents))) {
            *ppv = static_cast<_DQXAServerEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the sink lives on the test's stack for the whole connection, so Release never
    // frees anything.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
// Every event except the status change is accepted and ignored.
#define SINK_EVENT(name) STDMETHODIMP name(IDispatch*) override { return S_OK; }
    SINK_EVENT(OnEvent) SINK_EVENT(OnAccessEvent) SINK_EVENT(OnAlarmEvent) SINK_EVENT(OnArmEvent)
    SINK_EVENT(OnBypassEvent) SINK_EVENT(OnMessageEvent) SINK_EVENT(OnRestoreEvent) SINK_EVENT(OnTroubleEvent)
    SINK_EVENT(OnSystemEvent) SINK_EVENT(OnSystemAlarmActivate) SINK_EVENT(OnSystemALCUPBSwitchPress)
    SINK_EVENT(OnSystemAllOnOff) SINK_EVENT(OnSystemBatteryStatus) SINK_EVENT(OnSystemComposeCodeReceived)
    SINK_EVENT(OnSystemDCMStatusChange) SINK_EVENT(OnSystemEnergyCostChange) SINK_EVENT(OnSystemMacroButton)
    SINK_EVENT(OnSystemPhoneLineStatusChange) SINK_EVENT(OnSystemPowerStatusChange)
    SINK_EVENT(OnSystemSecurityArming) SINK_EVENT(OnSystemUnitStatusChange) SINK_EVENT(OnSystemUPBLink)
    SINK_EVENT(OnSystemX10CodeReceived) SINK_EVENT(OnSystemZoneStatusChange)
#undef SINK_EVENT
    STDMETHODIMP OnServerStatusChange(ServerStatus status) override {
        // Logged as "sink <status>" so it can be told apart from the callback's line for the same
        // status.
        Log().Add("sink " + std::to_string(status));
        return S_OK;
    }
};

// Passed to put_OnServerStatusChange; the root invokes it with the status as its only argument.
class StatusCallback : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // Logs only a call with a single VT_I4 argument, so any other call shape leaves no line
        // and shows up as missing.
        if (params->cArgs == 1 && V_VT(&params->rgvarg[0]) == VT_I4)
            Log().Add("callback " + std::to_string(V_I4(&params->rgvarg[0])));
        return S_OK;
    }
};

class ExtensionHost : public ::testing::Test {
protected:
    // Runs once for the suite: it joins the multithreaded apartment, registers the service
    // classes, the fake handler and the three extension factories, and creates the handler's
    // registry key.
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(S_OK, classes_.Register(ServiceClassTable(), CLSCTX_INPROC_SERVER));
        // One cookie variable takes every registration's cookie in turn.
        DWORD cookie;
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_FakeHandler, CCustomComClassFactorySingleton<CFakeHandler>::Get(),
                                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
        for (ExtensionClass* c : kClasses)
            ASSERT_EQ(S_OK, CoRegisterClassObject(c->clsid, c, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, HandlerKey().c_str(), 0, nullptr, 0, KEY_WRITE,
                                                 nullptr, &k, nullptr));
        RegCloseKey(k);
    }
    static void TearDownTestSuite() {
        // Removes the handler key that SetUpTestSuite created, then removes any list a test left
        // behind.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, HandlerKey().c_str());
        DropList();
    }
    static std::wstring HandlerKey() { return std::wstring(kCommHandlersKey) + L"\\" + GuidString(CLSID_FakeHandler); }
    // Deletes the list key with everything under it; return codes are ignored, so a key that is
    // already gone is fine.
    static void DropList() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServerExtensionsKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServerExtensionsKey);
    }
    // The list holds exactly these subkeys.
    static void List(const std::vector<std::wstring>& subkeys) {
        // Starts from nothing, so the subkeys of an earlier case never linger into the next one.
        DropList();
        HKEY k;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerExtensionsKey, 0, nullptr, 0, KEY_WRITE,
                                                 nullptr, &k, nullptr));
        RegCloseKey(k);
        // Names are written as given and never checked, so cases can list subkeys that are not
        // class identifiers.
        for (auto& name : subkeys) {
            std::wstring path = std::wstring(kServerExtensionsKey) + L"\\" + name;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                                     nullptr, &k, nullptr));
            RegCloseKey(k);
        }
    }

    // Each test starts with an empty journal, default knobs on every class, a freshly scripted
    // fake controller and a new root object.
    void SetUp() override {
        Log().Clear();
        for (ExtensionClass* c : kClasses) {
            c->failingStarts = 0;
            c->startFailure = E_FAIL;
            c->startedWith = nullptr;
        }
        Fake().Clear();
        // Every frame the fake handler receives is answered by ScriptedController.
        Fake().reply = [](const Bytes& f) { return ScriptedController(f); };
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                         root_.ReceiveVoid()));
        // Turned on only once root_ holds the object, so probes never run without the test's
        // reference.
        g_probeRoot = true;
    }
    void TearDown() override {
        // Loop tests end the root object themselves, so it is ended here only if one is still
        // held.
        if (root_) EndRoot();
        DropList();
    }
    // Lets the root object go and waits until its extensions have gone with it (its last
    // reference may be the notifier's, on the notifier's thread).
    void EndRoot() {
        // The probe is turned off before the release, so no probe thread calls into the ending
        // root.
        g_probeRoot = false;
        root_.Reset();
        // The last reference may be dropped on another thread, so the end is waited for rather
        // than assumed at Reset.
        ASSERT_TRUE(WaitForRootObjectEnd()) << "the root object outlived its last reference by a minute";
        // Polls every 10 ms; 500 rounds give the extensions about five seconds to go.
        for (int i = 0; g_liveExtensions != 0; ++i) {
            if (i == 500) FAIL() << "an extension outlived the root object";
            Sleep(10);
        }
    }
    void UseFakeHandler() {
        ComPtr<IDispatch> handler;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FakeHandler, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                         handler.ReceiveVoid()));
        // The access code and the handler are set before any Start.
        ASSERT_EQ(S_OK, root_->put_AccessCode(Bstr(L"1234").Get()));
        ASSERT_EQ(S_OK, root_->put_CommunicationsHandler(handler.Get()));
    }
    // The cast relies on the in-process root being the concrete class; it waits up to ten seconds,
    // so the journal is complete before it is read.
    void Delivered() { ASSERT_TRUE(static_cast<CQXAServer*>(root_.Get())->WaitStatusDelivered(10000)); }

    // A failure from get_Extensions comes back unchanged; on success, a missing object or a failed
    // interface query fails an expectation instead.
    HRESULT Extensions(ComPtr<IQXAServerExtensions>* out) {
        ComPtr<IDispatch> disp;
        HRESULT hr = root_->get_Extensions(disp.Receive());
        if (FAILED(hr)) return hr;
        EXPECT_TRUE(disp);
        if (!disp) return E_POINTER;
        EXPECT_EQ(S_OK, disp.As(out));
        return hr;
    }
    // The names in list order, read through Item by position.
    static std::vector<std::wstring> Names(IQXAServerExtensions* list) {
        std::vector<std::wstring> names;
        // Starts at -1, so a failed get_Count runs the loop zero times.
        long count = -1;
        EXPECT_EQ(S_OK, list->get_Count(&count));
        // Positions are 1-based: a list of three is read as Item(1) to Item(3).
        for (long i = 1; i <= count; ++i) names.push_back(ItemName(list, Variant(i)));
        return names;
    }
    // The Name of the extension Item gives, or the failure as text.
    static std::wstring ItemName(IQXAServerExtensions* list, const Variant& index) {
        Variant item;
        // A VT_ERROR of DISP_E_PARAMNOTFOUND is how COM passes an omitted optional argument.
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        HRESULT hr = list->Item(*index.Get(), noKey, item.Receive());
        // Writes the failure as "hr " plus the unsigned decimal code, the same form Failed builds.
        if (FAILED(hr)) return L"hr " + std::to_wstring(static_cast<unsigned long>(hr));
        if (item.Type() != VT_DISPATCH || !V_DISPATCH(item.Get())) return L"not an object";
        ComPtr<IQXAServerExtension> extension;
        if (FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAServerExtension), extension.ReceiveVoid())))
            return L"not an extension";
        Bstr name;
        extension->get_Name(name.Receive());
        return name.Get();
    }
    // For example E_FAIL gives "hr 2147500037", which is compared with the text that ItemName
    // returns.
    static std::wstring Failed(HRESULT hr) { return L"hr " + std::to_wstring(static_cast<unsigned long>(hr)); }
    // The temporary reference drops on return; root_ keeps the object alive, so the address stays
    // valid for comparisons.
    IUnknown* RootIdentity() {
        ComPtr<IUnknown> identity;
        root_.As(&identity);
        return identity.Get();
    }
    static void ExpectNeverBlocked() {
        // rfind with position 0 finds the word only at the start, so npos means the line does not
        // begin with "blocked".
        for (auto& line : Log().Lines()) EXPECT_EQ(line.rfind("blocked", 0), std::string::npos) << line;
    }

    // Inline static, so the registration lives for the whole suite, not for one fixture object.
    static inline ClassObjectRegistration classes_;
    ComPtr<IQXAServer> root_;
};

TEST_F(ExtensionHost, TheRegistryListInEnumerationOrder) {
    const std::wstring fortyChars(40, L'0');  // sorts before every class identifier
    const std::wstring longName(200, L'1');
    struct Case {
        const char* what;
        std::vector<std::wstring> subkeys;
        std::vector<std::wstring> names;
    } cases[] = {
        {"an empty key", {}, {}},
        {"a subkey that is no class identifier is skipped", {L"NotAClass", Key(g_alpha.clsid)}, {L"Alpha"}},
        {"a name of 40 characters or more hides nothing after it",
         {fortyChars, longName, Key(g_alpha.clsid)}, {L"Alpha"}},
        {"a braced name one character too long", {Key(g_alpha.clsid) + L"0", Key(g_beta.clsid)}, {L"Beta"}},
        {"a class nobody serves is skipped", {Key(kUnmade), Key(g_beta.clsid)}, {L"Beta"}},
        {"all three, whatever order they were listed in",
         {Key(g_beta.clsid), Key(g_three.clsid), Key(g_alpha.clsid)}, {L"3", L"Alpha", L"Beta"}},
    };
    // Each case ends its root object at the end, so the first one comes from SetUp and later ones
    // are created here.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!root_) {
            ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                             root_.ReceiveVoid()));
            g_probeRoot = true;
        }
        Log().Clear();
        // The list is written before the first get_Extensions on this root object, so this root
        // loads exactly these subkeys.
        List(c.subkeys);
        ComPtr<IQXAServerExtensions> list;
        ASSERT_EQ(S_OK, Extensions(&list));
        EXPECT_EQ(Names(list.Get()), c.names);
        if (c.names.empty()) {
            // With no extensions, even position 1 is out of range and fails with E_FAIL.
            EXPECT_EQ(ItemName(list.Get(), Variant(1L)), Failed(E_FAIL));
        }
        // Only the classes whose names were listed were started, and each of them with this root
        // object's identity.
        for (ExtensionClass* cls : kClasses) {
            bool listed = std::find(c.names.begin(), c.names.end(), cls->name) != c.names.end();
            EXPECT_EQ(cls->startedWith.load(), listed ? RootIdentity() : nullptr) << Narrow(cls->name);
            // Cleared for the next case, which starts its own root object.
            cls->startedWith = nullptr;
        }
        // The root object keeps its list; when it ends, each extension gets Stop, then goes.
        list.Reset();
        // The test's own reference to the list is dropped first, so only the root object still
        // holds the extensions.
        EndRoot();
        std::vector<std::string> ending;
        for (auto& n : c.names) {
            ending.push_back("stop " + Narrow(n));
            ending.push_back("gone " + Narrow(n));
        }
        std::vector<std::string> tail;
        // Only stop and gone lines are kept, expected as a pair for each extension in list order.
        for (auto& line : Log().Lines())
            if (line.rfind("stop ", 0) == 0 || line.rfind("gone ", 0) == 0) tail.push_back(line);
        EXPECT_EQ(tail, ending);
    }
    ExpectNeverBlocked();
}

TEST_F(ExtensionHost, AMissingKeyFailsTheCollectionUntilTheKeyExists) {
    DropList();
    ComPtr<IQXAServerExtensions> list;
    // The failure is not kept: once the key exists, the next call loads the list.
    EXPECT_EQ(Extensions(&list), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    List({Key(g_alpha.clsid)});
    ASSERT_EQ(S_OK, Extensions(&list)) << "the next use loads again";
    EXPECT_EQ(Names(list.Get()), std::vector<std::wstring>{L"Alpha"});
}

TEST_F(ExtensionHost, AFailedStartEndsTheLoadingAndTheNextUseLoadsAgain) {
    List({Key(g_three.clsid), Key(g_alpha.clsid), Key(g_beta.clsid)});
    // Only Alpha's first Start fails; its second Start succeeds.
    g_alpha.failingStarts = 1;
    UseFakeHandler();
    // The root object's own start-up goes on without the extensions.
    EXPECT_EQ(S_OK, root_->Start());
    ServerStatus status = ssUnknown;
    root_->get_Status(&status);
    EXPECT_EQ(status, ssInteractive);
    // Waits for status delivery, so the loading and unloading lines are all in the journal.
    Delivered();
    // Alpha failed and was let go unstopped; 3 had started and was stopped; Beta never came.
    EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"start 3", "start Alpha", "gone Alpha", "stop 3", "gone 3"}));

    Log().Clear();
    ComPtr<IQXAServerExtensions> list;
    ASSERT_EQ(S_OK, Extensions(&list));
    EXPECT_EQ(Names(list.Get()), (std::vector<std::wstring>{L"3", L"Alpha", L"Beta"}));
    // A new load starts all three again, Alpha now successfully, since its one failure has been
    // used.
    EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"start 3", "start Alpha", "start Beta"}));
    ExpectNeverBlocked();
}

TEST_F(ExtensionHost, ItemByNameInAnyCaseOrByPosition) {
    List({Key(g_three.clsid), Key(g_alpha.clsid), Key(g_beta.clsid)});
    ComPtr<IQXAServerExtensions> list;
    ASSERT_EQ(S_OK, Extensions(&list));
    Variant real;
    // A VT_R8 of 2.0 is treated as position 2, which is Alpha.
    V_VT(real.Get()) = VT_R8;
    V_R8(real.Get()) = 2.0;
    // nothing holds a default Variant and stands for an index that was not given.
    Variant negative(-1L), nothing;
    struct Case {
        const char* what;
        Variant index;
        std::wstring name;
    } cases[] = {
        {"the text 3 is a name, not a position", Variant(L"3"), L"3"},
        {"the number 3 is a position", Variant(3L), L"Beta"},
        {"a name in other case", Variant(L"aLPHA"), L"Alpha"},
        {"a name in upper case", Variant(L"BETA"), L"Beta"},
        {"a number of another type", real, L"Alpha"},
        {"an unknown name", Variant(L"Gamma"), Failed(E_INVALIDARG)},
        {"an empty name", Variant(L""), Failed(E_INVALIDARG)},
        {"position 0", Variant(0L), Failed(E_FAIL)},
        {"past the end", Variant(4L), Failed(E_FAIL)},
        {"a negative position", negative, Failed(E_FAIL)},
        {"no index at all", nothing, Failed(E_FAIL)},
    };
    // Each case goes through ItemName, so a failure is compared as its "hr" text.
    for (auto& c : cases) EXPECT_EQ(ItemName(list.Get(), c.index), c.name) << c.what;

    VARIANT noKey;
    V_VT(&noKey) = VT_ERROR;
    V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
    // A null result pointer gives E_FAIL here, not E_POINTER.
    EXPECT_EQ(list->Item(*Variant(1L).Get(), noKey, nullptr), E_FAIL);
    EXPECT_EQ(list->get_Count(nullptr), E_POINTER);
    ComPtr<IUnknown> enumerator;
    EXPECT_EQ(list->get__NewEnum(nullptr), E_POINTER);
    // Enumeration is not offered; only Item and Count reach the extensions.
    EXPECT_EQ(list->get__NewEnum(enumerator.Receive()), E_NOTIMPL);

    // The item carries a reference of the caller's own.
    Variant item;
    // Matching ignores case, so "alpha" finds Alpha.
    ASSERT_EQ(S_OK, list->Item(*Variant(L"alpha").Get(), noKey, item.Receive()));
    ASSERT_EQ(item.Type(), VT_DISPATCH);
    // Clearing the variant releases only the caller's reference; the list keeps Alpha alive, so no
    // "gone Alpha" appears.
    item.Clear();
    auto lines = Log().Lines();
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "gone Alpha"), lines.end());
    EXPECT_EQ(ItemName(list.Get(), Variant(L"Alpha")), L"Alpha");
}

TEST_F(ExtensionHost, StatusChangesReachTheExtensionsAfterTheCallbackAndTheSinks) {
    List({Key(g_alpha.clsid), Key(g_beta.clsid)});
    StatusSink sink;
    StatusCallback callback;
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(S_OK, root_.As(&cpc));
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(S_OK, cpc->FindConnectionPoint(__uuidof(_DQXAServerEvents), cp.Receive()));
    DWORD cookie = 0;
    // The sink stays advised through Start and Stop and is unadvised before the root object ends.
    ASSERT_EQ(S_OK, cp->Advise(&sink, &cookie));
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = &callback;
    ASSERT_EQ(S_OK, root_->put_OnServerStatusChange(v));
    UseFakeHandler();

    // Start and then Stop run the full status sequence from starting to stopped.
    ASSERT_EQ(S_OK, root_->Start());
    ASSERT_EQ(S_OK, root_->Stop());
    Delivered();
    EXPECT_EQ(g_alpha.startedWith.load(), RootIdentity());

    // The extensions are started on this thread while the notifier may still be telling the
    // first statuses; apart from that the journal is one order.
    std::vector<std::string> lines = Log().Lines(), starts, rest;
    // Start lines may interleave with the first statuses, so they are checked apart from the rest.
    for (auto& line : lines) (line.rfind("start ", 0) == 0 ? starts : rest).push_back(line);
    EXPECT_EQ(starts, (std::vector<std::string>{"start Alpha", "start Beta"}));
    std::vector<std::string> expected;
    // The first two statuses come before the extensions exist, so only the callback and the sink
    // hear them.
    for (int s : {ssStarting, ssLoadingExtensions}) {
        expected.push_back("callback " + std::to_string(s));
        expected.push_back("sink " + std::to_string(s));
    }
    // The first status the extensions hear is the one after their loading.
    for (int s : {ssLoadingSetup, ssLoadingNames, ssInitializing, ssInteractive, ssStopping, ssStopped}) {
        // From then on each status reaches the callback, the sink, Alpha and Beta, in that order.
        for (const char* who : {"callback ", "sink ", "Alpha ", "Beta "}) expected.push_back(who + std::to_string(s));
    }
    EXPECT_EQ(rest, expected);
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    // Both extensions have started before either hears its first status.
    EXPECT_LT(at("start Beta"), at("Alpha " + std::to_string(ssLoadingSetup)));
    ExpectNeverBlocked();

    // The root object's end: its last stop reaches the extensions, which are then stopped and go.
    cp->Unadvise(cookie);
    // Sink and callback are detached, so the end's journal holds only the extensions' lines.
    V_VT(&v) = VT_NULL;
    root_->put_OnServerStatusChange(v);
    cp.Reset();
    cpc.Reset();
    // Cleared, so only lines from the root object's end are compared.
    Log().Clear();
    EndRoot();
    std::vector<std::string> ending;
    // The stop statuses reach each extension first; then each one gets Stop and goes before the
    // next.
    for (int s : {ssStopping, ssStopped})
        for (const char* who : {"Alpha ", "Beta "}) ending.push_back(who + std::to_string(s));
    for (const char* line : {"stop Alpha", "gone Alpha", "stop Beta", "gone Beta"}) ending.push_back(line);
    EXPECT_EQ(Log().Lines(), ending);
    ExpectNeverBlocked();
}

// The server log says what became of each listed subkey: loaded (by name), skipped (and why), or
// failed to start (with the extension's own code).
TEST_F(ExtensionHost, TheServerLogTellsWhatTheLoadingDid) {
    const std::string alpha = "\"Alpha\" (" + Narrow(Key(g_alpha.clsid)) + ")";
    const std::string beta = "\"Beta\" (" + Narrow(Key(g_beta.clsid)) + ")";
    const std::string three = "\"3\" (" + Narrow(Key(g_three.clsid)) + ")";
    // A distinctive code, so the log entry can be seen to carry the extension's own failure.
    const HRESULT refused = HRESULT_FROM_WIN32(ERROR_NOT_READY);
    struct Case {
        const char* what;
        std::vector<std::wstring> subkeys;
        ExtensionClass* failing;
        std::vector<std::string> entries;
    } cases[] = {
        {"loaded, by name and class", {Key(g_alpha.clsid), Key(g_beta.clsid)}, nullptr,
         {"Loaded the server extension " + alpha + ". | 0x00000000",
          "Loaded the server extension " + beta + ". | 0x00000000"}},
        {"a subkey that is no class identifier", {L"Not a class", Key(g_alpha.clsid)}, nullptr,
         {"Skipped the server extension subkey \"Not a class\": it is not a class identifier. | " +
              Hex(CO_E_CLASSSTRING),
          "Loaded the server extension " + alpha + ". | 0x00000000"}},
        {"a class nobody serves", {Key(kUnmade), Key(g_beta.clsid)}, nullptr,
         {"Skipped the server extension " + Narrow(Key(kUnmade)) + ": its class is not registered. | " +
              Hex(REGDB_E_CLASSNOTREG),
          "Loaded the server extension " + beta + ". | 0x00000000"}},
        {"a Start that fails ends the loading", {Key(g_three.clsid), Key(g_alpha.clsid), Key(g_beta.clsid)},
         &g_alpha,
         {"Loaded the server extension " + three + ". | 0x00000000",
          "The server extension " + alpha + " failed to start; the extensions are loaded again at the next use. | " +
              Hex(refused)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends its root object, so a fresh one loads this case's list.
        if (!root_) {
            ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXAServer),
                                             root_.ReceiveVoid()));
            g_probeRoot = true;
        }
        // Deleting the log first means that only this case's entries are read back.
        DeleteFileW(ServerLogPath().c_str());
        List(c.subkeys);
        if (c.failing) {
            c.failing->failingStarts = 1;
            c.failing->startFailure = refused;
        }
        ComPtr<IQXAServerExtensions> list;
        // A failing Start makes get_Extensions fail with E_FAIL.
        EXPECT_EQ(Extensions(&list), c.failing ? E_FAIL : S_OK);
        EXPECT_EQ(ExtensionLogEntries(), c.entries);
        // The list is dropped before EndRoot, so the root object's end can release the extensions.
        list.Reset();
        EndRoot();
    }
}

// Two first uses at once make one collection: each extension is started once and stays started.
TEST_F(ExtensionHost, TwoFirstUsesAtOnceStartEachExtensionOnce) {
    List({Key(g_alpha.clsid)});
    g_alpha.startPauseMs = 300;  // the second use comes while the first is starting Alpha
    // Both start as failures, so a thread that never stored its result fails the checks.
    HRESULT results[2] = {E_FAIL, E_FAIL};
    IDispatch* got[2] = {nullptr, nullptr};
    std::vector<std::thread> users;
    for (int i = 0; i < 2; ++i)
        users.emplace_back([&, i] {
            // Each user thread joins the multithreaded apartment before calling the root.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            results[i] = root_->get_Extensions(&got[i]);
            CoUninitialize();
        });
    // Both calls have returned before any result or the journal is checked.
    for (auto& u : users) u.join();
    g_alpha.startPauseMs = 0;
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    // Both calls got the same object, so the second waited for the first load instead of loading
    // again.
    EXPECT_EQ(got[0], got[1]) << "one collection";
    for (IDispatch* d : got)
        if (d) d->Release();
    // Alpha's Start ran exactly once, even though two calls overlapped during it.
    EXPECT_EQ(Log().Lines(), (std::vector<std::string>{"start Alpha"}));
}

}  // namespace
