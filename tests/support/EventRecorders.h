// Recorders of what the root object fires: script callbacks (one per label) and a sink of
// _DQXAServerEvents, all writing into one journal in the order they are called.
#pragma once
#include "QXACommSrv.h"
#include "com/Holders.h"

#include <mutex>
#include <string>
#include <vector>

// A journal shared by every recorder. Callbacks may arrive on other threads, so each Add and each
// read of the entries happens under lock_.
class Heard {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> g(lock_);
        entries_.push_back(what);
    }
    // Polls every 20 ms until at least n entries have arrived or timeoutMs has passed, then
    // returns a copy of all entries either way, so the caller must check the count itself. With
    // the default 10000 the loop checks about 501 times. Only the Sleep steps are counted, so the
    // real wait can run longer.
    std::vector<std::string> WaitFor(size_t n, DWORD timeoutMs = 10000) {
        for (DWORD waited = 0;; waited += 20) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (entries_.size() >= n || waited >= timeoutMs) return entries_;
            }
            Sleep(20);
        }
    }

private:
    std::mutex lock_;
    std::vector<std::string> entries_;
};

// A script callback: its default method is called with the event.
class EventCallback : public IDispatch {
public:
    EventCallback(Heard* heard, std::string label) : heard_(heard), label_(std::move(label)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // No count is kept: AddRef always answers 2 and Release always 1, and nothing deletes the
    // object. It must outlive every holder, for example by living for the whole test.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Ignores the dispid and the call flags. Only a call with exactly one VT_DISPATCH argument is
    // read; anything else records the type as "?".
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        // The event's Type: a security-log event's or a system event's.
        std::string type = "?";
        IDispatch* event = params && params->cArgs == 1 && V_VT(&params->rgvarg[0]) == VT_DISPATCH
                               ? V_DISPATCH(&params->rgvarg[0])
                               : nullptr;
        velmora::ComPtr<IQXAEvent> logEvent;
        velmora::ComPtr<IQXASystemEvent> systemEvent;
        velmora::Variant t;
        // Tries the security-log interface first and the system-event interface second. If neither
        // is found, t is left as it was.
        if (event && SUCCEEDED(event->QueryInterface(__uuidof(IQXAEvent), logEvent.ReceiveVoid())))
            logEvent->get_Type(t.Get());
        else if (event && SUCCEEDED(event->QueryInterface(__uuidof(IQXASystemEvent), systemEvent.ReceiveVoid())))
            systemEvent->get_Type(t.Get());
        // Converts in place, so a Type of any numeric variant kind reads as an integer. An entry
        // looks like "callback <label> 5".
        if (SUCCEEDED(VariantChangeType(t.Get(), t.Get(), 0, VT_I4))) type = std::to_string(V_I4(t.Get()));
        heard_->Add("callback " + label_ + " " + type);
        return S_OK;
    }

private:
    Heard* heard_;
    std::string label_;
};

// Records only which event fired, as "sink <method name>", and ignores the event object. Reference
// counting works as in EventCallback.
class EventSink : public _DQXAServerEvents {
public:
    explicit EventSink(Heard* heard) : heard_(heard) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(_DQXAServerEvents)) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
#define SINK_EVENT(name) STDMETHODIMP name(IDispatch*) override { heard_->Add("sink " #name); return S_OK; }
    SINK_EVENT(OnEvent) SINK_EVENT(OnAccessEvent) SINK_EVENT(OnAlarmEvent) SINK_EVENT(OnArmEvent)
    SINK_EVENT(OnBypassEvent) SINK_EVENT(OnMessageEvent) SINK_EVENT(OnRestoreEvent) SINK_EVENT(OnTroubleEvent)
    SINK_EVENT(OnSystemEvent) SINK_EVENT(OnSystemAlarmActivate) SINK_EVENT(OnSystemALCUPBSwitchPress)
    SINK_EVENT(OnSystemAllOnOff) SINK_EVENT(OnSystemBatteryStatus) SINK_EVENT(OnSystemComposeCodeReceived)
    SINK_EVENT(OnSystemDCMStatusChange) SINK_EVENT(OnSystemEnergyCostChange) SINK_EVENT(OnSystemMacroButton)
    SINK_EVENT(OnSystemPhoneLineStatusChange) SINK_EVENT(OnSystemPowerStatusChange)
    SINK_EVENT(OnSystemSecurityArming) SINK_EVENT(OnSystemUnitStatusChange) SINK_EVENT(OnSystemUPBLink)
    SINK_EVENT(OnSystemX10CodeReceived) SINK_EVENT(OnSystemZoneStatusChange)
#undef SINK_EVENT
    STDMETHODIMP OnServerStatusChange(ServerStatus) override { return S_OK; }

private:
    Heard* heard_;
};

