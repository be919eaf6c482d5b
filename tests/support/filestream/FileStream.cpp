// VelmoraTest.FileStream: a stream over a file that a script can make and hand to the object
// model's SaveXML, as a page hands its response. Scripts call Open(path), pass the object, then
// Close. For the tests and the main job; never shipped.
#include <windows.h>
#include <ole2.h>
#include <shlwapi.h>

#include <atomic>
#include <string>

namespace {

// {5B0E3C1A-9D47-4E21-8C3F-6A2D1B7E4F90}
const CLSID kClsid = {0x5b0e3c1a, 0x9d47, 0x4e21, {0x8c, 0x3f, 0x6a, 0x2d, 0x1b, 0x7e, 0x4f, 0x90}};
const wchar_t kClsidText[] = L"{5B0E3C1A-9D47-4E21-8C3F-6A2D1B7E4F90}";
const wchar_t kProgId[] = L"VelmoraTest.FileStream";
constexpr DISPID kOpen = 1, kClose = 2;

HMODULE g_module = nullptr;
std::atomic<long> g_objects{0};

class FileStream final : public IStream, public IDispatch {
public:
    FileStream() { ++g_objects; }
    ~FileStream() {
        if (file_) file_->Release();
        --g_objects;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) *ppv = static_cast<IDispatch*>(this);
        else if (IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream)) *ppv = static_cast<IStream*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // IDispatch: Open(path) and Close, by name.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (count != 1) return DISP_E_UNKNOWNNAME;
        if (lstrcmpiW(names[0], L"Open") == 0) ids[0] = kOpen;
        else if (lstrcmpiW(names[0], L"Close") == 0) ids[0] = kClose;
        else return DISP_E_UNKNOWNNAME;
        return S_OK;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == kClose) {
            if (file_) file_->Release();
            file_ = nullptr;
            return S_OK;
        }
        if (id != kOpen) return DISP_E_MEMBERNOTFOUND;
        if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT path;
        VariantInit(&path);
        HRESULT hr = VariantChangeType(&path, &params->rgvarg[0], 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        if (file_) file_->Release();
        file_ = nullptr;
        hr = SHCreateStreamOnFileEx(V_BSTR(&path), STGM_CREATE | STGM_WRITE | STGM_SHARE_DENY_WRITE,
                                    FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &file_);
        VariantClear(&path);
        return hr;
    }

    // IStream: the open file's.
    STDMETHODIMP Read(void* data, ULONG size, ULONG* read) override {
        return file_ ? file_->Read(data, size, read) : E_UNEXPECTED;
    }
    STDMETHODIMP Write(const void* data, ULONG size, ULONG* written) override {
        return file_ ? file_->Write(data, size, written) : E_UNEXPECTED;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        return file_ ? file_->Seek(move, origin, position) : E_UNEXPECTED;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override { return file_ ? file_->SetSize(size) : E_UNEXPECTED; }
    STDMETHODIMP CopyTo(IStream* to, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        return file_ ? file_->CopyTo(to, size, read, written) : E_UNEXPECTED;
    }
    STDMETHODIMP Commit(DWORD flags) override { return file_ ? file_->Commit(flags) : E_UNEXPECTED; }
    STDMETHODIMP Revert() override { return file_ ? file_->Revert() : E_UNEXPECTED; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override { return file_ ? file_->Stat(stat, flags) : E_UNEXPECTED; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::atomic<ULONG> refs_{1};
    IStream* file_ = nullptr;
};

class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        FileStream* stream = new FileStream();
        HRESULT hr = stream->QueryInterface(riid, ppv);
        stream->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

HRESULT SetKey(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    LSTATUS status = RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, value.c_str(),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(status);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) g_module = instance;
    return TRUE;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!IsEqualCLSID(clsid, kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT __stdcall DllRegisterServer() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(g_module, path, MAX_PATH);
    const std::wstring clsidKey = std::wstring(L"CLSID\\") + kClsidText;
    HRESULT hr = SetKey(clsidKey + L"\\InprocServer32", nullptr, path);
    if (SUCCEEDED(hr)) hr = SetKey(clsidKey + L"\\InprocServer32", L"ThreadingModel", L"Both");
    if (SUCCEEDED(hr)) hr = SetKey(clsidKey + L"\\ProgID", nullptr, kProgId);
    if (SUCCEEDED(hr)) hr = SetKey(std::wstring(kProgId) + L"\\CLSID", nullptr, kClsidText);
    return hr;
}

extern "C" HRESULT __stdcall DllUnregisterServer() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClsidText).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    return S_OK;
}
