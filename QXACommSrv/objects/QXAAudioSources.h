// CQXAAudioSources: the root object's collection of audio sources, each refreshed by the metadata
// exchange of its own; its changes go to _DQXAAudioSourceEvents sinks and the
// OnAudioSourceChange callback.
#pragma once
#include "AudioCollectionImpl.h"
#include "com/ComObject.h"

class CQXAAudioSources
    : public velmora::ComObjectRoot,
      public AudioCollectionImpl<CQXAAudioSources, IQXAAudioSources, 254, _DQXAAudioSourceEvents> {
public:
    BEGIN_COM_MAP(CQXAAudioSources)
        COM_INTERFACE(IQXAAudioSources)
        COM_INTERFACE2(IQXACollection, IQXAAudioSources)
        COM_INTERFACE2(IDispatch, IQXAAudioSources)
        COM_INTERFACE(ISupportErrorInfo)
        COM_INTERFACE(IConnectionPointContainer)
        COM_INTERFACE(IProvideClassInfo2)
        COM_INTERFACE2(IProvideClassInfo, IProvideClassInfo2)
    END_COM_MAP()

    static const char* GetXMLTag() { return "AUDIOSOURCES"; }
    static const CLSID& ClassId() { return CLSID_QXAAudioSources; }

    // The metadata exchange of one source: every record up to the end, each acknowledged.
    HRESULT UpdateItem(USHORT number, IDispatch* item);

    static HRESULT FireGeneric(_DQXAAudioSourceEvents* sink, DISPID dispid, IDispatch* source) {
        return sink->OnAudioSourceChange(dispid, source);
    }
    // Only the generic method is ever called.
    static bool HasSpecific(DISPID) { return false; }
    static HRESULT FireSpecific(_DQXAAudioSourceEvents*, DISPID, IDispatch*) { return S_OK; }

    // IQXAAudioSources
    STDMETHODIMP put_OnAudioSourceChange(VARIANT callback) override { return SetChangeCallback(callback); }
};
