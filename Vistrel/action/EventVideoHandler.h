// CEventVideoHandler: the rule action "Record Video". When its rule fires it records a clip
// through the video extension running in the same process, named after the rule and the
// moment the rule last occurred.
#pragma once
#include "VistrelLib.h"
#include "PersistStream.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

#include <string>

namespace vistrel {

// "Evnt_" + MMddyy + HHmmss of `lastOccurred` + "_" + the rule's name + ".wmv". The name is
// reduced to a plain file name; a value that holds no date counts as the zero date.
std::wstring RecordFileName(const VARIANT& lastOccurred, BSTR ruleName);

class CEventVideoHandler : public velmora::ComObjectRoot,
                           public velmora::DispatchImpl<IEventVideoHandler>,
                           public PersistStreamInitImpl<CEventVideoHandler>,
                           public PersistStreamImpl<CEventVideoHandler>,
                           public PersistableObject {
public:
    BEGIN_COM_MAP(CEventVideoHandler)
        COM_INTERFACE(IEventVideoHandler)
        COM_INTERFACE2(IEventHandler, IEventVideoHandler)
        COM_INTERFACE2(IDispatch, IEventVideoHandler)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE(IPersistStream)
        COM_INTERFACE2(IPersist, IPersistStream)
    END_COM_MAP()

    static const PropertyMapEntry* PropertyMap();
    static const CLSID& PersistClassId() { return CLSID_EventVideoHandler; }

    // IEventHandler
    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP CreateNew(IDispatch** handler) override;
    STDMETHODIMP InvokeHandler(IEventRule* rule, IUnknown* event) override;
    // IEventVideoHandler
    STDMETHODIMP put_Channel(LONG channel) override;
    STDMETHODIMP get_Channel(LONG* channel) override;
    STDMETHODIMP put_RecordDuration(LONG duration) override;
    STDMETHODIMP get_RecordDuration(LONG* duration) override;

    // IPersistStreamInit::InitNew marks the action dirty.
    STDMETHODIMP InitNew() override {
        PersistDirtyFlag() = true;
        return S_OK;
    }

private:
    std::atomic<LONG> channel_{0};
    std::atomic<LONG> duration_{0};
};

}  // namespace vistrel
