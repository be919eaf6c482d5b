// readpath_floor: the floor of the read-path benchmark, the least a property read through an
// element costs across processes. A local server (LocalServer32, multithreaded apartment like
// the service) with one dual interface marshalled from its type library: the list object
// hands out its elements by position (Item), each element answers Value with a constant. The
// IDispatch goes through the embedded type library, as the service's objects do. A measuring
// peer: nothing of the service's code.
//
//   readpath_floor /RegServer | /UnregServer      (COM starts it with -Embedding)
#include "ReadFloor.h"
#include "com/Holders.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

using velmora::ComPtr;

namespace {

// More than any controller has zones, so a client reads any count it likes.
constexpr LONG kElements = 512;
constexpr LONG kValue = 1;
constexpr wchar_t kProgId[] = L"Velmora.ReadFloor";

ITypeInfo* g_typeInfo = nullptr;  // loaded before the class object is registered, never changed
HANDLE g_done = nullptr;

void ServerAddRef() { CoAddRefServerProcess(); }
void ServerRelease() {
    if (CoReleaseServerProcess() == 0) SetEvent(g_done);
}

class Floor : public IReadFloor {
public:
    // The list: its elements are made with it and live as long as it does.
    static HRESULT CreateList(IReadFloor** out) {
        *out = nullptr;
        Floor* list = new (std::nothrow) Floor();
        if (!list) return E_OUTOFMEMORY;
        ComPtr<IReadFloor> hold;
        hold.Attach(list);
        for (LONG i = 0; i < kElements; ++i) {
            Floor* element = new (std::nothrow) Floor();
            if (!element) return E_OUTOFMEMORY;
            list->elements_.emplace_back();
            list->elements_.back().Attach(element);
        }
        *out = hold.Detach();
        return S_OK;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IReadFloor)) {
            *out = static_cast<IReadFloor*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return n;
    }

    // IDispatch
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        g_typeInfo->AddRef();
        *info = g_typeInfo;
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return g_typeInfo->GetIDsOfNames(names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                        UINT* argErr) override {
        return g_typeInfo->Invoke(static_cast<IReadFloor*>(this), id, flags, params, result, excep, argErr);
    }

    // IReadFloor
    STDMETHODIMP get_Value(VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        V_VT(value) = VT_I4;
        V_I4(value) = kValue;
        return S_OK;
    }
    STDMETHODIMP get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(elements_.size());
        return S_OK;
    }
    STDMETHODIMP Item(VARIANT index, VARIANT, VARIANT* item) override {
        if (!item) return E_POINTER;
        VariantInit(item);
        velmora::Variant position;
        RETURN_IF_FAILED(VariantChangeType(position.Get(), &index, 0, VT_UI4));
        const ULONG at = V_UI4(position.Get());
        if (at < 1 || at > elements_.size()) return DISP_E_BADINDEX;
        IReadFloor* element = elements_[at - 1].Get();
        element->AddRef();
        V_VT(item) = VT_DISPATCH;
        V_DISPATCH(item) = element;
        return S_OK;
    }

private:
    Floor() { ServerAddRef(); }
    virtual ~Floor() { ServerRelease(); }

    LONG refs_ = 1;
    std::vector<ComPtr<IReadFloor>> elements_;
};

class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: the process lives by its objects, not by the factory's count.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ComPtr<IReadFloor> list;
        RETURN_IF_FAILED(Floor::CreateList(list.Receive()));
        return list->QueryInterface(riid, out);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) ServerAddRef();
        else ServerRelease();
        return S_OK;
    }
};

std::wstring ModulePath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return n && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

HRESULT SetKey(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    velmora::UniqueHKey k;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.Receive(), nullptr);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(k.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(rc);
}

HRESULT Register() {
    const std::wstring path = ModulePath(), clsid = L"CLSID\\" + GuidText(CLSID_ReadFloor);
    if (path.empty()) return E_FAIL;
    RETURN_IF_FAILED(SetKey(clsid, nullptr, L"Read-path benchmark floor"));
    RETURN_IF_FAILED(SetKey(clsid + L"\\LocalServer32", nullptr, L"\"" + path + L"\""));
    RETURN_IF_FAILED(SetKey(clsid + L"\\ProgID", nullptr, kProgId));
    RETURN_IF_FAILED(SetKey(kProgId, nullptr, L"Read-path benchmark floor"));
    RETURN_IF_FAILED(SetKey(std::wstring(kProgId) + L"\\CLSID", nullptr, GuidText(CLSID_ReadFloor)));
    // The type library's registration marks the dual interface for the type-library marshaller.
    ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive()));
    std::wstring registered = path;
    return RegisterTypeLib(library.Get(), &registered[0], nullptr);
}

HRESULT Unregister() {
    UnRegisterTypeLib(LIBID_ReadFloorLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + GuidText(CLSID_ReadFloor)).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    return S_OK;
}

HRESULT Serve() {
    ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, library.Receive()));
    RETURN_IF_FAILED(library->GetTypeInfoOfGuid(IID_IReadFloor, &g_typeInfo));
    velmora::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return HRESULT_FROM_WIN32(GetLastError());
    g_done = done.Get();
    static Factory factory;
    DWORD cookie = 0;
    RETURN_IF_FAILED(CoRegisterClassObject(CLSID_ReadFloor, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    // Ends when the last object goes (COM suspends the class object then).
    WaitForSingleObject(done.Get(), INFINITE);
    CoRevokeClassObject(cookie);
    g_typeInfo->Release();
    g_typeInfo = nullptr;
    return S_OK;
}

}  // namespace

int main(int argc, char** argv) {
    velmora::ComApartment apartment(COINIT_MULTITHREADED);
    if (FAILED(apartment.Result())) return 1;
    HRESULT hr = E_INVALIDARG;
    const char* mode = argc > 1 ? argv[1] : "";
    if (_stricmp(mode, "/RegServer") == 0) hr = Register();
    else if (_stricmp(mode, "/UnregServer") == 0) hr = Unregister();
    else if (_stricmp(mode, "-Embedding") == 0 || _stricmp(mode, "/Embedding") == 0) hr = Serve();
    return SUCCEEDED(hr) ? 0 : static_cast<int>(hr);
}
