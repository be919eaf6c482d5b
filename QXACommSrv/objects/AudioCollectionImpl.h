// What the audio-source and audio-zone collections share beyond the collection template: their
// own connection point and script callback, IProvideClassInfo2, and the firing of the changes
// their elements' records made.
//
// An element's record parser only notes which fields changed (IAudioElementChanges); the
// collection fires them once the exchange is over and no lock is held (neither the link's atomic
// request nor the item mutex), so a sink or a callback may call back into the collection, read
// another element or send a command from any thread.
//
// A class T derives from ComObjectRoot and AudioCollectionImpl<T, ItsInterface, nameType, Events>
// and provides, beside what the collection template asks:
//   static const CLSID& ClassId();
//   static HRESULT FireGeneric(Events* sink, DISPID dispid, IDispatch* element);
//   static bool HasSpecific(DISPID dispid);
//   static HRESULT FireSpecific(Events* sink, DISPID dispid, IDispatch* element);
#pragma once
#include "CollectionImpl.h"
#include "com/ConnectionPoint.h"
#include "com/ScriptCallback.h"

#include <atomic>
#include <vector>

// Internal to the service: never marshalled, so an element from another process has none.
struct IAudioElementChanges : public IUnknown {
    // Hands over the dispids of the fields changed since the last call, oldest first.
    virtual void STDMETHODCALLTYPE TakeChanges(std::vector<DISPID>* changes) = 0;
};
__CRT_UUID_DECL(IAudioElementChanges, 0xe0b39e32, 0x7d5a, 0x4a6a, 0xb0, 0x23, 0xb4, 0xad, 0x68, 0xe5, 0x65, 0x49)

// The record layouts' limits, shared with the tests.
constexpr ULONG kMaxMetadataRecords = 256;  // one exchange; a source has 256 field numbers

namespace audio_detail {
// The controller's audio system as the root object's setup has it: the default interval.
DWORD DefaultAudioInterval();
// Invokes a script callback as its default method with (dispid, element).
HRESULT InvokeChangeCallback(IDispatch* callback, DISPID dispid, IDispatch* element);
}  // namespace audio_detail

template <class T, class Iface, BYTE NameType, class Events>
class AudioCollectionImpl : public IQXACollectionImpl<T, Iface, NameType>,
                            public velmora::ConnectionPointContainerImpl,
                            public IProvideClassInfo2 {
    using Base = IQXACollectionImpl<T, Iface, NameType>;

public:
    static DWORD DefaultUpdateInterval() { return audio_detail::DefaultAudioInterval(); }
    static bool DefaultIntervalIsEmpty() { return false; }

    // IProvideClassInfo2
    STDMETHODIMP GetClassInfo(ITypeInfo** info) override {
        if (!info) return E_POINTER;
        return velmora::GetModuleTypeInfo(T::ClassId(), info);
    }
    STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override {
        if (!guid) return E_POINTER;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
            *guid = GUID_NULL;
            return E_INVALIDARG;
        }
        *guid = __uuidof(Events);
        return S_OK;
    }

    // A metadata exchange under way sees the request and ends early, so the wait for the thread
    // is short; once the thread is gone, scripts may update again.
    HRESULT StopUpdating() {
        ++stopRequests_;
        const HRESULT hr = Base::StopUpdating();
        --stopRequests_;
        return hr;
    }

    // The template's round (or one element), then the changes it brought, fired with no lock held.
    HRESULT UpdateItems(VARIANT_BOOL fireEvents, ULONG index, VARIANT_BOOL tryOnly) {
        const HRESULT hr = Base::UpdateItems(fireEvents, index, tryOnly);
        FirePendingChanges();
        return hr;
    }

    // A dispatch value replaces the caller's script callback, null clears it, anything else is refused.
    HRESULT SetChangeCallback(const VARIANT& value) { return callback_.Set(value); }

    // Generic method on every sink, the script callbacks, then the class's specific method: the
    // service's own at once, a client's in its own queue (which keeps this order), each call
    // holding the element.
    void FireChange(DISPID dispid, IDispatch* element) {
        const velmora::ComPtr<IDispatch> held(element);
        events_.template Fire<Events>(
            [dispid, held](Events* sink) { return T::FireGeneric(sink, dispid, held.Get()); });
        callback_.Fire([dispid, held](IDispatch* callback, bool*) {
            return audio_detail::InvokeChangeCallback(callback, dispid, held.Get());
        });
        if (T::HasSpecific(dispid)) {
            events_.template Fire<Events>(
                [dispid, held](Events* sink) { return T::FireSpecific(sink, dispid, held.Get()); });
        }
    }

    bool StopRequested() const { return stopRequests_.load() != 0; }

protected:
    AudioCollectionImpl() : events_(this, __uuidof(Events)) { AddConnectionPoint(&events_); }
    ~AudioCollectionImpl() {
        events_.UnadviseAll();
        callback_.Clear();
    }

    void FirePendingChanges() {
        std::shared_ptr<const CollectionItems> items = this->Items();
        for (const auto& item : *items) {
            velmora::ComPtr<IAudioElementChanges> element;
            if (FAILED(item->QueryInterface(__uuidof(IAudioElementChanges), element.ReceiveVoid()))) continue;
            std::vector<DISPID> changes;
            element->TakeChanges(&changes);
            for (DISPID dispid : changes) FireChange(dispid, item.Get());
        }
    }

    velmora::ConnectionPoint events_;
    velmora::ScriptCallback callback_;
    std::atomic<int> stopRequests_{0};
};
