// The base sink of the root object's outgoing interface _DQXAServerEvents: a plain object
// (no class factory) whose vtable holds IUnknown, the interface's 25 methods in their order,
// then the destructor. Every event method does nothing; a derived sink replaces the ones it
// needs. The event manager and the applet's status dialog derive from it.
//
// The count is interlocked: the root object fires from several threads at once. Whoever made
// the sink Unadvises it, then Releases its own reference; the connection point's reference
// keeps the sink alive for a firing that is already under way.
#pragma once
#include "QXACommSrvVtbl.h"
#include "com/Holders.h"
#include <ocidl.h>

namespace velmora {

class CServerCPSink : public _DQXAServerEvents {
public:
    // Holds a reference to server (none when null); count 1, not advised.
    explicit CServerCPSink(IUnknown* server);

    // Finds the server's connection point of _DQXAServerEvents and advises this sink.
    HRESULT Advise();
    // S_OK when not advised; otherwise the result of the connection point's Unadvise.
    HRESULT Unadvise();
    bool IsAdvised() const { return cookie_ != 0; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP OnEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnAccessEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnAlarmEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnArmEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnBypassEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnMessageEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnRestoreEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnTroubleEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemEvent(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemAlarmActivate(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemALCUPBSwitchPress(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemAllOnOff(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemBatteryStatus(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemComposeCodeReceived(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemDCMStatusChange(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemEnergyCostChange(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemMacroButton(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemPhoneLineStatusChange(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemPowerStatusChange(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemSecurityArming(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemUnitStatusChange(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemUPBLink(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemX10CodeReceived(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnSystemZoneStatusChange(IDispatch*) override { return S_OK; }
    STDMETHODIMP OnServerStatusChange(ServerStatus) override { return S_OK; }

    // Unadvises (a sink still advised is never freed with the point holding it), then
    // releases the server.
    virtual ~CServerCPSink();

    CServerCPSink(const CServerCPSink&) = delete;
    CServerCPSink& operator=(const CServerCPSink&) = delete;

private:
    LONG refs_ = 1;
    ComPtr<IUnknown> server_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
    CritSec cs_;  // Advise/Unadvise against each other; never held while calling out
};

}  // namespace velmora
