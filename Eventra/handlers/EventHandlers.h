// CEventHandlers: one live instance of every rule-action class listed under
// HKLM\SOFTWARE\Corvella\Event Manager\Handlers, in registry order, built once when the
// object is made. Scripts offer the actions by name and make new ones with CreateNew.
#pragma once
#include "Eventra.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "com/ObjectSafety.h"

#include <atomic>
#include <vector>

constexpr wchar_t kEventHandlersKey[] = L"SOFTWARE\\Corvella\\Event Manager\\Handlers";

// Whether clsid is listed under the action key (the classes the rule-file loader may create).
bool IsRegisteredEventHandler(REFCLSID clsid);

// While one lives, IsRegisteredEventHandler on its thread answers from the list as it was read
// once at its start (a load of many rules reads the registry once).
class ListedHandlersSnapshot {
public:
    ListedHandlersSnapshot();
    ~ListedHandlersSnapshot();
    ListedHandlersSnapshot(const ListedHandlersSnapshot&) = delete;
    ListedHandlersSnapshot& operator=(const ListedHandlersSnapshot&) = delete;

private:
    bool owns_ = false;
};

class CEventHandlers : public velmora::ComObjectRoot,
                       public velmora::DispatchImpl<IEventHandlers>,
                       public IObjectSafety {
public:
    BEGIN_COM_MAP(CEventHandlers)
        COM_INTERFACE(IEventHandlers)
        COM_INTERFACE2(IDispatch, IEventHandlers)
        COM_INTERFACE(IObjectSafety)
    END_COM_MAP()

    HRESULT FinalConstruct();

    STDMETHODIMP get_Count(VARIANT* count) override;
    STDMETHODIMP get__NewEnum(IUnknown** enumerator) override;
    STDMETHODIMP Item(VARIANT index, VARIANT key, VARIANT* item) override;

    // Safe for untrusted callers; the enabled bits are kept as a caller sets them.
    STDMETHODIMP GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
    STDMETHODIMP SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

private:
    std::atomic<DWORD> safety_{0};
    std::vector<velmora::ComPtr<IDispatch>> handlers_;
};
