#include "AudioCollectionImpl.h"
#include "UnitImpl.h"

namespace audio_detail {

DWORD DefaultAudioInterval() { return UnitsHaveAudioSystem() ? 1000 : 0; }

HRESULT InvokeChangeCallback(IDispatch* callback, DISPID dispid, IDispatch* element) {
    // Arguments go in reverse: the dispid first for the script.
    VARIANT args[2];
    V_VT(&args[0]) = VT_DISPATCH;
    V_DISPATCH(&args[0]) = element;
    V_VT(&args[1]) = VT_I4;
    V_I4(&args[1]) = dispid;
    DISPPARAMS params = {args, nullptr, 2, 0};
    velmora::Variant result;
    try {
        return callback->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.Get(),
                                nullptr, nullptr);
    } catch (...) {
        // A callback that throws does not stop the firing.
        return S_OK;
    }
}

}  // namespace audio_detail
