#include "EncoderEventSink.h"
#include "EncoderTuner.h"

namespace vistrel {

namespace {
constexpr DISPID kOnStateChange = 0x47E;
constexpr DISPID kOnError = 0x47F;
constexpr DISPID kOnIndexerStateChange = 0x485;
}  // namespace

void EncoderEventSink::Detach() {
    velmora::CritSecLock hold(lock_);
    owner_ = nullptr;
}

STDMETHODIMP EncoderEventSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID__IWMEncoderEvents)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) EncoderEventSink::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

STDMETHODIMP EncoderEventSink::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP EncoderEventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP EncoderEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

STDMETHODIMP EncoderEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                      EXCEPINFO*, UINT*) {
    if (result) VariantInit(result);
    if (id != kOnStateChange && id != kOnError && id != kOnIndexerStateChange) return S_OK;
    if (!params) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive last first.
    if (id == kOnStateChange) {
        velmora::Variant state;
        if (params->cArgs != 1 || FAILED(VariantChangeType(state.Receive(), &params->rgvarg[0], 0, VT_I4)))
            return S_OK;
        velmora::CritSecLock hold(lock_);
        if (owner_) owner_->OnEncoderStateChange(V_I4(state.Get()));
        return S_OK;
    }
    if (id == kOnError) {
        if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        velmora::Variant hr;
        if (FAILED(VariantChangeType(hr.Receive(), &params->rgvarg[0], 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        velmora::CritSecLock hold(lock_);
        if (owner_) owner_->OnEncoderError(V_I4(hr.Get()));
        return S_OK;
    }
    if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    velmora::Variant state, file;
    if (FAILED(VariantChangeType(state.Receive(), &params->rgvarg[1], 0, VT_I4))) return DISP_E_TYPEMISMATCH;
    VariantChangeType(file.Receive(), &params->rgvarg[0], 0, VT_BSTR);
    velmora::CritSecLock hold(lock_);
    if (owner_) owner_->OnIndexerStateChange(V_I4(state.Get()), file.Type() == VT_BSTR ? V_BSTR(file.Get()) : nullptr);
    return S_OK;
}

}  // namespace vistrel
