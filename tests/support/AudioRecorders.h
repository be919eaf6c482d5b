// Recorders of what the audio collections fire: sinks of both outgoing interfaces and a script
// callback, writing into one journal (Heard) in call order, e.g. "change 652 zone 2",
// "callback 652 zone 2", "volume zone 2". Each reads the element's ID back as it is called, so a
// sink in another process also shows that the service holds no lock while it calls out.
#pragma once
#include "EventRecorders.h"

#include <atomic>
#include <cstdio>

inline std::string AudioElementLabel(IDispatch* element) {
    velmora::ComPtr<IQXACollectionElement> e;
    velmora::Variant id;
    if (!element || FAILED(element->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid())) ||
        FAILED(e->get_ID(id.Get())) || FAILED(VariantChangeType(id.Get(), id.Get(), 0, VT_I4)))
        return "?";
    return std::to_string(V_I4(id.Get()));
}

inline std::string AudioDispid(long dispid) {
    char text[16];
    snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(dispid));
    return text;
}

// Free-threaded, counted: a proxy may release it after the test's own reference is gone.
template <class Iface>
class AudioSinkBase : public Iface {
public:
    explicit AudioSinkBase(Heard* heard) : heard_(heard) {}
    virtual ~AudioSinkBase() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Iface)) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    void Add(const std::string& what, IDispatch* element) { heard_->Add(what + " " + AudioElementLabel(element)); }
    Heard* heard_;
    std::atomic<ULONG> refs_{1};
};

class AudioZoneSink : public AudioSinkBase<_DQXAAudioZoneEvents> {
public:
    using AudioSinkBase::AudioSinkBase;
    STDMETHODIMP OnAudioZoneChange(long dispid, IDispatch* zone) override {
        Add("change " + AudioDispid(dispid) + " zone", zone);
        return S_OK;
    }
    STDMETHODIMP OnAudioZonePowerStatusChange(IDispatch* zone) override { Add("power zone", zone); return S_OK; }
    STDMETHODIMP OnAudioZoneSourceChange(IDispatch* zone) override { Add("source zone", zone); return S_OK; }
    STDMETHODIMP OnAudioZoneVolumeLevelChange(IDispatch* zone) override { Add("volume zone", zone); return S_OK; }
    STDMETHODIMP OnAudioZoneMuteStatusChange(IDispatch* zone) override { Add("mute zone", zone); return S_OK; }
};

class AudioSourceSink : public AudioSinkBase<_DQXAAudioSourceEvents> {
public:
    using AudioSinkBase::AudioSinkBase;
    STDMETHODIMP OnAudioSourceChange(long dispid, IDispatch* source) override {
        Add("change " + AudioDispid(dispid) + " source", source);
        return S_OK;
    }
#define AUDIO_SOURCE_EVENT(name) \
    STDMETHODIMP name(IDispatch* source) override { Add(#name, source); return S_OK; }
    AUDIO_SOURCE_EVENT(OnAudioSourceMetadataChange) AUDIO_SOURCE_EVENT(OnAudioSourceSongTitleChange)
    AUDIO_SOURCE_EVENT(OnAudioSourceArtistChange) AUDIO_SOURCE_EVENT(OnAudioSourceGenreChange)
    AUDIO_SOURCE_EVENT(OnAudioSourceAlbumNameChange) AUDIO_SOURCE_EVENT(OnAudioSourceChannelNumberChange)
    AUDIO_SOURCE_EVENT(OnAudioSourceChannelNameChange)
#undef AUDIO_SOURCE_EVENT
};

// A script callback: called as its default method with (dispid, element), in that order.
class AudioCallback : public IDispatch {
public:
    explicit AudioCallback(Heard* heard) : heard_(heard) {}
    virtual ~AudioCallback() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        // Arguments arrive last first: rgvarg[1] is the dispid, rgvarg[0] the element.
        if (member != DISPID_VALUE || !(flags & DISPATCH_METHOD) || !params || params->cArgs != 2 ||
            V_VT(&params->rgvarg[1]) != VT_I4 || V_VT(&params->rgvarg[0]) != VT_DISPATCH) {
            heard_->Add("callback with unexpected arguments");
            return S_OK;
        }
        heard_->Add("callback " + AudioDispid(V_I4(&params->rgvarg[1])) + " " +
                    AudioElementLabel(V_DISPATCH(&params->rgvarg[0])));
        return S_OK;
    }

private:
    Heard* heard_;
    std::atomic<ULONG> refs_{1};
};
