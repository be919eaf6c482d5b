// The drivers' sink of the encoder's events (_IWMEncoderEvents, an automation interface): only
// OnError, OnIndexerStateChange and a stop the driver did not ask for act. It lives as long as the encoder holds it; the driver
// detaches it before it goes, and an event under way finishes first.
#pragma once
#include "com/Holders.h"

#include <atomic>

namespace vistrel {

class CEncoderTuner;

class EncoderEventSink final : public IDispatch {
public:
    explicit EncoderEventSink(CEncoderTuner* owner) : owner_(owner) {}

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
    std::atomic<ULONG> refs_{1};
    velmora::CritSec lock_;
    CEncoderTuner* owner_;
};

}  // namespace vistrel
