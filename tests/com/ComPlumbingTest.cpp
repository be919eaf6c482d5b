// The shared COM plumbing through a real registered in-process server: class factories,
// the singleton under concurrent first use, IDispatch from the type library (from C++ and
// from VBScript and JScript run by cscript), error info, connection points, the registrar.
#include "ComTest.h"
#include "com/Holders.h"
#include "com/ObjectSafety.h"
#include "com/ConnectionPoint.h"
#include "com/Registrar.h"
#include "TestPaths.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

// Set up once per suite: the test thread joins the multithreaded apartment, the test server
// library is loaded from the build output, and its DllRegisterServer export is called so that
// CoCreateInstance and CoGetClassObject below can find its classes.
class ComPlumbing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::wstring dll = BinPath(L"ComTestServer.dll");
        module_ = LoadLibraryW(dll.c_str());
        ASSERT_NE(module_, nullptr);
        // The export is looked up by name and cast to the DllRegisterServer signature: no
        // arguments, HRESULT result, the standard calling convention.
        auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module_, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
    }
    // Static, so the library handle stays loaded for every test in the suite.
    static HMODULE module_;
};
HMODULE ComPlumbing::module_ = nullptr;

// Creates the class in-process and asks for IComTestObject. A failure is recorded as a non-fatal
// expectation and gives back an empty pointer, so callers check it with ASSERT_TRUE before use.
ComPtr<IComTestObject> Create(REFCLSID clsid) {
    ComPtr<IComTestObject> obj;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestObject, obj.ReceiveVoid()), S_OK);
    return obj;
}

// COM identity: IUnknown reached directly and IUnknown reached through IDispatch must be the same
// pointer. An interface the object lacks must give E_NOINTERFACE and a null output.
TEST_F(ComPlumbing, QueryInterfaceTableKeepsIdentity) {
    auto obj = Create(CLSID_ComTestObject);
    ASSERT_TRUE(obj);
    ComPtr<IUnknown> unk1, unk2;
    ComPtr<IDispatch> disp;
    ASSERT_EQ(obj->QueryInterface(IID_IUnknown, unk1.ReceiveVoid()), S_OK);
    ASSERT_EQ(obj->QueryInterface(IID_IDispatch, disp.ReceiveVoid()), S_OK);
    ASSERT_EQ(disp->QueryInterface(IID_IUnknown, unk2.ReceiveVoid()), S_OK);
    EXPECT_EQ(unk1.Get(), unk2.Get());
    ComPtr<IUnknown> none;
    EXPECT_EQ(obj->QueryInterface(IID_IPersist, none.ReceiveVoid()), E_NOINTERFACE);
    EXPECT_EQ(none.Get(), nullptr);
}

TEST_F(ComPlumbing, FactoriesRefuseAggregation) {
    for (const CLSID* clsid : {&CLSID_ComTestObject, &CLSID_ComTestSingleton}) {
        ComPtr<IClassFactory> cf;
        ASSERT_EQ(CoGetClassObject(*clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, cf.ReceiveVoid()), S_OK);
        // A non-null marker, so the check below proves the factory wrote null on refusal and did
        // not just leave the output alone.
        IUnknown* out = reinterpret_cast<IUnknown*>(1);
        auto outer = Create(CLSID_ComTestObject);
        // A non-null outer object asks for aggregation. Any live object serves as the outer.
        EXPECT_EQ(cf->CreateInstance(outer.Get(), IID_IUnknown, reinterpret_cast<void**>(&out)), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);
        // A null output pointer is refused with E_POINTER.
        EXPECT_EQ(cf->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    }
}

// Two creations give one object, and Instances counts live objects, so it reads 1. Once both
// references are gone, the next creation is a fresh object whose Name is unset again.
TEST_F(ComPlumbing, SingletonIsOneObjectUntilReleasedThenNew) {
    auto a = Create(CLSID_ComTestSingleton);
    auto b = Create(CLSID_ComTestSingleton);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.Get(), b.Get());
    a->put_Name(Bstr(L"changed").Get());
    LONG n = 0;
    a->get_Instances(&n);
    EXPECT_EQ(n, 1);
    // Releasing both references ends the shared object, so the Name put above must not survive.
    a.Reset();
    b.Reset();
    auto c = Create(CLSID_ComTestSingleton);
    Bstr name;
    c->get_Name(name.Receive());
    EXPECT_EQ(name.Get(), nullptr) << "a new object starts with default settings";
    c->get_Instances(&n);
    EXPECT_EQ(n, 1);
}

// Each round has 8 threads in the multithreaded apartment. Odd-numbered threads release at once,
// racing the object's end against the other threads' creation. The kept pointers, from threads 0,
// 2, 4 and 6, must all be one object, and Instances must read 1, so any object ended during the
// race was counted down.
TEST_F(ComPlumbing, SingletonConcurrentFirstUseAndReleaseRace) {
    for (int round = 0; round < 20; ++round) {
        std::vector<IComTestObject*> got(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i) {
            threads.emplace_back([&, i] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                CoCreateInstance(CLSID_ComTestSingleton, nullptr, CLSCTX_INPROC_SERVER, IID_IComTestObject,
                                 reinterpret_cast<void**>(&got[i]));
                // Half the threads let go at once, racing the others' look-ups.
                if (i % 2) { got[i]->Release(); got[i] = nullptr; }
                CoUninitialize();
            });
        }
        for (auto& t : threads) t.join();
        IComTestObject* first = nullptr;
        for (auto* p : got) {
            if (!p) continue;
            if (!first) first = p;
            EXPECT_EQ(p, first) << "round " << round;
        }
        LONG n = 0;
        first->get_Instances(&n);
        EXPECT_EQ(n, 1) << "round " << round;
        // Releasing the kept references ends the object, so the next round starts with none.
        for (auto* p : got) if (p) p->Release();
    }
}

// Names resolve to the ids the type library gives: 1001 and 1004 for the properties, 0x6002xxxx
// for the methods. The lower-case "name" resolving to 1001 shows the lookup ignores case.
TEST_F(ComPlumbing, DispatchByNameUsesTheTypeLibraryIds) {
    auto obj = Create(CLSID_ComTestObject);
    ComPtr<IDispatch> disp;
    ASSERT_EQ(obj.As(&disp), S_OK);
    struct { const wchar_t* name; DISPID id; } table[] = {
        {L"Name", 1001}, {L"Add", 0x60020002}, {L"Fail", 0x60020003}, {L"Instances", 1004}, {L"name", 1001}};
    for (auto& row : table) {
        DISPID id = 0;
        LPOLESTR n = const_cast<LPOLESTR>(row.name);
        EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &n, 1, 0, &id), S_OK) << row.name;
        EXPECT_EQ(id, row.id) << row.name;
    }
    VARIANT args[2];
    // IDispatch takes positional arguments in reverse, so this is Add(2, 40), and 2 + 40 gives the
    // 42 checked below.
    V_VT(&args[0]) = VT_I4; V_I4(&args[0]) = 40;  // last argument first
    V_VT(&args[1]) = VT_I4; V_I4(&args[1]) = 2;
    // Two positional arguments and no named ones.
    DISPPARAMS params = {args, nullptr, 2, 0};
    Variant result;
    ASSERT_EQ(disp->Invoke(0x60020002, IID_NULL, 0, DISPATCH_METHOD, &params, result.Receive(), nullptr, nullptr), S_OK);
    EXPECT_EQ(result.Type(), VT_I4);
    EXPECT_EQ(V_I4(result.Get()), 42);
}

// Scripts put object values by reference: a put-only property takes that as its put, a property
// with a put by reference of its own keeps it, whichever put kinds the caller allows at once.
TEST_F(ComPlumbing, PutByReferenceReachesThePutUnlessTheMemberHasItsOwn) {
    // Peer (1006) has only a put, so each put kind, by reference or not, reaches put_Peer. Link
    // (1007) has its own putref, which takes the by-reference kinds, while a plain put reaches
    // put_Link. A read-only member (1004) and an unknown id (4242) give DISP_E_MEMBERNOTFOUND and
    // reach no setter.
    const WORD put = DISPATCH_PROPERTYPUT, ref = DISPATCH_PROPERTYPUTREF;
    struct { DISPID id; WORD flags; HRESULT hr; const wchar_t* setter; } table[] = {
        {1006, ref, S_OK, L"put_Peer"},
        {1006, put | ref, S_OK, L"put_Peer"},
        {1006, put, S_OK, L"put_Peer"},
        {1007, ref, S_OK, L"putref_Link"},
        {1007, put | ref, S_OK, L"putref_Link"},
        {1007, put, S_OK, L"put_Link"},
        {1004, ref, DISP_E_MEMBERNOTFOUND, nullptr},  // read-only
        {4242, ref, DISP_E_MEMBERNOTFOUND, nullptr},  // no such member
    };
    auto other = Create(CLSID_ComTestSingleton);
    ASSERT_TRUE(other);
    IDispatch* value = other.Get();
    for (auto& row : table) {
        // A fresh object for each row, so LastSetter reports only this row's call.
        auto obj = Create(CLSID_ComTestObject);
        ComPtr<IDispatch> disp;
        ASSERT_EQ(obj.As(&disp), S_OK);
        VARIANT arg;
        V_VT(&arg) = VT_DISPATCH;
        V_DISPATCH(&arg) = value;
        // A property put names its single argument DISPID_PROPERTYPUT, as the IDispatch convention
        // requires.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params = {&arg, &named, 1, 1};
        EXPECT_EQ(disp->Invoke(row.id, IID_NULL, 0, row.flags, &params, nullptr, nullptr, nullptr), row.hr)
            << row.id << " flags " << row.flags;
        Bstr setter;
        ASSERT_EQ(obj->get_LastSetter(setter.Receive()), S_OK);
        EXPECT_STREQ(setter.Get() ? setter.Get() : L"(none)", row.setter ? row.setter : L"(none)")
            << row.id << " flags " << row.flags;
        // Only a successful put is read back, and the getter must return the very IDispatch that
        // was put.
        if (row.hr != S_OK) continue;
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        Variant back;
        ASSERT_EQ(disp->Invoke(row.id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, back.Receive(), nullptr, nullptr), S_OK);
        ASSERT_EQ(back.Type(), VT_DISPATCH);
        EXPECT_EQ(V_DISPATCH(back.Get()), value) << row.id << " flags " << row.flags;
    }
}

// ISupportErrorInfo answers S_OK for IComTestObject and S_FALSE for IDispatch. Fail returns
// E_INVALIDARG and leaves a thread error object whose description is the text it was given, which
// GetErrorInfo then takes.
TEST_F(ComPlumbing, FailureCarriesErrorInfo) {
    auto obj = Create(CLSID_ComTestObject);
    ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(obj->QueryInterface(IID_ISupportErrorInfo, sei.ReceiveVoid()), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IComTestObject), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(obj->Fail(Bstr(L"the reason").Get()), E_INVALIDARG);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.Receive()), S_OK);
    Bstr text;
    info->GetDescription(text.Receive());
    EXPECT_STREQ(text.Get(), L"the reason");
}

// The one option reported as supported is INTERFACESAFE_FOR_UNTRUSTED_CALLER. Enabling it
// succeeds, asking for untrusted data gives E_FAIL, and asking about an interface the object lacks
// gives E_NOINTERFACE.
TEST_F(ComPlumbing, ObjectSafetyReportsUntrustedCallerOption) {
    auto obj = Create(CLSID_ComTestObject);
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(obj->QueryInterface(IID_IObjectSafety, safety.ReceiveVoid()), S_OK);
    DWORD supported = 0, enabled = 0;
    ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, DWORD(INTERFACESAFE_FOR_UNTRUSTED_CALLER));
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER), S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA), E_FAIL);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IPersist, &supported, &enabled), E_NOINTERFACE);
}

// A sink that counts its calls and can unadvise itself from inside an event.
class Sink : public _DComTestEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID__DComTestEvents)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The sink lives on the stack, so the counts only move and nothing is freed. A count back at 1
    // shows the connection point released every reference it took.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP OnPing(BSTR text) override {
        ++calls;
        last = text ? text : L"";
        // Removing itself during its own event checks that the connection point lets a sink
        // unadvise while it is being fired.
        if (unadviseInside && cp) cp->Unadvise(cookie);
        return S_OK;
    }
    std::atomic<LONG> refs{1};
    int calls = 0;
    std::wstring last;
    bool unadviseInside = false;
    IConnectionPoint* cp = nullptr;
    DWORD cookie = 0;
};

// The container finds only its event interface: IPropertyNotifySink gives CONNECT_E_NOCONNECTION.
// Two advises give distinct cookies.
TEST_F(ComPlumbing, ConnectionPointAdviseFireUnadvise) {
    auto obj = Create(CLSID_ComTestObject);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(obj->QueryInterface(IID_IConnectionPointContainer, cpc.ReceiveVoid()), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(IID__DComTestEvents, cp.Receive()), S_OK);
    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(cpc->FindConnectionPoint(IID_IPropertyNotifySink, none.Receive()), CONNECT_E_NOCONNECTION);

    Sink a, b;
    b.unadviseInside = true;
    b.cp = cp.Get();
    DWORD ca = 0;
    ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
    ASSERT_EQ(cp->Advise(&b, &b.cookie), S_OK);
    EXPECT_NE(ca, b.cookie);
    // Sink a hears both pings and keeps the last text. Sink b hears only "one", because it
    // unadvised inside that call.
    obj->Ping(Bstr(L"one").Get());
    obj->Ping(Bstr(L"two").Get());
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(a.last, L"two");
    EXPECT_EQ(b.calls, 1) << "b unadvised itself during the first event";
    EXPECT_EQ(b.refs.load(), 1);
    EXPECT_EQ(cp->Unadvise(ca), S_OK);
    // A cookie already removed is refused on the second unadvise.
    EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(a.refs.load(), 1);
    IUnknown* notSink = obj.Get();
    DWORD c = 0;
    // The test object itself is not an event sink, so advising with it is refused with
    // CONNECT_E_CANNOTCONNECT.
    EXPECT_EQ(cp->Advise(notSink, &c), CONNECT_E_CANNOTCONNECT);
}

TEST_F(ComPlumbing, RegistrarRegistersAndRemovesWhatItWrote) {
    // In the script, keepkey leaves its key on removal. A key may carry a default value. A val is
    // typed d (number), s (text) or x (hex bytes). A delval deletes a value. Quotes are doubled to
    // write one, so 'default ''quoted''' stores default 'quoted', and %WHERE% takes the value
    // given to the run.
    const char* script =
        "# comment\n"
        "keepkey HKCU\\Software\\VelmoraRegTest\n"
        "key HKCU\\Software\\VelmoraRegTest\\Keyed = 'default ''quoted'''\n"
        "val 'HKCU\\Software\\VelmoraRegTest\\With Blank' 'Number' = d 7\n"
        "val HKCU\\Software\\VelmoraRegTest\\Keyed 'Path' = s '%WHERE%\\x'\n"
        "val HKCU\\Software\\VelmoraRegTest\\Keyed 'Bytes' = x 0102FF\n"
        "delval HKCU\\Software\\VelmoraRegTest 'Old'\n";
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    // Creates the Old value for delval to delete. Four bytes cover L"x" and its terminator.
    RegSetValueExW(k, L"Old", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
    RegCloseKey(k);

    ASSERT_EQ(RunRegistryScriptText(script, true, {{L"WHERE", L"C:\\here"}}), S_OK);
    wchar_t buf[100];
    // RegGetValueW takes the buffer size in bytes and writes back the size used, so it is reset
    // before each read.
    DWORD size = sizeof buf;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest\\Keyed", nullptr, RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, L"default 'quoted'");
    size = sizeof buf;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest\\Keyed", L"Path", RRF_RT_REG_SZ, nullptr, buf, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buf, L"C:\\here\\x");
    DWORD v = 0;
    size = sizeof v;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest\\With Blank", L"Number", RRF_RT_REG_DWORD, nullptr, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 7u);
    BYTE bytes[8];
    size = sizeof bytes;
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest\\Keyed", L"Bytes", RRF_RT_REG_BINARY, nullptr, bytes, &size), ERROR_SUCCESS);
    // "0102FF" is three bytes, the last one 0xFF.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(bytes[2], 0xFF);
    size = sizeof buf;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest", L"Old", RRF_RT_ANY, nullptr, buf, &size), ERROR_FILE_NOT_FOUND);

    // The same script run with false removes what it wrote. Keyed goes, while the keepkey key
    // stays.
    ASSERT_EQ(RunRegistryScriptText(script, false, {{L"WHERE", L"C:\\here"}}), S_OK);
    HKEY gone = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest\\Keyed", 0, KEY_READ, &gone), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest", 0, KEY_READ, &gone), ERROR_SUCCESS)
        << "a keepkey stays";
    RegCloseKey(gone);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest");

    // Each of these is refused with E_INVALIDARG: a val with no "= value", an unknown root, an
    // unterminated quote, an unknown type letter, a replacement name that was not given, and an
    // unknown verb.
    struct { const char* text; } bad[] = {{"val HKCU\\Software\\X 'n'\n"}, {"key HKXX\\a\n"},
                                         {"key HKCU\\a = 'unterminated\n"}, {"val HKCU\\a 'n' = q 'x'\n"},
                                         {"key HKCU\\%NOPE%\n"}, {"frob HKCU\\a\n"}};
    for (auto& b : bad) EXPECT_EQ(RunRegistryScriptText(b.text, true, {}), E_INVALIDARG) << b.text;
}

// Reads a text value under HKCU. "(missing)" stands for an absent value so a failed comparison
// reads plainly. 512 characters fit the 1024-byte size passed in.
std::wstring RegText(const std::wstring& key, const wchar_t* name) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return L"(missing)";
    return buf;
}

bool KeyExists(const std::wstring& key) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

// A replaced value is literal text of its token: an install folder such as "C:\Bob's Tools"
// must neither end a quoted token nor split a bare one.
TEST_F(ComPlumbing, RegistrarTakesReplacementValuesAsTheyAre) {
    // Replacements land in key paths, in a value name, inside longer quoted text and as a bare
    // token, so each way a token is read is checked.
    const char* script =
        "key HKCU\\Software\\VelmoraRegTest\\%KEY% = '%V%'\n"
        "val HKCU\\Software\\VelmoraRegTest\\%KEY% '%V%' = s 'at %V% end'\n"
        "val 'HKCU\\Software\\VelmoraRegTest\\%KEY%' 'Bare' = s %V%\n";
    // The key name carries a quote, a hash, an equals sign and a percent sign.
    const std::wstring keyName = L"Bob's Tools #2 =100%";
    const std::wstring key = L"Software\\VelmoraRegTest\\" + keyName;
    const wchar_t* values[] = {
        L"C:\\Bob's Tools\\QXACommSrvRes.DLL",
        L"  blanks  inside and around ",
        L"a = b",
        L"= 'x'",
        L"50% %KEY% %%",  // not expanded again
        L"#not a comment",
        L"'quoted' ''twice''",
    };
    for (const wchar_t* v : values) {
        std::vector<Replacement> reps = {{L"KEY", keyName}, {L"V", v}};
        EXPECT_EQ(RunRegistryScriptText(script, true, reps), S_OK) << v;
        // The default value, the value named by v and the Bare value must each equal the text
        // given, character for character.
        EXPECT_EQ(RegText(key, nullptr), v);
        EXPECT_EQ(RegText(key, v), L"at " + std::wstring(v) + L" end");
        EXPECT_EQ(RegText(key, L"Bare"), v);
        // Removal with the same replacements must find the same key and delete it.
        EXPECT_EQ(RunRegistryScriptText(script, false, reps), S_OK) << v;
        EXPECT_FALSE(KeyExists(key)) << v;
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest");
}

// The whole script is read before anything is written: a bad line at the end leaves no trace.
TEST_F(ComPlumbing, RegistrarWritesNothingFromAScriptWithABadLine) {
    // The first line is valid on its own. Each bad line is added after it, and an E_INVALIDARG
    // with no First key shows nothing was written.
    const std::string first = "key HKCU\\Software\\VelmoraRegTest\\First = 'first'\n";
    // The faults in turn: a replacement that was not given, a quote left open, a lone percent
    // sign, a replaced "=" standing where the equals sign belongs, a non-hex digit, an odd number
    // of hex digits, a number that is not digits, and a number left out.
    const char* bad[] = {
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = s '%MISSING%'\n",
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = s '%V%\n",
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = s '50%'\n",
        "key HKCU\\Software\\VelmoraRegTest\\First %V%\n",  // a value is never the '='
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = x 0G\n",
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = x 012\n",
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = d twelve\n",
        "val HKCU\\Software\\VelmoraRegTest\\First 'n' = d\n",
    };
    for (const char* line : bad) {
        EXPECT_EQ(RunRegistryScriptText(first + line, true, {{L"V", L"= 'x'"}}), E_INVALIDARG) << line;
        EXPECT_FALSE(KeyExists(L"Software\\VelmoraRegTest\\First")) << line;
        // Clears anything a row may have left, so the next row's check starts empty.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest");
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoraRegTest");
}

// Scripts reach the objects by ProgID and by name, as web pages do.
TEST_F(ComPlumbing, ScriptsReachTheObjectsByName) {
    // Each script prints name=value lines that are checked here. cleared=True is looked for only
    // in the VBScript output, which releases an object by setting it to Nothing. SCRIPT-DONE and a
    // zero exit code show the script reached its end.
    for (const wchar_t* script : {L"com_test.vbs", L"com_test.js"}) {
        std::string out;
        DWORD code = RunScript(SourcePath(L"tests\\com\\" + std::wstring(script)), &out);
        EXPECT_NE(out.find("sum=42"), std::string::npos) << out;
        EXPECT_NE(out.find("name=hello"), std::string::npos) << out;
        EXPECT_NE(out.find("same=True"), std::string::npos) << out;
        EXPECT_NE(out.find("error=bad thing"), std::string::npos) << out;
        EXPECT_NE(out.find("peer=True via put_Peer"), std::string::npos) << out;
        EXPECT_NE(out.find("link=True via putref_Link"), std::string::npos) << out;
        if (std::wstring(script) == L"com_test.vbs") {
            EXPECT_NE(out.find("cleared=True"), std::string::npos) << "Set to Nothing\n" << out;
        }
        EXPECT_NE(out.find("SCRIPT-DONE"), std::string::npos) << out;
        EXPECT_EQ(code, 0u);
    }
}

// Wine's script host opens its script for itself alone: while any other program reads the same
// file (another host of the same script, for one), a host started on it ends at once, printing
// nothing, and its exit code says nothing either.
TEST_F(ComPlumbing, AScriptRunsWhileAnotherProgramReadsItsFile) {
    const std::wstring path = SourcePath(L"tests\\com\\com_test.vbs");
    // Opening the script for reading with only read sharing stands in for another program reading
    // the same file.
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    std::string out;
    DWORD code = RunScript(path, &out);
    CloseHandle(reader);
    // The begin marker proves the host ran and printed, not just ended quietly.
    EXPECT_NE(out.find(kScriptBegin), std::string::npos) << out;
    EXPECT_NE(out.find("sum=42"), std::string::npos) << out;
    EXPECT_NE(out.find("SCRIPT-DONE"), std::string::npos) << out;
    EXPECT_EQ(code, 0u);
}

}  // namespace
