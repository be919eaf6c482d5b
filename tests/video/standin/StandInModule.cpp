// The stand-in's module: class objects of the encoder and the capture filters, their
// registration under the encoder's class identifier and in DirectShow's device categories.
#include "EncoderStandIn.h"
#include "StandInEncoder.h"

#include <dshow.h>
#include <uuids.h>

#include <mutex>

namespace standin {

// g_module is set once in DllMain and later gives DllRegisterServer the DLL's own path.
// DllCanUnloadNow reports S_OK only while g_objects is zero.
HMODULE g_module = nullptr;
std::atomic<long> g_objects{0};

namespace {

constexpr wchar_t kConfigKey[] = L"SOFTWARE\\Corvella\\VelmoraTest\\MediaEncoder";
std::mutex g_logLock;

// The braced form of a GUID is 38 characters, so 40 wide characters hold it with its terminator.
std::wstring GuidText(REFGUID guid) {
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

// Three static instances serve every class of the module. kind_ alone decides which object
// CreateInstance builds.
class Factory final : public IClassFactory {
public:
    explicit Factory(int kind) : kind_(kind) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factories are globals that live as long as the module, so AddRef and Release count
    // nothing. Their fixed return values mean nothing. These calls never affect g_objects or
    // unloading.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Aggregation is refused before kind_ is looked at, and *ppv is already null on this path.
        if (outer) return CLASS_E_NOAGGREGATION;
        if (kind_ == 0) return CreateEncoder(riid, ppv);
        // kind 1 passes true (TV card) and kind 2 passes false (camera). Any other nonzero kind
        // would also build the camera filter.
        return CreateCaptureFilter(kind_ == 1, riid, ppv);
    }
    // No lock count is kept, so this call has no effect on DllCanUnloadNow.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    const int kind_;  // 0 encoder, 1 TV card, 2 camera
};

Factory g_encoderFactory(0), g_tvFactory(1), g_cameraFactory(2);

// The byte count includes the terminating null. A key that does not exist yet is created by the
// write.
LSTATUS SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    return RegSetKeyValueW(root, key.c_str(), name, REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Each write runs only if the one before returned 0. The first failing status stops the chain and
// is returned as an HRESULT. Success maps to S_OK.
HRESULT RegisterClass(REFCLSID clsid, const wchar_t* description, const std::wstring& path) {
    std::wstring key = L"CLSID\\" + GuidText(clsid);
    LSTATUS s = SetString(HKEY_CLASSES_ROOT, key, nullptr, description);
    if (!s) s = SetString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", nullptr, path);
    if (!s) s = SetString(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel", L"Both");
    return HRESULT_FROM_WIN32(s);
}

// A device as DirectShow's enumerator lists it: an instance of the category.
HRESULT RegisterDevice(REFGUID category, REFCLSID clsid, const wchar_t* name) {
    std::wstring key = L"CLSID\\" + GuidText(category) + L"\\Instance\\" + GuidText(clsid);
    LSTATUS s = SetString(HKEY_CLASSES_ROOT, key, L"FriendlyName", name);
    // The CLSID value is what a moniker from the enumerator binds to. For the TV and camera
    // entries it leads back to DllGetClassObject here.
    if (!s) s = SetString(HKEY_CLASSES_ROOT, key, L"CLSID", GuidText(clsid));
    return HRESULT_FROM_WIN32(s);
}

// RegDeleteTreeW's status is ignored. A missing key leaves nothing to undo.
void UnregisterDevice(REFGUID category, REFCLSID clsid) {
    std::wstring key = L"CLSID\\" + GuidText(category) + L"\\Instance\\" + GuidText(clsid);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
}

// The audio input is listed under an identifier of its own that nothing creates.
// {F9B2B447-DCDE-4B5C-8160-0DACEB8BFB77}
const CLSID kClsidAudioInput = {0xf9b2b447, 0xdcde, 0x4b5c, {0x81, 0x60, 0x0d, 0xac, 0xeb, 0x8b, 0xfb, 0x77}};

}  // namespace

// RRF_RT_REG_DWORD restricts the read to DWORD values. A missing value, a value of another type or
// a missing key all give `fallback`.
DWORD StandInConfig(const wchar_t* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kConfigKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS)
        return value;
    return fallback;
}

void StandInCallLog(const std::wstring& line) {
    // RegGetValueW takes the size in bytes, and the buffer holds MAX_PATH*2 wide characters. A
    // path that is too long, missing, not REG_SZ or empty means nothing is logged.
    wchar_t path[MAX_PATH * 2];
    DWORD size = sizeof path;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kConfigKey, L"CallLog", RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS ||
        !path[0])
        return;
    std::wstring stamped = line;
    if (StandInConfig(L"CallLogTimes", 0)) {
        // Unix seconds first, for the benchmark's comparison with other processes.
        FILETIME ft;
        GetSystemTimePreciseAsFileTime(&ft);
        ULONGLONG t = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        // FILETIME counts 100-ns ticks. The subtraction moves the count to the Unix epoch, and
        // dividing by 1e7 gives seconds as a double. std::to_wstring prints it with six decimals.
        stamped = std::to_wstring((t - 116444736000000000ULL) / 1e7) + L" " + line;
    }
    // The lock is taken before the file is opened and held until it is closed. Lines written from
    // threads of this process therefore never interleave. The share flags let other processes keep
    // the same file open.
    std::lock_guard<std::mutex> hold(g_logLock);
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // An explicit length means no terminator is converted. An empty line gives n of 0 and writes
    // only the newline.
    int n = WideCharToMultiByte(CP_UTF8, 0, stamped.c_str(), static_cast<int>(stamped.size()), nullptr, 0, nullptr, nullptr);
    std::string text(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, stamped.c_str(), static_cast<int>(stamped.size()), &text[0], n, nullptr, nullptr);
    text += "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// The caller's thread must already have COM initialized. If the enumerator cannot be created, the
// answer is false.
bool DeviceExists(DeviceCategory category, const wchar_t* name) {
    ICreateDevEnum* devices = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devices))))
        return false;
    IEnumMoniker* monikers = nullptr;
    bool found = false;
    // CreateClassEnumerator returns S_FALSE for an empty category. Only S_OK is walked, so an
    // empty category means false.
    if (devices->CreateClassEnumerator(category == CategoryVideo ? CLSID_VideoInputDeviceCategory
                                                                 : CLSID_AudioInputDeviceCategory,
                                       &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        // The loop stops at the first match. Entries without a readable BSTR FriendlyName are
        // skipped, and a null `name` never matches.
        while (!found && monikers->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
                VARIANT friendly;
                VariantInit(&friendly);
                if (SUCCEEDED(bag->Read(L"FriendlyName", &friendly, nullptr)) && V_VT(&friendly) == VT_BSTR)
                    found = name && _wcsicmp(V_BSTR(&friendly), name) == 0;  // the encoder takes any case
                VariantClear(&friendly);
                bag->Release();
            }
            moniker->Release();
        }
        monikers->Release();
    }
    devices->Release();
    return found;
}

}  // namespace standin

using namespace standin;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        // Thread attach and detach notifications are turned off. The only work needed is
        // remembering the module handle.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    IClassFactory* factory = nullptr;
    if (IsEqualCLSID(clsid, CLSID_WMEncoder)) factory = &g_encoderFactory;
    else if (IsEqualCLSID(clsid, kClsidTvCapture)) factory = &g_tvFactory;
    else if (IsEqualCLSID(clsid, kClsidCameraCapture)) factory = &g_cameraFactory;
    else return CLASS_E_CLASSNOTAVAILABLE;
    // The factory's own QueryInterface hands it out. Any interface other than IUnknown or
    // IClassFactory gives E_NOINTERFACE with *ppv null.
    return factory->QueryInterface(riid, ppv);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() { return g_objects == 0 ? S_OK : S_FALSE; }

// The path comes from g_module, so this needs DllMain to have run. Registration stops at the first
// failure, and writes already made stay in place.
extern "C" HRESULT __stdcall DllRegisterServer() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(g_module, path, MAX_PATH);
    HRESULT hr = RegisterClass(CLSID_WMEncoder, L"Media encoder stand-in", path);
    if (SUCCEEDED(hr)) hr = RegisterClass(kClsidTvCapture, kTvCaptureName, path);
    if (SUCCEEDED(hr)) hr = RegisterClass(kClsidCameraCapture, kCameraName, path);
    if (SUCCEEDED(hr)) hr = RegisterDevice(CLSID_VideoInputDeviceCategory, kClsidTvCapture, kTvCaptureName);
    if (SUCCEEDED(hr)) hr = RegisterDevice(CLSID_VideoInputDeviceCategory, kClsidCameraCapture, kCameraName);
    // The audio entry names kClsidAudioInput, which DllGetClassObject answers with
    // CLASS_E_CLASSNOTAVAILABLE. The entry can be listed but not created.
    if (SUCCEEDED(hr)) hr = RegisterDevice(CLSID_AudioInputDeviceCategory, kClsidAudioInput, kAudioName);
    return hr;
}

// Every key is removed whatever each deletion returns, and the result is always S_OK.
extern "C" HRESULT __stdcall DllUnregisterServer() {
    for (const CLSID* c : {&CLSID_WMEncoder, &kClsidTvCapture, &kClsidCameraCapture})
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + GuidText(*c)).c_str());
    UnregisterDevice(CLSID_VideoInputDeviceCategory, kClsidTvCapture);
    UnregisterDevice(CLSID_VideoInputDeviceCategory, kClsidCameraCapture);
    UnregisterDevice(CLSID_AudioInputDeviceCategory, kClsidAudioInput);
    return S_OK;
}
