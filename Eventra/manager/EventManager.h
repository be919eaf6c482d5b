// CEventManager: the event manager's extension object. Start attaches a sink to the root
// object and takes the process's rule collection; every system event is then evaluated
// against the rules on the firing thread. Stop detaches and drops everything it holds.
// Start, ServerStatusChange and Stop serve the service's extension host: a client in another
// process neither stops the rules nor points them at a root object of its own.
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

#include <ocidl.h>
#include <shlobj.h>

class CEventraServerCPSink;
class CEventRules;

class CEventManager : public velmora::ComObjectRoot,
                      public velmora::DispatchImpl<IEventManager>,
                      public ISpecifyPropertyPages,
                      public IShellPropSheetExt {
public:
    BEGIN_COM_MAP(CEventManager)
        COM_INTERFACE(IEventManager)
        COM_INTERFACE2(IQXAServerExtension, IEventManager)
        COM_INTERFACE2(IDispatch, IEventManager)
        COM_INTERFACE(ISpecifyPropertyPages)
        COM_INTERFACE(IShellPropSheetExt)
    END_COM_MAP()

    void FinalRelease() { Detach(); }

    // IQXAServerExtension
    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP get_SettingsUI(GUID* clsid) override;
    STDMETHODIMP Start(IQXAServer* server) override;
    STDMETHODIMP ServerStatusChange(ServerStatus) override;
    STDMETHODIMP Stop() override;

    // IEventManager
    STDMETHODIMP get_Conditions(IDispatch** conditions) override;
    STDMETHODIMP get_Handlers(IDispatch** handlers) override;
    STDMETHODIMP get_Rules(IDispatch** rules) override;

    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pages) override;
    // IShellPropSheetExt
    STDMETHODIMP AddPages(LPFNSVADDPROPSHEETPAGE, LPARAM) override { return S_OK; }
    STDMETHODIMP ReplacePage(EXPPS, LPFNSVADDPROPSHEETPAGE, LPARAM) override { return E_NOTIMPL; }

    // Evaluates every enabled rule against one system event, in collection order; each
    // matching rule gets LastOccurred and its action. No lock is held while rules run.
    HRESULT EvaluateRules(IQXASystemEvent* event);

private:
    HRESULT Attach(IQXAServer* server);  // the body of Start
    void Detach();                       // the body of Stop

    velmora::CritSec lock_;  // the members below; never held while calling out
    velmora::ComPtr<IQXAServer> server_;
    CEventraServerCPSink* sink_ = nullptr;  // one reference of ours
    velmora::ComPtr<IDispatch> conditions_;
    velmora::ComPtr<IDispatch> handlers_;
    velmora::ComPtr<IEventRules> rules_;
    CEventRules* ownRules_ = nullptr;  // rules_ as the module's class, resolved once
};
