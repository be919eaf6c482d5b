// A server extension of the tests, loaded into the running service like any other: its sink takes
// 50 ms over each security-log event, as a slow rule's action would, and then writes the event's
// number (parameter 1 the low byte, parameter 2 the high one) as one line to handed-on.log beside
// this library. What the file holds across kills of the service's process is what was handed on.
#include "QXACommSrv.h"
#include "com/ComObject.h"

#include <ocidl.h>

#include <string>

using namespace velmora;

namespace {

// {6E1B3D52-8F0A-4C7E-9B21-5D4A7C3E9F18}
const CLSID CLSID_RecordingExtension = {0x6e1b3d52, 0x8f0a, 0x4c7e, {0x9b, 0x21, 0x5d, 0x4a, 0x7c, 0x3e, 0x9f, 0x18}};
// Slept at the start of every OnEvent call, before the event is even checked, so each event
// delivered to the sink holds the caller for at least this long.
constexpr DWORD kHandingOnMs = 50;

// Finds the module holding this very function by passing its own address, so the path is the
// extension library's folder and not the service's executable. The unchanged-refcount flag means
// no FreeLibrary is owed. With no backslash in the name, find_last_of gives npos, npos + 1 wraps
// to 0, and only "handed-on.log" is left.
std::wstring LogPath() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LogPath), &self);
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"handed-on.log";
}

// Opens, appends and closes once per line, so each number is in the file as soon as Record returns
// and is not held in a buffer a kill would lose. OPEN_ALWAYS creates the file on first use, and
// full sharing lets a test read or delete it meanwhile. If the open fails, the line is dropped
// without any report.
void Record(const std::string& line) {
    HANDLE file = CreateFileW(LogPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// Only OnEvent does any work; every other event method returns S_OK at once.
class CRecordingSink : public ComObjectRoot, public _DQXAServerEvents {
public:
    BEGIN_COM_MAP(CRecordingSink)
        COM_INTERFACE(_DQXAServerEvents)
    END_COM_MAP()

    STDMETHODIMP OnEvent(IDispatch* event) override {
        // The sleep comes before the number is written, so a kill during these 50 ms leaves that
        // event out of the file.
        Sleep(kHandingOnMs);
        ComPtr<IQXAEvent> logged;
        Variant data, value;
        // A null event, an object without IQXAEvent, a failing Data read or a value that won't
        // convert to VT_UI4 all end here with S_OK and nothing written.
        if (!event || FAILED(event->QueryInterface(__uuidof(IQXAEvent), logged.ReceiveVoid())) ||
            FAILED(logged->get_Data(data.Get())) || FAILED(VariantChangeType(value.Get(), data.Get(), 0, VT_UI4)))
            return S_OK;
        const ULONG d = V_UI4(value.Get());
        // Keeps bits 0–7 and moves bits 16–23 up into bits 8–15: for example, d = 0x00020005 gives
        // 5 | (2 << 8) = 517, written as "517".
        Record(std::to_string((d & 0xFF) | ((d >> 16) & 0xFF) << 8));
        return S_OK;
    }
#define IGNORED(name) \
    STDMETHODIMP name(IDispatch*) override { return S_OK; }
    IGNORED(OnAccessEvent) IGNORED(OnAlarmEvent) IGNORED(OnArmEvent) IGNORED(OnBypassEvent) IGNORED(OnMessageEvent)
    IGNORED(OnRestoreEvent) IGNORED(OnTroubleEvent) IGNORED(OnSystemEvent) IGNORED(OnSystemAlarmActivate)
    IGNORED(OnSystemALCUPBSwitchPress) IGNORED(OnSystemAllOnOff) IGNORED(OnSystemBatteryStatus)
    IGNORED(OnSystemComposeCodeReceived) IGNORED(OnSystemDCMStatusChange) IGNORED(OnSystemEnergyCostChange)
    IGNORED(OnSystemMacroButton) IGNORED(OnSystemPhoneLineStatusChange) IGNORED(OnSystemPowerStatusChange)
    IGNORED(OnSystemSecurityArming) IGNORED(OnSystemUnitStatusChange) IGNORED(OnSystemUPBLink)
    IGNORED(OnSystemX10CodeReceived) IGNORED(OnSystemZoneStatusChange)
#undef IGNORED
    STDMETHODIMP OnServerStatusChange(ServerStatus) override { return S_OK; }
};

// IDispatch is mapped onto IQXAServerExtension, but its four methods report no type info or
// E_NOTIMPL, so the extension works only through vtable calls.
class CRecordingExtension : public ComObjectRoot, public IQXAServerExtension {
public:
    BEGIN_COM_MAP(CRecordingExtension)
        COM_INTERFACE(IQXAServerExtension)
        COM_INTERFACE2(IDispatch, IQXAServerExtension)
    END_COM_MAP()

    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocString(L"Handed-on recorder");
        return S_OK;
    }
    STDMETHODIMP get_SettingsUI(GUID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = GUID_NULL;
        return S_OK;
    }
    // Start creates a fresh sink and advises it. After Advise the connection point keeps the sink
    // alive, so the local ComPtr can release it on return. point_ and cookie_ are kept here for
    // Stop.
    STDMETHODIMP Start(IQXAServer* server) override {
        ComPtr<IConnectionPointContainer> container;
        if (!server || FAILED(server->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid())))
            return E_FAIL;
        ComPtr<_DQXAServerEvents> sink;
        RETURN_IF_FAILED(ComObject<CRecordingSink>::CreateInstance(__uuidof(_DQXAServerEvents), sink.ReceiveVoid()));
        RETURN_IF_FAILED(container->FindConnectionPoint(__uuidof(_DQXAServerEvents), point_.Receive()));
        return point_->Advise(sink.Get(), &cookie_);
    }
    STDMETHODIMP ServerStatusChange(ServerStatus) override { return E_NOTIMPL; }
    // Resetting point_ makes a second Stop, or a Stop after a Start that failed before finding the
    // point, do nothing. The Unadvise result is not checked.
    STDMETHODIMP Stop() override {
        if (point_) point_->Unadvise(cookie_);
        point_.Reset();
        return S_OK;
    }

private:
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

// The null pair marks the end of the table that GetClassObjectFromTable searches.
const ClassEntry kClasses[] = {
    CLASS_ENTRY(CLSID_RecordingExtension, CRecordingExtension),
    {nullptr, nullptr},
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

// The library reports it can be unloaded only while ComModule's lock count is zero.
STDAPI DllCanUnloadNow() { return ComModule::LockCount() == 0 ? S_OK : S_FALSE; }
