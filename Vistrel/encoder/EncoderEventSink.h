// The drivers' sink of the encoder's events, an automation interface: it answers the interface
// the encoder's own connection point names, and acts on OnError, OnIndexerStateChange and a stop
// the driver did not ask for. It lives as long as the encoder holds it; the driver detaches it
// before it goes, and an event under way finishes first.
#pragma once
#include "com/Holders.h"

#include <ocidl.h>

#include <atomic>

namespace vistrel {

class CEncoderTuner;

// The encoder's connection point of its events and the interface it names: the one its type
// library calls by the events' name, else the only one it has.
HRESULT FindEncoderEvents(IDispatch* encoder, IConnectionPoint** point, IID* events);

class EncoderEventSink final : public IDispatch {
public:
    EncoderEventSink(CEncoderTuner* owner, REFIID events) : events_(events), owner_(owner) {}

    void Detach();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO*, UINT*) override;

private:
    ~EncoderEventSink() = default;
    const IID events_;
    std::atomic<ULONG> refs_{1};
    velmora::CritSec lock_;
    CEncoderTuner* owner_;
};

}  // namespace vistrel
