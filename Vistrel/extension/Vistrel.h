// CVistrel: the video extension. One object per process (the singleton factory): the service's
// extension host starts it, the record-video action finds the same object, and the video settings
// page edits it across processes. It keeps the video settings in HKLM SOFTWARE\Corvella\Vistrel
// and drives the media encoder through one driver, chosen for the installed encoder version.
//
// Settings are guarded by the object's lock; the driver is shared out under it and called
// without it, so a recording or an encoder call never holds up a reader of the settings, and Stop
// can drop the driver while a call on it finishes.
#pragma once
#include "VistrelLib.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

#include <memory>
#include <string>

namespace vistrel {

class CEncoderTuner;

// "3, 0, 9127, 0" or "3.0.9127.0" -> "3.0.9127.0".
std::wstring JoinVersionTokens(const char* text);

class CVistrel : public velmora::ComObjectRoot, public velmora::DispatchImpl<IVistrel>, public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CVistrel)
        COM_INTERFACE(IVistrel)
        COM_INTERFACE2(IQXAServerExtension, IVistrel)
        COM_INTERFACE2(IDispatch, IVistrel)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // IQXAServerExtension
    STDMETHODIMP get_Name(BSTR* name) override;
    STDMETHODIMP get_SettingsUI(GUID* clsid) override;
    STDMETHODIMP Start(IQXAServer* server) override;
    STDMETHODIMP ServerStatusChange(ServerStatus status) override;
    STDMETHODIMP Stop() override;

    // IVistrel
    STDMETHODIMP put_VideoInput(BSTR value) override;
    STDMETHODIMP get_VideoInput(BSTR* value) override;
    STDMETHODIMP put_AudioInput(BSTR value) override;
    STDMETHODIMP get_AudioInput(BSTR* value) override;
    STDMETHODIMP put_ConfigurationProfile(BSTR value) override;
    STDMETHODIMP get_ConfigurationProfile(BSTR* value) override;
    STDMETHODIMP put_TunerMode(LONG value) override;
    STDMETHODIMP get_TunerMode(LONG* value) override;
    STDMETHODIMP put_BroadcastURL(BSTR value) override;
    STDMETHODIMP get_BroadcastURL(BSTR* value) override;
    STDMETHODIMP put_Enabled(VARIANT_BOOL value) override;
    STDMETHODIMP get_Enabled(VARIANT_BOOL* value) override;
    STDMETHODIMP put_AutoStart(VARIANT_BOOL value) override;
    STDMETHODIMP get_AutoStart(VARIANT_BOOL* value) override;
    STDMETHODIMP put_Channel(LONG value) override;
    STDMETHODIMP get_Channel(LONG* value) override;
    STDMETHODIMP put_Port(LONG value) override;
    STDMETHODIMP get_Port(LONG* value) override;
    STDMETHODIMP get_TunerSupport(VARIANT_BOOL* value) override;
    STDMETHODIMP get_EncoderStatus(LONG* value) override;
    STDMETHODIMP get_Version(BSTR* value) override;
    STDMETHODIMP InitializeEncoder() override;
    STDMETHODIMP StartEncoder() override;
    STDMETHODIMP StopEncoder() override;
    STDMETHODIMP ControlEncoder(LONG command) override;
    STDMETHODIMP RecordStart(LONG channel, UINT durationMs, BSTR fileName) override;
    STDMETHODIMP RecordStop() override;

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, IID_IVistrel) ? S_OK : S_FALSE;
    }

    HRESULT LoadSettings();
    HRESULT SaveSettings();

private:
    HRESULT CreateEncoderTuner();
    std::shared_ptr<CEncoderTuner> Driver();
    HRESULT PutString(velmora::Bstr& member, BSTR value);
    HRESULT GetString(const velmora::Bstr& member, BSTR* value);
    // A plain property under the lock.
    template <typename T>
    HRESULT PutValue(T& member, T value) {
        velmora::CritSecLock hold(lock_);
        member = value;
        return S_OK;
    }
    template <typename T>
    HRESULT GetValue(const T& member, T* value) {
        if (!value) return E_POINTER;
        velmora::CritSecLock hold(lock_);
        *value = member;
        return S_OK;
    }

    velmora::CritSec lock_;
    std::shared_ptr<CEncoderTuner> driver_;
    velmora::Bstr videoInput_, audioInput_, configurationProfile_, broadcastUrl_;
    LONG port_ = 8080;
    VARIANT_BOOL enabled_ = VARIANT_TRUE;
    VARIANT_BOOL autoStart_ = VARIANT_TRUE;
    LONG tunerMode_ = 0;
    DWORD pixelFormat_ = 0;
    LONG channel_ = 4;
};

}  // namespace vistrel
