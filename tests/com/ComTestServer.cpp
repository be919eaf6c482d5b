// In-process test server built on the shared plumbing: one ordinary class, one singleton.
#include "ComTest.h"
#include "com/ComObject.h"
#include "com/ConnectionPoint.h"
#include "com/Dispatch.h"
#include "com/ErrorInfo.h"
#include "com/ObjectSafety.h"
#include "com/Registrar.h"

using namespace velmora;

namespace {

// Counts live CComTestSingleton instances: FinalConstruct adds one and FinalRelease takes one
// away. get_Instances on either class reports it, so a test can see whether two racing first
// requests built more than one singleton.
std::atomic<LONG> g_singletons{0};

// Holds the IComTestObject members that both classes share. Each derived class supplies its own
// COM map and its own Ping.
template <class Self>
class TestObjectBase : public ComObjectRoot,
                       public DispatchImpl<IComTestObject>,
                       public SupportErrorInfoImpl<IComTestObject>,
                       public ObjectSafetyImpl<> {
public:
    STDMETHODIMP get_Name(BSTR* value) override { return name_.CopyTo(value); }
    STDMETHODIMP put_Name(BSTR value) override {
        name_ = Bstr(value);
        return S_OK;
    }
    STDMETHODIMP Add(LONG a, LONG b, LONG* sum) override {
        if (!sum) return E_POINTER;
        *sum = a + b;
        return S_OK;
    }
    STDMETHODIMP Fail(BSTR text) override {
        // Always fails with E_INVALIDARG after setting error text with this interface and source,
        // so a caller can read the rich error back through ISupportErrorInfo.
        return SetErrorText(E_INVALIDARG, text, __uuidof(IComTestObject), L"VelmoraTest.Object");
    }
    STDMETHODIMP get_Instances(LONG* count) override {
        if (!count) return E_POINTER;
        *count = g_singletons.load();
        return S_OK;
    }
    STDMETHODIMP get_Peer(IDispatch** value) override { return peer_.CopyTo(value); }
    // put_Link and putref_Link store into the same slot and differ only in the setter name they
    // record. Reading LastSetter afterwards shows which of the two the dispatch layer called.
    STDMETHODIMP put_Peer(IDispatch* value) override { return Store(peer_, value, L"put_Peer"); }
    STDMETHODIMP get_Link(IDispatch** value) override { return link_.CopyTo(value); }
    STDMETHODIMP put_Link(IDispatch* value) override { return Store(link_, value, L"put_Link"); }
    STDMETHODIMP putref_Link(IDispatch* value) override { return Store(link_, value, L"putref_Link"); }
    STDMETHODIMP get_LastSetter(BSTR* name) override { return lastSetter_.CopyTo(name); }

protected:
    // Shared by all three setters. It replaces the held pointer, records which setter ran and
    // never reports failure.
    HRESULT Store(ComPtr<IDispatch>& slot, IDispatch* value, const wchar_t* setter) {
        slot = value;
        lastSetter_ = Bstr(setter);
        return S_OK;
    }

    Bstr name_;
    ComPtr<IDispatch> peer_;
    ComPtr<IDispatch> link_;
    Bstr lastSetter_;
};

class CComTestObject : public TestObjectBase<CComTestObject>, public ConnectionPointContainerImpl {
public:
    // The body runs after events_ is built, so the point is registered with the container before
    // any client can look it up.
    CComTestObject() : events_(this, __uuidof(_DComTestEvents)) { AddConnectionPoint(&events_); }

    // IDispatch is reached through the IComTestObject branch, since DispatchImpl is the only
    // dispatch base here.
    BEGIN_COM_MAP(CComTestObject)
        COM_INTERFACE(IComTestObject)
        COM_INTERFACE2(IDispatch, IComTestObject)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IObjectSafety)
        COM_INTERFACE(IConnectionPointContainer)
    END_COM_MAP()

    STDMETHODIMP Ping(BSTR text) override {
        // Each sink returned by Snapshot gets OnPing with the caller's text. Sink results are
        // ignored and Ping always returns S_OK.
        for (auto& sink : events_.Snapshot<_DComTestEvents>()) sink->OnPing(text);
        return S_OK;
    }

private:
    ConnectionPoint events_;
};

class CComTestSingleton : public TestObjectBase<CComTestSingleton> {
public:
    BEGIN_COM_MAP(CComTestSingleton)
        COM_INTERFACE(IComTestObject)
        COM_INTERFACE2(IDispatch, IComTestObject)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IObjectSafety)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        ++g_singletons;
        Sleep(20);  // widens the window in which a second first request could slip in
        return S_OK;
    }
    void FinalRelease() { --g_singletons; }
    // The singleton has no connection points, so Ping has nothing to fire.
    STDMETHODIMP Ping(BSTR) override { return E_NOTIMPL; }
};

// Lists one ordinary class and one singleton. The trailing null pair ends the table.
const ClassEntry kClasses[] = {
    CLASS_ENTRY(CLSID_ComTestObject, CComTestObject),
    SINGLETON_CLASS_ENTRY(CLSID_ComTestSingleton, CComTestSingleton),
    {nullptr, nullptr},
};

// Maps the placeholder tokens in the registry script to the two class GUID strings. Registering
// and unregistering both use it, so the same keys are written and removed.
std::vector<Replacement> Replacements() {
    return {{L"CLSID_OBJECT", GuidString(CLSID_ComTestObject)},
            {L"CLSID_SINGLETON", GuidString(CLSID_ComTestSingleton)}};
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Keeps the module handle for the later resource and path lookups in the registration
        // functions.
        ComModule::SetInstance(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

// The module may unload only while its lock count is exactly zero.
STDAPI DllCanUnloadNow() { return ComModule::LockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    // Runs script resource 101 in register mode first. If it fails, the type library is never
    // registered.
    RETURN_IF_FAILED(RunRegistryScript(ComModule::Instance(), 101, true, Replacements()));
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(GetModuleTypeLib(lib.Receive()));
    std::wstring path = ModulePath(ComModule::Instance());
    // const_cast is needed because RegisterTypeLib takes a non-const path pointer.
    return RegisterTypeLib(lib.Get(), const_cast<LPOLESTR>(path.c_str()), nullptr);
}

STDAPI DllUnregisterServer() {
    // The result is ignored, so the registry script still runs even when the type library was
    // never registered.
    UnRegisterTypeLib(LIBID_COMTESTLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
    return RunRegistryScript(ComModule::Instance(), 101, false, Replacements());
}
