// CQXAServer: the controller's date, time and system status, and the setting of its clock (on
// request, at start when SetControllerTime is on, and every local midnight after that).
#include "QXAServer.h"
#include "ControllerMessage.h"
#include "ServiceResources.h"
#include "helpers/CommonHelpers.h"
#include "QXACommSrvResIds.h"

using namespace velmora;

namespace {

// A status read within 1500 ms of the last request gets the cached copy instead of a new exchange:
// with a request at tick 10000, a read at 11500 reuses the cache and one at 11501 asks the
// controller again.
constexpr ULONGLONG kStatusReuseMs = 1500;

// Fills `value` as a VT_DATE and always returns S_OK, so the getters can return its result
// directly.
HRESULT SetDate(VARIANT* value, DOUBLE date) {
    VariantInit(value);
    V_VT(value) = VT_DATE;
    V_DATE(value) = date;
    return S_OK;
}

// The platform's conversion rolls days over (31 February becomes 2 March): a controller date
// that is no calendar date is refused here instead.
bool IsCalendarDate(const SYSTEMTIME& t) {
    // February is listed with 29 days; the leap test below lowers that to 28 in other years.
    static const BYTE kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The year is not checked here, while month 0, day 0, hour 24 and minute or second 60 are all
    // refused.
    if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59) return false;
    // Gregorian rule: a year divisible by 100 is a leap year only when it is also divisible by
    // 400.
    const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    return t.wDay <= (t.wMonth == 2 && !leap ? 28 : kDays[t.wMonth - 1]);
}

}  // namespace

// The statusRefresh_ lock is held across the whole exchange, so a second reader waits and then
// finds the timestamp fresh and takes the cached copy. With no handler, the cached status is
// returned with S_FALSE.
HRESULT CQXAServer::GetSystemStatus(SystemStatusCache* status) {
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    CritSecLock refresh(statusRefresh_);
    {
        CritSecLock lock(state_);
        const ULONGLONG now = GetTickCount64();
        if (!handler || (statusRequested_ && now - lastStatusRequest_ <= kStatusReuseMs)) {
            *status = systemStatus_;
            return handler ? S_OK : S_FALSE;
        }
        // The time is stamped before the request goes out, so a failed request also holds off new
        // ones for the reuse window, and readers in that window get the older cache.
        statusRequested_ = true;
        lastStatusRequest_ = now;
    }
    ControllerReply reply;
    // On failure systemStatus_ keeps its previous contents.
    RETURN_IF_FAILED(SendControllerRequest(handler.Get(), true, kSystemStatusRequest, sizeof kSystemStatusRequest,
                                           &reply));
    SystemStatusCache fresh;
    RETURN_IF_FAILED(DecodeSystemStatus(reply, &fresh));
    CritSecLock lock(state_);
    systemStatus_ = fresh;
    *status = fresh;
    return S_OK;
}

STDMETHODIMP CQXAServer::get_Date(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    SystemStatusCache status;
    RETURN_IF_FAILED(GetSystemStatus(&status));
    SYSTEMTIME when = status.dateTime;
    // Milliseconds are dropped, so the VT_DATE carries whole seconds.
    when.wMilliseconds = 0;
    DOUBLE date = 0;
    // A clock that is not set, or a date that is no calendar date, reads as a text.
    if (status.dateValid && IsCalendarDate(when) && SystemTimeToVariantTime(&when, &date)) return SetDate(value, date);
    BSTR text = SysAllocString(LoadServiceString(IDS_CONTROLLER_DATE_NOT_SET).c_str());
    if (!text) return E_OUTOFMEMORY;
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = text;
    return S_OK;
}

STDMETHODIMP CQXAServer::get_DaylightSavings(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    SystemStatusCache status;
    RETURN_IF_FAILED(GetSystemStatus(&status));
    *value = status.daylightSaving > 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CQXAServer::get_Sunrise(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    SystemStatusCache status;
    RETURN_IF_FAILED(GetSystemStatus(&status));
    return SetDate(value, TimeOfDayDate(status.sunrise));
}

STDMETHODIMP CQXAServer::get_Sunset(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    SystemStatusCache status;
    RETURN_IF_FAILED(GetSystemStatus(&status));
    return SetDate(value, TimeOfDayDate(status.sunset));
}

STDMETHODIMP CQXAServer::get_BatteryLevel(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    SystemStatusCache status;
    RETURN_IF_FAILED(GetSystemStatus(&status));
    V_VT(value) = VT_I4;
    V_I4(value) = status.battery;
    return S_OK;
}

STDMETHODIMP CQXAServer::get_TimeZone(VARIANT* value) {
    if (!value) return E_POINTER;
    // Read from the stored system setup through SetupItem, with the item's key passed as a VT_I4
    // variant.
    return SetupItem(*Variant(LONG(sikTimeZone)).Get(), value);
}

STDMETHODIMP CQXAServer::get_TemperatureFormat(VARIANT* value) {
    if (!value) return E_POINTER;
    return SetupItem(*Variant(LONG(sikTemperatureFormat)).Get(), value);
}

STDMETHODIMP CQXAServer::SetControllerTimeNow() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    TIME_ZONE_INFORMATION zone;
    // Daylight time counts only when the platform reports it as currently in effect; standard time
    // or an unknown zone sends false.
    const bool daylight = GetTimeZoneInformation(&zone) == TIME_ZONE_ID_DAYLIGHT;
    BYTE frame[kSetTimeFrameLength];
    BuildSetTimeFrame(now, daylight, frame);

    ControllerReply reply;
    HRESULT hr = SendControllerRequest(CurrentHandler().Get(), true, frame, sizeof frame, &reply);
    // An answer other than an acknowledgement is reported as CO_E_NOT_SUPPORTED.
    if (SUCCEEDED(hr) && !reply.IsAck()) hr = CO_E_NOT_SUPPORTED;
    if (FAILED(hr))
        WriteServerLogError("QXACommSrv", "Server", "Failed to set controller time", ServiceResourceModule(), hr);
    // The next local midnight, whether this setting worked or not.
    const HRESULT armed = ArmDailyClock(MillisecondsToMidnight(now));
    // Only an out-of-memory result from arming replaces the setting's result; E_ABORT from a
    // closed clock is dropped.
    return armed == E_OUTOFMEMORY ? armed : hr;
}

// The clock's worker calls SetControllerTimeNow, which arms the clock again, so each run schedules
// the next midnight. The clock is made once, under state_, and nothing is armed once clockClosed_
// is set.
HRESULT CQXAServer::ArmDailyClock(ULONGLONG delayMs) {
    CritSecLock lock(state_);
    if (clockClosed_) return E_ABORT;
    if (!dailyClock_) {
        // The worker runs while the object lives: FinalRelease ends it before anything else.
        dailyClock_.reset(new (std::nothrow) DailyClock([this] { SetControllerTimeNow(); }));
        if (!dailyClock_) return E_OUTOFMEMORY;
    }
    return dailyClock_->Arm(delayMs);
}
