// CQXAAudioZones: the root object's collection of audio zones, polled every second when the
// controller has an audio system; its changes go to _DQXAAudioZoneEvents sinks and the
// OnAudioZoneChange callback.
#pragma once
#include "AudioCollectionImpl.h"
#include "com/ComObject.h"

class CQXAAudioZones : public velmora::ComObjectRoot,
                       public AudioCollectionImpl<CQXAAudioZones, IQXAAudioZones, 255, _DQXAAudioZoneEvents> {
public:
    BEGIN_COM_MAP(CQXAAudioZones)
        COM_INTERFACE(IQXAAudioZones)
        COM_INTERFACE2(IQXACollection, IQXAAudioZones)
        COM_INTERFACE2(IDispatch, IQXAAudioZones)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IConnectionPointContainer)
        COM_INTERFACE(IProvideClassInfo2)
        COM_INTERFACE2(IProvideClassInfo, IProvideClassInfo2)
    END_COM_MAP()

    static const char* GetXMLTag() { return "AUDIOZONES"; }
    static const CLSID& ClassId() { return CLSID_QXAAudioZones; }

    // 5A 03 31; zones from 256 on are never asked.
    HRESULT GetStatusRequest8(BYTE* frame) {
        frame[0] = kMessageStart;
        frame[1] = 0x03;
        frame[2] = cmtRequestAudioZoneStatus;
        return S_OK;
    }

    static HRESULT FireGeneric(_DQXAAudioZoneEvents* sink, DISPID dispid, IDispatch* zone) {
        return sink->OnAudioZoneChange(dispid, zone);
    }
    static bool HasSpecific(DISPID dispid) { return dispid >= 0x650 && dispid <= 0x653; }
    static HRESULT FireSpecific(_DQXAAudioZoneEvents* sink, DISPID dispid, IDispatch* zone);

    // IQXAAudioZones
    STDMETHODIMP put_PowerStatus(PowerStatus status) override;
    STDMETHODIMP put_MuteStatus(MuteStatus status) override;
    STDMETHODIMP put_OnAudioZoneChange(VARIANT callback) override { return SetChangeCallback(callback); }

private:
    HRESULT CommandAllZones(BYTE parameter1);
};
