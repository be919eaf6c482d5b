// CQXASystemEvents: the controller's pending system events (zone and unit changes, X10 codes,
// arming, alarms, buttons, phone line, power ...), polled every second. Each 16-bit event word
// becomes an event object of its kind, is appended and is fired through the root object. One per
// process; the events live in memory only.
#pragma once
#include "CollectionImpl.h"
#include "com/ComObject.h"

class CQXASystemEvents : public velmora::ComObjectRoot,
                         public IQXACollectionImpl<CQXASystemEvents, IQXASystemEvents, 0> {
public:
    BEGIN_COM_MAP(CQXASystemEvents)
        COM_INTERFACE(IQXASystemEvents)
        COM_INTERFACE2(IQXACollection, IQXASystemEvents)
        COM_INTERFACE2(IDispatch, IQXASystemEvents)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    static const char* GetXMLTag() { return "SYSTEMEVENTS"; }
    static DWORD DefaultUpdateInterval() { return 1000; }
    static bool DefaultIntervalIsEmpty() { return false; }

    HRESULT InitCollection();
    HRESULT UpdateItems(VARIANT_BOOL fireEvents, ULONG index, VARIANT_BOOL tryOnly);

    // IQXASystemEvents
    STDMETHODIMP AddEvent(VARIANT code, VARIANT time, VARIANT_BOOL saveEvent, VARIANT_BOOL fireEvent) override;

private:
    HRESULT AppendEvent(const VARIANT& code, const VARIANT& time, bool fireEvent);

public:
    STDMETHODIMP ClearLog() override;

private:
    bool looked_ = false;  // a first look at the pending events has succeeded; under initLock_
};

// The class of the event object of a word's kind.
const CLSID& GetSystemEventClsid(USHORT word);
