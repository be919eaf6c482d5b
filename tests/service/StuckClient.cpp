// A client of the running service in a process of its own that never returns from the first
// event it is called with, as a script showing a message box in its handler would: either its
// OnSystemEvent callback or its sink on the root object.
//   stuck_client.exe <ready file> callback|sink <seconds>
// Creates the ready file once connected, and "<ready file>.called" when its first call comes (that
// call then waits for good). It ends after <seconds> in any case; a test kills it sooner.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXACommSrv.h"
#include "com/Holders.h"

using velmora::ComPtr;

namespace {

std::string calledFile;

void NeverReturn() {
    CloseHandle(CreateFileA(calledFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    for (;;) Sleep(INFINITE);
}

class Callback : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        NeverReturn();
        return S_OK;
    }
};

// Every event method waits for good; a status change is answered.
class Sink : public _DQXAServerEvents {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(_DQXAServerEvents)) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
#define STUCK(name) \
    STDMETHODIMP name(IDispatch*) override { NeverReturn(); return S_OK; }
    STUCK(OnEvent) STUCK(OnAccessEvent) STUCK(OnAlarmEvent) STUCK(OnArmEvent) STUCK(OnBypassEvent)
    STUCK(OnMessageEvent) STUCK(OnRestoreEvent) STUCK(OnTroubleEvent) STUCK(OnSystemEvent)
    STUCK(OnSystemAlarmActivate) STUCK(OnSystemALCUPBSwitchPress) STUCK(OnSystemAllOnOff)
    STUCK(OnSystemBatteryStatus) STUCK(OnSystemComposeCodeReceived) STUCK(OnSystemDCMStatusChange)
    STUCK(OnSystemEnergyCostChange) STUCK(OnSystemMacroButton) STUCK(OnSystemPhoneLineStatusChange)
    STUCK(OnSystemPowerStatusChange) STUCK(OnSystemSecurityArming) STUCK(OnSystemUnitStatusChange)
    STUCK(OnSystemUPBLink) STUCK(OnSystemX10CodeReceived) STUCK(OnSystemZoneStatusChange)
#undef STUCK
    STDMETHODIMP OnServerStatusChange(ServerStatus) override { return S_OK; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (strcmp(argv[2], "callback") != 0 && strcmp(argv[2], "sink") != 0)) {
        fprintf(stderr, "usage: stuck_client <ready file> callback|sink <seconds>\n");
        return 2;
    }
    calledFile = std::string(argv[1]) + ".called";
    const DWORD limitMs = static_cast<DWORD>(atoi(argv[3])) * 1000;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static Callback callback;
    static Sink sink;
    ComPtr<IQXAServer> server;
    HRESULT hr = CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer, server.ReceiveVoid());
    ServerStatus status = ssUnknown;
    for (int i = 0; SUCCEEDED(hr) && i < 600 && status != ssInteractive; ++i) {
        server->get_Status(&status);
        if (status != ssInteractive) Sleep(100);
    }
    if (SUCCEEDED(hr) && strcmp(argv[2], "callback") == 0) {
        VARIANT value;
        V_VT(&value) = VT_DISPATCH;
        V_DISPATCH(&value) = &callback;
        hr = server->put_OnSystemEvent(value);
    } else if (SUCCEEDED(hr)) {
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        hr = server.As(&container);
        if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(__uuidof(_DQXAServerEvents), point.Receive());
        if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
    }
    if (FAILED(hr)) {
        printf("ERROR 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    CloseHandle(CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    Sleep(limitMs);
    // Still connected, and maybe inside a call: the process just ends.
    ExitProcess(3);
}
