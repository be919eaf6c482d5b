/*
 * Implements the "Record Video" rule action, which keeps a channel and a record duration in
 * atomics, persists them under names through the property map, and marks itself dirty on each
 * change. When its rule fires, InvokeHandler builds a clip name from the rule's last occurrence
 * and name and asks a Vistrel object to start recording it.
 */
#include "EventVideoHandler.h"
#include "ClipNames.h"
#include "com/CallerAccess.h"

namespace vistrel {

namespace {
// These are the persisted names, which the property map ties to the dispatch ids of the properties
// they hold.
const wchar_t kPersistedChannel[] = L"Channel";
const wchar_t kPersistedRecordDuration[] = L"RecordDuration";
constexpr DWORD kActivationContext = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// n counts the terminator, so the string is sized n - 1 and the second call writes the terminator
// into the string's own trailing slot. If n is 0 or 1 (a failed conversion or empty text), the
// result is empty.
std::wstring Wide(const char* text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
    return out;
}
}  // namespace

const PropertyMapEntry* CEventVideoHandler::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedChannel, 0x503, IEventVideoHandler),
        PROPERTY_MAP_PROPERTY(kPersistedRecordDuration, 0x504, IEventVideoHandler),
        PROPERTY_MAP_END(),
    };
    return map;
}

std::wstring RecordFileName(const VARIANT& lastOccurred, BSTR ruleName) {
    // A value that is not a date becomes 0.0, the zero date.
    DATE date = V_VT(&lastOccurred) == VT_DATE ? V_DATE(&lastOccurred) : 0.0;
    SYSTEMTIME time{};
    VariantTimeToSystemTime(date, &time);
    char day[32] = "", clock[32] = "";
    // The fixed pictures give six digits for the day and six for the time, with no AM/PM marker.
    GetDateFormatA(LOCALE_USER_DEFAULT, 0, &time, "MMddyy", day, sizeof day);
    GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOTIMEMARKER, &time, "HHmmss", clock, sizeof clock);
    std::wstring name = L"Evnt_" + Wide(day) + Wide(clock) + L"_";
    // A rule's name is the user's text: it may not carry the clip out of the video folder.
    if (ruleName) name += ReducedFileName(std::wstring(ruleName, SysStringLen(ruleName)));
    return name + L".wmv";
}

STDMETHODIMP CEventVideoHandler::get_Name(BSTR* name) {
    if (!name) return E_POINTER;
    *name = SysAllocString(L"Record Video");
    return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CEventVideoHandler::CreateNew(IDispatch** handler) {
    if (!handler) return E_POINTER;
    *handler = nullptr;
    return velmora::ComObject<CEventVideoHandler>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(handler));
}

// Serves the event manager: a client in another process records no clip for an event the
// controller never raised.
STDMETHODIMP CEventVideoHandler::InvokeHandler(IEventRule* rule, IUnknown*) {
    // The caller check comes before any argument is touched, so a refused caller gets only its
    // failure.
    RETURN_IF_FAILED(velmora::ServiceOnly());
    if (!rule) return E_POINTER;
    velmora::ComPtr<IVistrel> vistrel;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_Vistrel, nullptr, kActivationContext, IID_IVistrel, vistrel.ReceiveVoid()));
    velmora::Variant lastOccurred;
    // Failed reads leave the variant empty and the name null, which gives the zero date and no
    // name part.
    rule->get_LastOccurred(lastOccurred.Receive());
    velmora::Bstr ruleName;
    rule->get_Name(ruleName.Receive());
    velmora::Bstr file(RecordFileName(*lastOccurred.Get(), ruleName.Get()).c_str());
    // Both atomics are read once, at the moment of the call.
    return vistrel->RecordStart(channel_, static_cast<UINT>(duration_.load()), file.Get());
}

STDMETHODIMP CEventVideoHandler::put_Channel(LONG channel) {
    channel_ = channel;
    // Each setter marks the object dirty, so the next save writes the new value.
    PersistDirtyFlag() = true;
    return S_OK;
}

// The whole value: -1 ("leave the channel alone") and channels above 65535 survive the rule file.
STDMETHODIMP CEventVideoHandler::get_Channel(LONG* channel) {
    if (!channel) return E_POINTER;
    *channel = channel_;
    return S_OK;
}

STDMETHODIMP CEventVideoHandler::put_RecordDuration(LONG duration) {
    duration_ = duration;
    PersistDirtyFlag() = true;
    return S_OK;
}

STDMETHODIMP CEventVideoHandler::get_RecordDuration(LONG* duration) {
    if (!duration) return E_POINTER;
    *duration = duration_;
    return S_OK;
}

}  // namespace vistrel
