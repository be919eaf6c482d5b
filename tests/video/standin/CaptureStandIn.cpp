// Stand-in capture devices, registered in DirectShow's video and audio input device categories
// so that the platform's own device enumerator lists them:
//   "Velmora Test Capture"  a TV card: one video capture pin, the TV tuner on the filter
//   "Velmora Test Camera"   a camera whose capture pin offers an interleaved stream
//   "Velmora Test Audio"    an audio input (listed only; nothing binds it)
// Tuner calls go to the stand-in's call log. For tests and the main job only; never shipped.
#include "EncoderStandIn.h"

#include <dshow.h>
#include <ks.h>
#include <ksproxy.h>
#include <uuids.h>

#include <atomic>
#include <string>

namespace standin {

namespace {

void Log(const std::wstring& line) { StandInCallLog(line); }

// Copies at most capacity − 1 characters and always writes the terminator, so capacity must be at
// least 1; with capacity 4, "Capture" becomes "Cap".
void CopyText(wchar_t* to, const wchar_t* from, size_t capacity) {
    size_t n = 0;
    for (; from[n] && n + 1 < capacity; ++n) to[n] = from[n];
    to[n] = L'\0';
}

// Builds a fresh task-memory media type of the given major type, YUY2 with fixed-size samples,
// which the caller owns and frees; returns null when the allocation fails.
AM_MEDIA_TYPE* NewMediaType(const GUID& major) {
    auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!mt) return nullptr;
    ZeroMemory(mt, sizeof *mt);
    mt->majortype = major;
    mt->subtype = MEDIASUBTYPE_YUY2;
    mt->bFixedSizeSamples = TRUE;
    // A 320 by 240 frame at YUY2's two bytes per pixel gives 320 × 240 × 2 = 153600 bytes per
    // sample.
    mt->lSampleSize = 320 * 240 * 2;
    return mt;
}

// Enumerates exactly one media type, built anew at each fetch; position_ 0 means it has not yet
// been handed out.
class MediaTypes final : public IEnumMediaTypes {
public:
    // Counted in g_objects while alive, as PinList and CaptureFilter are; CapturePin is not, being
    // part of its filter.
    explicit MediaTypes(const GUID& major) : major_(major) { ++g_objects; }
    ~MediaTypes() { --g_objects; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumMediaTypes)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }
    // Fills only types[0]: a first call with count 3 fetches 1 and returns S_FALSE, and every
    // later call fetches 0 until Reset.
    STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        ULONG n = 0;
        if (count > 0 && position_ == 0) {
            types[0] = NewMediaType(major_);
            n = 1;
            position_ = 1;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    // Skipping 1 from the start lands past the only type and still answers S_OK; skipping 2
    // answers S_FALSE.
    STDMETHODIMP Skip(ULONG count) override {
        position_ += count;
        return position_ <= 1 ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    // The copy starts from the beginning, whatever this enumerator's position.
    STDMETHODIMP Clone(IEnumMediaTypes** out) override {
        *out = new MediaTypes(major_);
        return S_OK;
    }

private:
    // Starts at 1 for the creator's reference, so objects made with new are handed out without an
    // extra AddRef.
    std::atomic<ULONG> refs_{1};
    GUID major_;
    ULONG position_ = 0;
};

class CaptureFilter;

// The capture pin: its category, its one media type and its stream configuration.
class CapturePin final : public IPin, public IKsPropertySet, public IAMStreamConfig {
public:
    // owner is the filter that contains this pin; interleaved selects MEDIATYPE_Interleaved
    // instead of MEDIATYPE_Video as the pin's one major type.
    CapturePin(IBaseFilter* owner, bool interleaved) : owner_(owner), interleaved_(interleaved) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) *ppv = static_cast<IPin*>(this);
        else if (IsEqualIID(riid, IID_IKsPropertySet)) *ppv = static_cast<IKsPropertySet*>(this);
        else if (IsEqualIID(riid, IID_IAMStreamConfig)) *ppv = static_cast<IAMStreamConfig*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The pin keeps no count of its own: every reference to it is a reference to the filter, whose
    // lifetime covers the embedded pin.
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }

    // IPin
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    // This output pin accepts no incoming connection and makes none, so ConnectedTo and
    // ConnectionMediaType report it as not connected.
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    STDMETHODIMP Disconnect() override { return S_FALSE; }
    STDMETHODIMP ConnectedTo(IPin** pin) override {
        *pin = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return VFW_E_NOT_CONNECTED; }
    // The caller gets a filter reference in pFilter that it must release, as PIN_INFO requires.
    STDMETHODIMP QueryPinInfo(PIN_INFO* info) override {
        info->pFilter = owner_;
        owner_->AddRef();
        info->dir = PINDIR_OUTPUT;
        CopyText(info->achName, L"Capture", 128);
        return S_OK;
    }
    STDMETHODIMP QueryDirection(PIN_DIRECTION* dir) override {
        *dir = PINDIR_OUTPUT;
        return S_OK;
    }
    STDMETHODIMP QueryId(LPWSTR* id) override {
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof L"Capture"));
        CopyText(*id, L"Capture", 8);
        return S_OK;
    }
    // Only the major type is compared; subtype and format are ignored, and a null type is refused
    // with S_FALSE.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* mt) override {
        return mt && IsEqualGUID(mt->majortype, Major()) ? S_OK : S_FALSE;
    }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** out) override {
        *out = new MediaTypes(Major());
        return S_OK;
    }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // IKsPropertySet: the pin's category.
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_PROP_ID_UNSUPPORTED; }
    // Answers only the pin-category property, reporting a capture pin, so a search for a
    // capture-category pin finds this one; a buffer under 16 bytes is refused.
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size, DWORD* returned) override {
        if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (!data || size < sizeof(GUID)) return E_UNEXPECTED;
        *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
        if (returned) *returned = sizeof(GUID);
        return S_OK;
    }
    // Advertises get-only support, matching Set, which refuses every property.
    STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
        if (!IsEqualGUID(set, AMPROPSETID_Pin)) return E_PROP_SET_UNSUPPORTED;
        if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
        if (support) *support = KSPROPERTY_SUPPORT_GET;
        return S_OK;
    }

    // IAMStreamConfig
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE*) override { return S_OK; }
    // Reports the same single type that EnumMediaTypes offers; SetFormat accepts anything without
    // changing it.
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** mt) override {
        *mt = NewMediaType(Major());
        return S_OK;
    }
    // With zero capabilities there is no valid index, which is why GetStreamCaps answers
    // E_INVALIDARG for every call.
    STDMETHODIMP GetNumberOfCapabilities(int* count, int* size) override {
        *count = 0;
        *size = 0;
        return S_OK;
    }
    STDMETHODIMP GetStreamCaps(int, AM_MEDIA_TYPE**, BYTE*) override { return E_INVALIDARG; }

private:
    // Returns a reference to a library GUID constant, which outlives the pin.
    const GUID& Major() const { return interleaved_ ? MEDIATYPE_Interleaved : MEDIATYPE_Video; }
    IBaseFilter* owner_;
    const bool interleaved_;
};

// Enumerates the filter's single pin; the reference it takes on the pin is a reference on the
// owning filter, so the list keeps the filter alive.
class PinList final : public IEnumPins {
public:
    explicit PinList(IPin* pin) : pin_(pin) {
        pin_->AddRef();
        ++g_objects;
    }
    ~PinList() {
        pin_->Release();
        --g_objects;
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumPins)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }
    // Same one-item rule as MediaTypes::Next; each pin handed out carries its own AddRef for the
    // caller.
    STDMETHODIMP Next(ULONG count, IPin** pins, ULONG* fetched) override {
        ULONG n = 0;
        if (count > 0 && position_ == 0) {
            pins[0] = pin_;
            pin_->AddRef();
            n = 1;
            position_ = 1;
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        position_ += count;
        return position_ <= 1 ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** out) override {
        *out = new PinList(pin_);
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    IPin* pin_;
    ULONG position_ = 0;
};

// The capture filter; the TV card's filter is also its tuner.
class CaptureFilter final : public IBaseFilter, public IAMTVTuner {
public:
    // The camera (tvCard false) gets the interleaved pin and the TV card the plain video pin;
    // during construction the pin only stores the filter pointer.
    explicit CaptureFilter(bool tvCard) : tvCard_(tvCard), pin_(static_cast<IBaseFilter*>(this), !tvCard) {
        ++g_objects;
    }
    ~CaptureFilter() { --g_objects; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // IMediaFilter and IPersist resolve to the IBaseFilter base, which derives from both.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBaseFilter) || IsEqualIID(riid, IID_IMediaFilter) ||
            IsEqualIID(riid, IID_IPersist))
            *ppv = static_cast<IBaseFilter*>(this);
        else if (tvCard_ && (IsEqualIID(riid, IID_IAMTVTuner) || IsEqualIID(riid, IID_IAMTuner)))
            *ppv = static_cast<IAMTVTuner*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (!n) delete this;
        return n;
    }

    // IPersist, IMediaFilter
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = tvCard_ ? kClsidTvCapture : kClsidCameraCapture;
        return S_OK;
    }
    // State changes take effect at once; GetState ignores its timeout and reports the last state
    // set.
    STDMETHODIMP Stop() override {
        state_ = State_Stopped;
        return S_OK;
    }
    STDMETHODIMP Pause() override {
        state_ = State_Paused;
        return S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME) override {
        state_ = State_Running;
        return S_OK;
    }
    STDMETHODIMP GetState(DWORD, FILTER_STATE* state) override {
        *state = state_;
        return S_OK;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock*) override { return S_OK; }
    STDMETHODIMP GetSyncSource(IReferenceClock** clock) override {
        *clock = nullptr;
        return S_OK;
    }

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** out) override {
        *out = new PinList(&pin_);
        return S_OK;
    }
    // Only the id "Capture", the one QueryId hands out, finds the pin, and the caller receives a
    // reference to it and so to the filter.
    STDMETHODIMP FindPin(LPCWSTR id, IPin** pin) override {
        *pin = nullptr;
        if (!id || lstrcmpW(id, L"Capture") != 0) return VFW_E_NOT_FOUND;
        *pin = &pin_;
        pin_.AddRef();
        return S_OK;
    }
    // The name is cut to fit MAX_FILTER_NAME characters including its terminator; pGraph is added
    // to because the caller releases it.
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* info) override {
        CopyText(info->achName, name_.c_str(), MAX_FILTER_NAME);
        info->pGraph = graph_;
        if (graph_) graph_->AddRef();
        return S_OK;
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        graph_ = graph;  // not held: the graph holds the filter
        // A null name is stored as empty so QueryFilterInfo always has a string to copy.
        name_ = name ? name : L"";
        Log(graph ? L"Graph join" : L"Graph leave");
        return S_OK;
    }
    STDMETHODIMP QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    // IAMTuner
    STDMETHODIMP put_Channel(LONG channel, LONG video, LONG audio) override {
        // Logged before the FailChannel check, so a refused channel still appears in the call log;
        // on failure channel_ keeps its previous value.
        Log(L"TV put_Channel " + std::to_wstring(channel) + L" " + std::to_wstring(video) + L" " + std::to_wstring(audio));
        // The setting is read on every call rather than at creation, so a test may change it while
        // the filter lives.
        if (StandInConfig(L"FailChannel", 0)) return E_FAIL;
        channel_ = channel;
        return S_OK;
    }
    // channel is required; video and audio are optional and report -1 when asked for.
    STDMETHODIMP get_Channel(LONG* channel, LONG* video, LONG* audio) override {
        *channel = channel_;
        if (video) *video = -1;
        if (audio) *audio = -1;
        return S_OK;
    }
    STDMETHODIMP ChannelMinMax(LONG* min, LONG* max) override {
        Log(L"TV ChannelMinMax");
        *min = static_cast<LONG>(StandInConfig(L"ChannelMin", 2));
        *max = static_cast<LONG>(StandInConfig(L"ChannelMax", 125));
        return S_OK;
    }
    STDMETHODIMP put_CountryCode(LONG country) override {
        Log(L"TV put_CountryCode " + std::to_wstring(country));
        return S_OK;
    }
    STDMETHODIMP get_CountryCode(LONG* country) override {
        *country = 1;
        return S_OK;
    }
    STDMETHODIMP put_TuningSpace(LONG) override { return S_OK; }
    STDMETHODIMP get_TuningSpace(LONG* space) override {
        *space = 0;
        return S_OK;
    }
    STDMETHODIMP Logon(HANDLE) override { return S_OK; }
    STDMETHODIMP Logout() override { return S_OK; }
    STDMETHODIMP SignalPresent(LONG* strength) override {
        *strength = AMTUNER_SIGNALPRESENT;
        return S_OK;
    }
    STDMETHODIMP put_Mode(AMTunerModeType mode) override {
        Log(L"TV put_Mode " + std::to_wstring(mode));
        return S_OK;
    }
    STDMETHODIMP get_Mode(AMTunerModeType* mode) override {
        *mode = AMTUNER_MODE_TV;
        return S_OK;
    }
    // Offers TV and FM radio as a bit mask, while get_Mode answers TV every time and put_Mode only
    // logs.
    STDMETHODIMP GetAvailableModes(LONG* modes) override {
        Log(L"TV GetAvailableModes");
        *modes = AMTUNER_MODE_TV | AMTUNER_MODE_FM_RADIO;
        return S_OK;
    }
    STDMETHODIMP RegisterNotificationCallBack(IAMTunerNotification*, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP UnRegisterNotificationCallBack(IAMTunerNotification*) override { return E_NOTIMPL; }

    // IAMTVTuner
    STDMETHODIMP get_AvailableTVFormats(LONG* standards) override {
        *standards = AnalogVideo_NTSC_M;
        return S_OK;
    }
    STDMETHODIMP get_TVFormat(LONG* standard) override {
        *standard = AnalogVideo_NTSC_M;
        return S_OK;
    }
    // Reports a signal of 1 for any channel asked; nothing is stored or tuned.
    STDMETHODIMP AutoTune(LONG, LONG* signal) override {
        *signal = 1;
        return S_OK;
    }
    STDMETHODIMP StoreAutoTune() override { return S_OK; }
    STDMETHODIMP get_NumInputConnections(LONG* number) override {
        *number = 1;
        return S_OK;
    }
    // Logged only; get_InputType answers cable for every index.
    STDMETHODIMP put_InputType(LONG index, TunerInputType type) override {
        Log(L"TV put_InputType " + std::to_wstring(index) + L" " + std::to_wstring(type));
        return S_OK;
    }
    STDMETHODIMP get_InputType(LONG, TunerInputType* type) override {
        *type = TunerInputCable;
        return S_OK;
    }
    STDMETHODIMP put_ConnectInput(LONG) override { return S_OK; }
    STDMETHODIMP get_ConnectInput(LONG* index) override {
        *index = 0;
        return S_OK;
    }
    STDMETHODIMP get_VideoFrequency(LONG* freq) override {
        *freq = 0;
        return S_OK;
    }
    STDMETHODIMP get_AudioFrequency(LONG* freq) override {
        *freq = 0;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
    const bool tvCard_;
    // Embedded in the filter, so the pin lives exactly as long as the filter does.
    CapturePin pin_;
    IFilterGraph* graph_ = nullptr;
    std::wstring name_;
    FILTER_STATE state_ = State_Stopped;
    // The last channel put_Channel accepted, 0 until one is set.
    LONG channel_ = 0;
};

}  // namespace

// The new filter starts with one reference; QueryInterface adds the caller's and Release drops the
// creator's, so on success the caller holds the only reference, and on failure the filter deletes
// itself and *ppv is left null.
HRESULT CreateCaptureFilter(bool tvCard, REFIID riid, void** ppv) {
    auto* filter = new CaptureFilter(tvCard);
    HRESULT hr = filter->QueryInterface(riid, ppv);
    filter->Release();
    return hr;
}

}  // namespace standin
