// VelmoraTest.FileStream: a stream over a file that a script can make and hand to the object
// model's SaveXML, as a page hands its response. Scripts call Open(path), pass the object, then
// Close. For the tests and the main job; never shipped.
//
// It is a script's property bag too, and saves or loads an object through itself, stream or bag
// (SaveObject, LoadObject, SaveToBag, LoadFromBag): while the object writes or reads it, every
// piece is answered after reading the object's Name back, as a page's object that looks at what
// it is given would; NamesRead counts those reads. OpenRead(path) opens a file to load from.
#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <shlwapi.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace {

// {5B0E3C1A-9D47-4E21-8C3F-6A2D1B7E4F90}
const CLSID kClsid = {0x5b0e3c1a, 0x9d47, 0x4e21, {0x8c, 0x3f, 0x6a, 0x2d, 0x1b, 0x7e, 0x4f, 0x90}};
// The same class id as text, for the registry keys.
const wchar_t kClsidText[] = L"{5B0E3C1A-9D47-4E21-8C3F-6A2D1B7E4F90}";
const wchar_t kProgId[] = L"VelmoraTest.FileStream";
// Dispatch ids for the members a script can use; GetIDsOfNames maps names to them through
// kMembers, ignoring case.
constexpr DISPID kOpen = 1, kClose = 2, kOpenRead = 3, kSaveObject = 4, kLoadObject = 5, kSaveToBag = 6,
                 kLoadFromBag = 7, kNamesRead = 8, kBagText = 9, kBagReads = 10;
const struct {
    const wchar_t* name;
    DISPID id;
} kMembers[] = {{L"Open", kOpen},           {L"Close", kClose},           {L"OpenRead", kOpenRead},
                {L"SaveObject", kSaveObject}, {L"LoadObject", kLoadObject}, {L"SaveToBag", kSaveToBag},
                {L"LoadFromBag", kLoadFromBag}, {L"NamesRead", kNamesRead}, {L"BagText", kBagText},
                {L"BagReads", kBagReads}};

// Set at process attach; DllRegisterServer needs it to find the module's path.
HMODULE g_module = nullptr;
// Count of live FileStream objects, raised by the constructor and lowered by the destructor;
// DllCanUnloadNow allows unloading only at zero.
std::atomic<long> g_objects{0};

class FileStream final : public IStream, public IDispatch, public IPropertyBag {
public:
    FileStream() { ++g_objects; }
    // Releases the open file and clears each stored variant, because the variants in bag_ own
    // their strings and interfaces.
    ~FileStream() {
        if (file_) file_->Release();
        for (auto& entry : bag_) VariantClear(&entry.second);
        --g_objects;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // IUnknown and IDispatch both hand out the IDispatch base, so the object's identity
        // pointer is the same whichever interface is asked for first.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) *ppv = static_cast<IDispatch*>(this);
        else if (IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream)) *ppv = static_cast<IStream*>(this);
        else if (IsEqualIID(riid, IID_IPropertyBag)) *ppv = static_cast<IPropertyBag*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // The count starts at 1 from construction; the factory's Release after QueryInterface leaves
    // only the caller's reference.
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
    // Only a single name is resolved; a call asking for several names, such as argument names,
    // fails.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (count != 1) return DISP_E_UNKNOWNNAME;
        for (const auto& m : kMembers) {
            if (lstrcmpiW(names[0], m.name) == 0) {
                ids[0] = m.id;
                return S_OK;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        // Close takes no arguments and succeeds even when no file is open.
        if (id == kClose) {
            if (file_) file_->Release();
            file_ = nullptr;
            return S_OK;
        }
        // Returns the counters kept by ReadNameBack and by the bag's Read.
        if (id == kNamesRead || id == kBagReads) {
            if (!result) return E_POINTER;
            V_VT(result) = VT_I4;
            V_I4(result) = id == kNamesRead ? namesRead_ : bagReads_;
            return S_OK;
        }
        // Builds name=value; pairs in the order they were written. VARIANT_ALPHABOOL makes
        // booleans convert as words rather than numbers, and a value that does not convert shows
        // as "?". For example, Port 5000 then Name "A" gives "Port=5000;Name=A;".
        if (id == kBagText) {
            if (!result) return E_POINTER;
            std::wstring text;
            for (auto& entry : bag_) {
                VARIANT value;
                VariantInit(&value);
                VariantChangeType(&value, &entry.second, VARIANT_ALPHABOOL, VT_BSTR);
                text += entry.first + L"=" + (V_VT(&value) == VT_BSTR && V_BSTR(&value) ? V_BSTR(&value) : L"?") + L";";
                VariantClear(&value);
            }
            V_VT(result) = VT_BSTR;
            V_BSTR(result) = SysAllocString(text.c_str());
            return S_OK;
        }
        // Every member still to handle takes exactly one argument.
        if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT arg;
        VariantInit(&arg);
        // VariantCopyInd follows a by-reference argument to its value, so a script variable passed
        // by reference works too.
        HRESULT hr = VariantCopyInd(&arg, &params->rgvarg[0]);
        if (FAILED(hr)) return hr;
        switch (id) {
        case kOpen:
        case kOpenRead:
            hr = VariantChangeType(&arg, &arg, 0, VT_BSTR);
            if (SUCCEEDED(hr)) hr = OpenFile(V_BSTR(&arg), id == kOpenRead);
            break;
        case kSaveObject:
        case kLoadObject:
        case kSaveToBag:
        case kLoadFromBag:
            // The object must be a non-null IDispatch, because Persist reads its Name through
            // Invoke.
            hr = V_VT(&arg) == VT_DISPATCH && V_DISPATCH(&arg) ? Persist(id, V_DISPATCH(&arg)) : E_INVALIDARG;
            break;
        default: hr = DISP_E_MEMBERNOTFOUND;
        }
        VariantClear(&arg);
        return hr;
    }

    // IPropertyBag: what an object saves is kept here (and readable as BagText); a load reads it back.
    STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        // Each Read adds to BagReads, even when the name is not found.
        if (!name || !value) return E_POINTER;
        ++bagReads_;
        ReadNameBack();
        for (auto& entry : bag_) {
            if (lstrcmpiW(entry.first.c_str(), name) != 0) continue;
            // The incoming type says what the caller wants: VT_EMPTY takes the stored value as it
            // is, any other type is converted. The match ignores case and takes the first entry,
            // so a later duplicate is never read.
            const VARTYPE wanted = V_VT(value);
            VariantInit(value);
            return wanted == VT_EMPTY ? VariantCopy(value, &entry.second)
                                      : VariantChangeType(value, &entry.second, 0, wanted);
        }
        // A name not in the bag fails with E_INVALIDARG.
        return E_INVALIDARG;
    }
    // Appends without replacing, so writing a name twice keeps both entries; SaveToBag empties the
    // bag first, so each save starts from nothing.
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        ReadNameBack();
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, value);
        if (FAILED(hr)) return hr;
        // The bag takes ownership of the copy; the destructor or the next SaveToBag clears it.
        bag_.emplace_back(name, copy);
        return S_OK;
    }

    // IStream: the open file's.
    STDMETHODIMP Read(void* data, ULONG size, ULONG* read) override {
        // Reads and writes call back into the object being persisted before touching the file;
        // with no file open they still make that call, then fail with E_UNEXPECTED.
        ReadNameBack();
        return file_ ? file_->Read(data, size, read) : E_UNEXPECTED;
    }
    STDMETHODIMP Write(const void* data, ULONG size, ULONG* written) override {
        ReadNameBack();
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
    // Releases any open file first, so a failed open leaves none open. For reading it opens an
    // existing file; for writing it creates or truncates one, and the fourth argument asks for
    // creation only when writing. Either way, others may not write while the file is open.
    HRESULT OpenFile(const wchar_t* path, bool forReading) {
        if (file_) file_->Release();
        file_ = nullptr;
        const DWORD mode = forReading ? STGM_READ | STGM_SHARE_DENY_WRITE
                                      : STGM_CREATE | STGM_WRITE | STGM_SHARE_DENY_WRITE;
        return SHCreateStreamOnFileEx(path, mode, FILE_ATTRIBUTE_NORMAL, !forReading, nullptr, &file_);
    }

    // Saves or loads the object through this stream or bag, with the object at hand for the
    // read-backs meanwhile.
    HRESULT Persist(DISPID how, IDispatch* object) {
        // The extra reference keeps the object alive while target_ points at it, and target_ lets
        // ReadNameBack reach it from inside the object's own Save or Load.
        object->AddRef();
        target_ = object;
        HRESULT hr;
        if (how == kSaveToBag || how == kLoadFromBag) {
            IPersistPropertyBag* persist = nullptr;
            hr = object->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist));
            if (SUCCEEDED(hr)) {
                if (how == kSaveToBag) {
                    // A bag save replaces what the bag held; a bag load reads whatever the last
                    // save and writes left.
                    for (auto& entry : bag_) VariantClear(&entry.second);
                    bag_.clear();
                    // The two TRUE flags ask the object to clear its dirty flag and to save all
                    // its properties.
                    hr = persist->Save(static_cast<IPropertyBag*>(this), TRUE, TRUE);
                } else {
                    hr = persist->Load(static_cast<IPropertyBag*>(this), nullptr);
                }
                persist->Release();
            }
        } else {
            IPersistStream* persist = nullptr;
            hr = object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist));
            if (SUCCEEDED(hr)) {
                // The object gets this object as its stream, so each Read and Write it makes goes
                // through ReadNameBack.
                hr = how == kSaveObject ? persist->Save(static_cast<IStream*>(this), TRUE)
                                        : persist->Load(static_cast<IStream*>(this));
                persist->Release();
            }
        }
        // Cleared before the Release, so stream or bag calls made outside a persist do no
        // read-backs.
        target_ = nullptr;
        object->Release();
        return hr;
    }

    // The object's Name (its default member), read back from within a save or load.
    void ReadNameBack() {
        // Outside Persist there is no target, so ordinary stream and bag use skips the read-back.
        if (!target_) return;
        DISPPARAMS none = {};
        VARIANT name;
        VariantInit(&name);
        // Gets the default member as a property with no arguments; only a successful call adds to
        // NamesRead, and the value is thrown away.
        if (SUCCEEDED(target_->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &name,
                                      nullptr, nullptr)))
            ++namesRead_;
        VariantClear(&name);
    }

    // Atomic because the Both threading model lets AddRef and Release arrive from several threads.
    std::atomic<ULONG> refs_{1};
    IStream* file_ = nullptr;
    IDispatch* target_ = nullptr;
    long namesRead_ = 0, bagReads_ = 0;
    // A vector of pairs keeps write order and duplicates, both of which BagText shows.
    std::vector<std::pair<std::wstring, VARIANT>> bag_;
};

// One static factory serves every request; its AddRef and Release return constants and never
// delete it.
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
    // Aggregation is refused. The new object's first reference is dropped after QueryInterface, so
    // a failed request destroys the object and a successful one leaves exactly the caller's
    // reference.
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

// Static storage, so the factory outlives every call into the DLL.
Factory g_factory;

// The byte size includes the terminating null that REG_SZ needs: "Both" is 5 characters times 2,
// or 10 bytes.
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

// Writes the server path, the threading model, and the ProgID links in both directions; it stops
// at the first failure and returns that code.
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

// Deletes both trees and reports success whether or not they existed.
extern "C" HRESULT __stdcall DllUnregisterServer() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClsidText).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    return S_OK;
}
