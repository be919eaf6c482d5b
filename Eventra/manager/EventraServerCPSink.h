// The event manager's sink on the root object: system events go to the manager's rule
// evaluation; security-log events cause no work. The sink keeps its manager alive.
#pragma once
#include "ServerCPSink.h"
#include "com/Holders.h"

class CEventManager;

class CEventraServerCPSink final : public velmora::CServerCPSink {
public:
    // manager: also held through `managerUnknown` for the sink's whole life.
    CEventraServerCPSink(IUnknown* server, CEventManager* manager, IUnknown* managerUnknown);

    STDMETHODIMP OnEvent(IDispatch* event) override;
    STDMETHODIMP OnSystemEvent(IDispatch* event) override;

private:
    ~CEventraServerCPSink() override = default;

    CEventManager* manager_;
    velmora::ComPtr<IUnknown> managerRef_;
};
