// A client of the running service in a process of its own: advises a sink on the root object's
// events and prints each event it hears with the wall-clock time it heard it, so a test can check
// order and properties and the benchmark can compare the time with when the controller raised it.
//   event_listener.exe <ready file> <events> <seconds> [bare]
// "bare" reads no values of the events (the benchmark times the firing, not the client's reads).
// Prints READY (and creates the ready file) once advised, then one line per event:
//   HEARD sink <method> <unix seconds> type=<Type> code=<Code>|data=<Data> time=<Time>
// and LISTENER-DONE when it has heard <events> events or the time is up.
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXACommSrv.h"
#include "com/Holders.h"

using velmora::ComPtr;

namespace {

std::atomic<int> heard{0};
bool bare = false;
CRITICAL_SECTION printLock;

double WallClockSeconds() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return (t.QuadPart - 116444736000000000ULL) / 1e7;
}

std::string Text(const VARIANT& value) {
    velmora::Variant copy;
    if (V_VT(&value) == VT_DATE) {
        SYSTEMTIME t;
        VariantTimeToSystemTime(V_DATE(&value), &t);
        char text[32];
        snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
        return text;
    }
    if (V_VT(&value) == VT_DISPATCH) return "none";
    if (FAILED(VariantChangeType(copy.Get(), const_cast<VARIANT*>(&value), 0, VT_BSTR))) return "?";
    std::wstring w(V_BSTR(copy.Get()), SysStringLen(V_BSTR(copy.Get())));
    return std::string(w.begin(), w.end());
}

void Report(const char* method, IDispatch* event, double at) {
    std::string props;
    ComPtr<IQXASystemEvent> system;
    ComPtr<IQXAEvent> log;
    velmora::Variant type, value;
    if (bare) {
    } else if (event && SUCCEEDED(event->QueryInterface(__uuidof(IQXASystemEvent), system.ReceiveVoid()))) {
        system->get_Type(type.Get());
        system->get_Code(value.Get());
        props = "type=" + Text(*type.Get()) + " code=" + Text(*value.Get());
    } else if (event && SUCCEEDED(event->QueryInterface(__uuidof(IQXAEvent), log.ReceiveVoid()))) {
        velmora::Variant time;
        log->get_Type(type.Get());
        log->get_Data(value.Get());
        log->get_Time(time.Get());
        props = "type=" + Text(*type.Get()) + " data=" + Text(*value.Get()) + " time=" + Text(*time.Get());
    }
    EnterCriticalSection(&printLock);
    printf("HEARD sink %s %.6f %s\n", method, at, props.c_str());
    fflush(stdout);
    LeaveCriticalSection(&printLock);
}

class Sink : public _DQXAServerEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(_DQXAServerEvents)) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The time first: reading the event's properties takes calls back into the service.
#define HEAR(name, counts)                                   \
    STDMETHODIMP name(IDispatch* event) override {           \
        const double at = WallClockSeconds();                \
        Report(#name, event, at);                            \
        if (counts) ++heard;                                 \
        return S_OK;                                         \
    }
    // The generic methods count the events; the specific ones come after them.
    HEAR(OnEvent, true) HEAR(OnSystemEvent, true)
    HEAR(OnAccessEvent, false) HEAR(OnAlarmEvent, false) HEAR(OnArmEvent, false) HEAR(OnBypassEvent, false)
    HEAR(OnMessageEvent, false) HEAR(OnRestoreEvent, false) HEAR(OnTroubleEvent, false)
    HEAR(OnSystemAlarmActivate, false) HEAR(OnSystemALCUPBSwitchPress, false) HEAR(OnSystemAllOnOff, false)
    HEAR(OnSystemBatteryStatus, false) HEAR(OnSystemComposeCodeReceived, false)
    HEAR(OnSystemDCMStatusChange, false) HEAR(OnSystemEnergyCostChange, false) HEAR(OnSystemMacroButton, false)
    HEAR(OnSystemPhoneLineStatusChange, false) HEAR(OnSystemPowerStatusChange, false)
    HEAR(OnSystemSecurityArming, false) HEAR(OnSystemUnitStatusChange, false) HEAR(OnSystemUPBLink, false)
    HEAR(OnSystemX10CodeReceived, false) HEAR(OnSystemZoneStatusChange, false)
#undef HEAR
    STDMETHODIMP OnServerStatusChange(ServerStatus) override { return S_OK; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: event_listener <ready file> <events> <seconds>\n");
        return 2;
    }
    const int wanted = atoi(argv[2]);
    bare = argc > 4 && strcmp(argv[4], "bare") == 0;
    const DWORD limitMs = static_cast<DWORD>(atoi(argv[3])) * 1000;
    InitializeCriticalSection(&printLock);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int result = 1;
    {
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        Sink sink;
        DWORD cookie = 0;
        HRESULT hr = CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                                      container.ReceiveVoid());
        // Events flow once the service has started its root object.
        ComPtr<IQXAServer> server;
        if (SUCCEEDED(hr)) hr = container.As(&server);
        ServerStatus status = ssUnknown;
        for (int i = 0; SUCCEEDED(hr) && i < 600 && status != ssInteractive; ++i) {
            server->get_Status(&status);
            if (status != ssInteractive) Sleep(100);
        }
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(__uuidof(_DQXAServerEvents), point.Receive());
        if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
        if (FAILED(hr)) {
            printf("ERROR 0x%08lX\n", hr);
        } else {
            printf("READY\n");
            fflush(stdout);
            CloseHandle(CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            const ULONGLONG end = GetTickCount64() + limitMs;
            while (heard < wanted && GetTickCount64() < end) Sleep(20);
            Sleep(300);  // the specific methods that follow the last generic one
            point->Unadvise(cookie);
            result = heard >= wanted ? 0 : 1;
        }
    }
    CoUninitialize();
    printf("LISTENER-DONE heard=%d\n", heard.load());
    return result;
}
