#include "QXASystemEvents.h"
#include "AtomicRequestLock.h"
#include "SystemEventImpl.h"

using velmora::ComPtr;

namespace {
constexpr BYTE kSystemEventsReply = 0x23;  // the reply to 5A 01 22
}

const CLSID& GetSystemEventClsid(USHORT word) {
    switch (DecodeSystemEventWord(word)) {
    case 15: return CLSID_QXASystemMacroEvent;
    case 16: return CLSID_QXASystemAlarmEvent;
    case 17: return CLSID_QXASystemZoneEvent;
    case 18: return CLSID_QXASystemUnitEvent;
    case 19: return CLSID_QXASystemX10Event;
    case 20: return CLSID_QXASystemSecurityEvent;
    case 21: return CLSID_QXASystemAllOnOffEvent;
    case 22: return CLSID_QXASystemComposeEvent;
    case 26: return CLSID_QXASystemAccessControlEvent;
    case 27: return CLSID_QXASystemCameraTriggerEvent;
    default: return CLSID_QXASystemEvent;
    }
}

HRESULT CQXASystemEvents::InitCollection() {
    velmora::CritSecLock init(initLock_);
    // Events pending at the first look of the process are from before the service: kept, not
    // fired. At a later start they came while the root object was away: fired once it is
    // interactive again.
    HRESULT hr = UpdateItems(looked_ ? VARIANT_TRUE : VARIANT_FALSE, collection_detail::kEveryItem, VARIANT_FALSE);
    if (SUCCEEDED(hr)) looked_ = true;
    // Polled even when the first look failed: one link error at start must not end the events.
    HRESULT started = StartUpdateThread();
    return FAILED(hr) ? hr : started;
}

HRESULT CQXASystemEvents::UpdateItems(VARIANT_BOOL fireEvents, ULONG, VARIANT_BOOL) {
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(ProcessCommHandler().Get(), true, kSystemEventsRequest,
                                       sizeof kSystemEventsRequest, &reply);
    if (FAILED(hr)) return hr;
    if (reply.Empty() || reply.Type() != kSystemEventsReply) return E_FAIL;
    const size_t words = reply.DataCount() / 2;  // whole words only
    if (words == 0) return hr;
    SYSTEMTIME now;
    GetLocalTime(&now);
    VARIANT time;
    VariantInit(&time);
    V_VT(&time) = VT_DATE;
    SystemTimeToVariantTime(&now, &V_DATE(&time));
    for (size_t i = 0; i < words; ++i) {
        VARIANT code;
        VariantInit(&code);
        V_VT(&code) = VT_I4;
        V_I4(&code) = reply.Data(2 * i) << 8 | reply.Data(2 * i + 1);
        AppendEvent(code, time, fireEvents != VARIANT_FALSE);
    }
    return hr;
}

STDMETHODIMP CQXASystemEvents::AddEvent(VARIANT code, VARIANT time, VARIANT_BOOL, VARIANT_BOOL fireEvent) {
    // Every sink and rule hears a fired event as the controller's, and a kept one is read as
    // the controller's: only the service's own code adds one, never a client in another process.
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return AppendEvent(code, time, fireEvent != VARIANT_FALSE);
}

HRESULT CQXASystemEvents::AppendEvent(const VARIANT& code, const VARIANT& time, bool fireEvent) {
    velmora::Variant word;
    RETURN_IF_FAILED(VariantChangeType(word.Get(), const_cast<VARIANT*>(&code), 0, VT_I4));
    ComPtr<IQXASystemEvent> event;
    RETURN_IF_FAILED(CoCreateInstance(GetSystemEventClsid(static_cast<USHORT>(V_I4(word.Get()))), nullptr,
                                      CLSCTX_INPROC_SERVER, __uuidof(IQXASystemEvent), event.ReceiveVoid()));
    {
        velmora::ServiceCall own;  // the event's values are set by the collection's own code
        ItemMutexLock mutex(itemMutex_, INFINITE);
        velmora::Variant index(static_cast<LONG>(Items()->size() + 1));
        event->put_Index(*index.Get());
        event->put_Time(time);
        event->put_Code(code);
        velmora::CritSecLock lock(fieldLock_);
        auto grown = std::make_shared<CollectionItems>(*items_);
        grown->push_back(ComPtr<IDispatch>(event.Get()));
        items_ = std::move(grown);
    }
    if (fireEvent) {
        ComPtr<IQXAServer> root = ProcessRootServer();
        if (root) static_cast<CQXAServer*>(root.Get())->FireWhenInteractive(event.Get());
    }
    return S_OK;
}

STDMETHODIMP CQXASystemEvents::ClearLog() { return S_OK; }
