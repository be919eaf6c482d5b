// Stand-in for the media encoder, which does not exist on this platform. Registered under the
// encoder's class identifier, it answers the members the video extension's drivers call, in the
// version chosen by the test (9: IWMEncoder2 too; 7: IWMEncoder only), delivers the encoder's
// events on a thread of its own, and really writes a small archive file while archiving.
//
// Its objects are dual interfaces of its own declaration (StandInEncoder.idl), laid out in an
// order of their own: a caller reaches them through IDispatch by member name, answered from the
// stand-in's type library, or not at all. Its events' interface has an identifier of its own,
// which only its connection point names; a sink that does not answer it is not connected.
//
// Behaviour is set under HKLM "SOFTWARE\Corvella\VelmoraTest\MediaEncoder" (read when an encoder
// is made, so the service process obeys it too):
//   Version        DWORD 7 or 9 (default 9)
//   CallLog        REG_SZ file that gets one line per call the drivers make, and one per member
//                  name an object is asked to resolve ("Resolve <name>")
//   FailStart      DWORD non-zero: Start fails
//   TunerPage      DWORD 0: the video source has no "Video Tuner" page (default 1)
//   TunerNames     DWORD what the version-9 video source answers beyond SetInput: 2 the device
//                  pages and the tuner (default), 1 the tuner's members but no device pages,
//                  0 neither (as an encoder whose tuner members go by other names)
//   ChannelMin/Max DWORD range of the tuner (default 2..125)
//   FailChannel    DWORD non-zero: setting the tuner channel fails
//   StopOnOwnMs    DWORD non-zero: the encoder stops by itself that long after Start
//   CallLogTimes   DWORD non-zero: each call-log line starts with the wall clock (unix seconds)
//   IndexerDelayMs DWORD the indexer's events of a finished archive come that much later (the
//                  events after them wait their turn), as a real encoder indexes for a while
//   IndexerInline  DWORD non-zero: the indexer's events of an archive that Archive stops come
//                  inside that call, on the caller's thread, before it returns
//   IndexerFile    DWORD 0: the indexer's events carry an empty file name (default 1: the
//                  archive's full name)
//   IndexerHoldMs  DWORD non-zero: the indexer of a finished archive keeps the file open that
//                  long (sharing neither its deletion nor its moving) on a thread of its own, then
//                  lets it go and tells of its indexing from that thread; it holds the encoder
//                  meanwhile, as a real encoder indexes on after it was let go
// For tests and the main job only; never shipped.
#include "EncoderStandIn.h"
#include "StandInEncoder.h"

#include <ocidl.h>
#include <olectl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin {

namespace {

// The modem profile is one the settings page leaves out with the version-9 encoder.
const wchar_t* const kProfiles[] = {L"Velmora Test 256K", L"Velmora Test LAN", L"Velmora Test Modem"};
// Errors of the stand-in, in the encoder's style.
constexpr HRESULT kStartFailed = static_cast<HRESULT>(0xC00D1B71L);
constexpr HRESULT kNoDevice = HRESULT_FROM_WIN32(ERROR_DEV_NOT_EXIST);
constexpr HRESULT kNoProfile = static_cast<HRESULT>(0xC00D1B58L);

// Numbers of the object model.
constexpr long kRunRunning = 2, kRunStopped = 5;
constexpr long kArchiveLocal = 1, kArchiveRunning = 1, kArchiveStopped = 3;
constexpr long kArchiveStart = 1, kArchiveStop = 2;
constexpr long kSourceAudio = 1, kSourceVideo = 2;
constexpr long kIndexerRunning = 1, kIndexerStopped = 2;

DWORD ConfigDword(const wchar_t* name, DWORD fallback) { return StandInConfig(name, fallback); }
void CallLog(const std::wstring& line) { StandInCallLog(line); }

std::wstring Text(BSTR s) { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(L"(null)"); }

// The type information of one of the stand-in's interfaces, from its own type library.
HRESULT TypeInfoOf(REFIID iid, ITypeInfo** info) {
    static std::mutex lock;
    static ITypeLib* library = nullptr;  // kept for the module's life
    std::lock_guard<std::mutex> hold(lock);
    if (!library) {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(g_module, path, MAX_PATH);
        HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &library);
        if (FAILED(hr)) return hr;
    }
    return library->GetTypeInfoOfGuid(iid, info);
}

// IUnknown's counting, and IDispatch answered from the type information of the interface the
// object shows (`shown`, which `Iface` is or derives from): names and dispatch ids from the
// stand-in's library, calls through `Iface`'s vtable as that library lays it out.
template <class Iface>
class Dual : public Iface {
public:
    explicit Dual(REFIID shown) : shown_(shown) { ++g_objects; }
    virtual ~Dual() {
        if (info_) info_->Release();
        --g_objects;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        HRESULT hr = Info();
        if (FAILED(hr)) return hr;
        info_->AddRef();
        *info = info_;
        return S_OK;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids) return E_POINTER;
        for (UINT i = 0; i < count; ++i) CallLog(std::wstring(L"Resolve ") + (names[i] ? names[i] : L""));
        HRESULT hr = Info();
        return FAILED(hr) ? hr : info_->GetIDsOfNames(names, count, ids);
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                        UINT* badArgument) override {
        HRESULT hr = Info();
        if (FAILED(hr)) return hr;
        return info_->Invoke(static_cast<Iface*>(this), id, flags, params, result, exception, badArgument);
    }

protected:
    template <class I>
    HRESULT Answer(I* self, void** ppv) {
        *ppv = self;
        AddRef();
        return S_OK;
    }
    // IUnknown, IDispatch and the interface shown (and those it derives from, given by the object).
    bool IsOwn(REFIID riid) const {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, shown_);
    }

private:
    HRESULT Info() {
        std::lock_guard<std::mutex> hold(infoLock_);
        return info_ ? S_OK : TypeInfoOf(shown_, &info_);
    }
    const IID shown_;
    std::atomic<ULONG> refs_{1};
    std::mutex infoLock_;
    ITypeInfo* info_ = nullptr;
};

// --- Small parts of the object model --------------------------------------------------

class Profile final : public Dual<IWMEncProfile> {
public:
    explicit Profile(const wchar_t* name) : Dual(IID_IWMEncProfile), name_(name) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncProfile*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP get_MaxPacketSize(long* size) override {
        *size = 0;
        return S_OK;
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        *name = SysAllocString(name_.c_str());
        return S_OK;
    }
    STDMETHODIMP get_Description(BSTR* description) override {
        *description = SysAllocString((L"Stand-in profile " + name_).c_str());
        return S_OK;
    }
    const std::wstring name_;
};

class ProfileCollection final : public Dual<IWMEncProfileCollection> {
public:
    ProfileCollection() : Dual(IID_IWMEncProfileCollection) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncProfileCollection*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP get_Length(long* length) override { return get_Count(length); }
    STDMETHODIMP get_Count(long* count) override {
        *count = static_cast<long>(sizeof kProfiles / sizeof kProfiles[0]);
        return S_OK;
    }
    STDMETHODIMP Item(long index, IDispatch** profile) override {
        *profile = nullptr;
        if (index < 0 || index >= static_cast<long>(sizeof kProfiles / sizeof kProfiles[0])) return E_INVALIDARG;
        *profile = new Profile(kProfiles[index]);
        return S_OK;
    }
    STDMETHODIMP put_ProfileDirectory(BSTR directory) override {
        CallLog(L"ProfileDirectory " + Text(directory));
        return S_OK;
    }
    STDMETHODIMP get_ProfileDirectory(BSTR* directory) override {
        *directory = nullptr;
        return S_OK;
    }
    STDMETHODIMP Refresh() override {
        CallLog(L"ProfileRefresh");
        return S_OK;
    }
};

class Broadcast final : public Dual<IWMEncBroadcast> {
public:
    Broadcast() : Dual(IID_IWMEncBroadcast) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncBroadcast*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP put_PortNumber(long protocol, long port) override {
        CallLog(L"PortNumber " + std::to_wstring(protocol) + L" " + std::to_wstring(port));
        return S_OK;
    }
    STDMETHODIMP get_PortNumber(long, long* port) override {
        *port = 0;
        return S_OK;
    }
};

class DisplayInfo final : public Dual<IWMEncDisplayInfo> {
public:
    DisplayInfo() : Dual(IID_IWMEncDisplayInfo) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncDisplayInfo*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP put_Rating(BSTR s) override { CallLog(L"DisplayInfo Rating " + Text(s)); return S_OK; }
    STDMETHODIMP put_Title(BSTR s) override { CallLog(L"DisplayInfo Title " + Text(s)); return S_OK; }
    STDMETHODIMP put_Author(BSTR s) override { CallLog(L"DisplayInfo Author " + Text(s)); return S_OK; }
    STDMETHODIMP put_Copyright(BSTR s) override { CallLog(L"DisplayInfo Copyright " + Text(s)); return S_OK; }
    STDMETHODIMP put_Description(BSTR s) override { CallLog(L"DisplayInfo Description " + Text(s)); return S_OK; }
};

class Encoder;

class FileOutput final : public Dual<IWMEncFile> {
public:
    explicit FileOutput(Encoder* owner);
    ~FileOutput() override;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncFile*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP get_Size(long* bytes) override {
        *bytes = 0;
        return S_OK;
    }
    STDMETHODIMP put_LocalFileName(BSTR name) override;
    STDMETHODIMP get_LocalFileName(BSTR* name) override;

private:
    Encoder* owner_;  // one reference held
};

// A device source; the video source of version 9 also carries the tuner.
class Source final : public Dual<IWMEncVideoSource2> {
public:
    Source(long type, bool version9)
        : Dual(type == kSourceVideo && version9 ? IID_IWMEncVideoSource2 : IID_IWMEncSource), type_(type) {
        tunerPage_ = ConfigDword(L"TunerPage", 1) != 0;
        min_ = static_cast<long>(ConfigDword(L"ChannelMin", 2));
        max_ = static_cast<long>(ConfigDword(L"ChannelMax", 125));
        failChannel_ = ConfigDword(L"FailChannel", 0) != 0;
        names_ = ConfigDword(L"TunerNames", 2);
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid) || IsEqualIID(riid, IID_IWMEncSource)) return Answer(static_cast<IWMEncVideoSource2*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The members the chosen shape leaves out are unknown, by name and by id.
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        HRESULT hr = Dual::GetIDsOfNames(iid, names, count, lcid, ids);
        if (FAILED(hr)) return hr;
        for (UINT i = 0; i < count; ++i)
            if (Hidden(ids[i])) {
                ids[i] = DISPID_UNKNOWN;
                hr = DISP_E_UNKNOWNNAME;
            }
        return hr;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* badArgument) override {
        if (Hidden(id)) return DISP_E_MEMBERNOTFOUND;
        return Dual::Invoke(id, iid, lcid, flags, params, result, exception, badArgument);
    }
    STDMETHODIMP get_SourceKind(long* kind) override {
        *kind = type_;
        return S_OK;
    }
    STDMETHODIMP SetInput(BSTR input, BSTR scheme, BSTR init) override {
        CallLog(std::wstring(type_ == kSourceVideo ? L"SetInput video " : L"SetInput audio ") + Text(input) + L" " +
                Text(scheme) + L" [" + Text(init) + L"]");
        if (!DeviceExists(type_ == kSourceVideo ? CategoryVideo : CategoryAudio, Text(input).c_str())) return kNoDevice;
        return S_OK;
    }
    STDMETHODIMP get_DevicePageCount(short* count) override {
        *count = tunerPage_ ? 3 : 2;
        return S_OK;
    }
    STDMETHODIMP GetDevicePageName(short index, BSTR* name) override {
        static const wchar_t* const kPages[] = {L"Video Capture Filter", L"Video Capture Pin", L"Video Tuner"};
        if (index < 0 || index >= (tunerPage_ ? 3 : 2)) return E_INVALIDARG;
        *name = SysAllocString(kPages[index]);
        return S_OK;
    }
    STDMETHODIMP SelectDevicePage(short index) override {
        CallLog(L"SelectDevicePage " + std::to_wstring(index));
        return S_OK;
    }
    STDMETHODIMP put_PixelFormat(long format) override {
        wchar_t text[16];
        wsprintfW(text, L"0x%08X", static_cast<unsigned>(format));
        CallLog(std::wstring(L"PixelFormat ") + text);
        return S_OK;
    }
    STDMETHODIMP put_TunerCountryCode(long code) override { CallLog(L"TunerCountryCode " + std::to_wstring(code)); return S_OK; }
    STDMETHODIMP put_TunerInputType(long type) override { CallLog(L"TunerInputType " + std::to_wstring(type)); return S_OK; }
    STDMETHODIMP put_TunerTVMode(long mode) override { CallLog(L"TunerTVMode " + std::to_wstring(mode)); return S_OK; }
    STDMETHODIMP get_TunerChannelMax(long* value) override {
        CallLog(L"TunerChannelMax");
        *value = max_;
        return S_OK;
    }
    STDMETHODIMP get_TunerChannelMin(long* value) override {
        CallLog(L"TunerChannelMin");
        *value = min_;
        return S_OK;
    }
    STDMETHODIMP put_TunerChannel(long channel) override {
        CallLog(L"TunerChannel " + std::to_wstring(channel));
        if (failChannel_) return E_FAIL;
        channel_ = channel;
        return S_OK;
    }
    STDMETHODIMP get_TunerChannel(long* channel) override {
        *channel = channel_;
        return S_OK;
    }
    STDMETHODIMP get_TunerSignal(long* strength) override {
        *strength = 0;
        return S_OK;
    }

private:
    // The tuner's ids run from 0x7201, the device pages' from 0x7209, to 0x720B (StandInEncoder.idl).
    bool Hidden(DISPID id) const {
        const DISPID first = names_ == 0 ? 0x7201 : names_ == 1 ? 0x7209 : 0;
        return first != 0 && id >= first && id <= 0x720B;
    }

    const long type_;
    bool tunerPage_ = true, failChannel_ = false;
    DWORD names_ = 2;
    long min_ = 2, max_ = 125;
    std::atomic<long> channel_{0};
};

class SourceGroup final : public Dual<IWMEncSourceGroup> {
public:
    explicit SourceGroup(bool version9) : Dual(IID_IWMEncSourceGroup), version9_(version9) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncSourceGroup*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP get_Name(BSTR* name) override {
        *name = SysAllocString(L"SG_1");
        return S_OK;
    }
    STDMETHODIMP AddSource(long type, IDispatch** source) override {
        CallLog(std::wstring(L"AddSource ") + (type == kSourceVideo ? L"video" : L"audio"));
        *source = new Source(type, version9_);
        return S_OK;
    }
    STDMETHODIMP put_Profile(VARIANT profile) override {
        std::wstring name = L"(none)";
        IWMEncProfile* p = nullptr;
        if (V_VT(&profile) == VT_DISPATCH && V_DISPATCH(&profile) &&
            SUCCEEDED(V_DISPATCH(&profile)->QueryInterface(IID_IWMEncProfile, reinterpret_cast<void**>(&p)))) {
            BSTR n = nullptr;
            p->get_Name(&n);
            name = Text(n);
            SysFreeString(n);
            p->Release();
            hasProfile_ = true;
        }
        CallLog(L"Profile " + name);
        return hasProfile_ ? S_OK : E_INVALIDARG;
    }
    STDMETHODIMP PrepareToEncode(VARIANT_BOOL prepare) override {
        CallLog(L"PrepareToEncode " + std::to_wstring(prepare));
        return hasProfile_ ? S_OK : kNoProfile;
    }

private:
    const bool version9_;
    bool hasProfile_ = false;
};

class SourceGroupCollection final : public Dual<IWMEncSourceGroupCollection> {
public:
    explicit SourceGroupCollection(bool version9) : Dual(IID_IWMEncSourceGroupCollection), version9_(version9) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsOwn(riid)) return Answer(static_cast<IWMEncSourceGroupCollection*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP get_Count(long* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP Add(BSTR name, IDispatch** group) override {
        CallLog(L"SourceGroup " + Text(name));
        *group = new SourceGroup(version9_);
        return S_OK;
    }

private:
    const bool version9_;
};

// --- Connection points: the encoder's events, and property changes nobody asks for ---------

class Point final : public IConnectionPoint {
public:
    Point(IConnectionPointContainer* owner, REFIID iid) : owner_(owner), iid_(iid) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
    STDMETHODIMP GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = iid_;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override {
        *out = owner_;
        owner_->AddRef();
        return S_OK;
    }
    // As connection points do: the sink must answer the point's own interface.
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        if (!cookie) return E_POINTER;
        IDispatch* d = nullptr;
        if (!sink || FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&d))) || !d) {
            CallLog(L"Advise refused");
            return CONNECT_E_CANNOTCONNECT;
        }
        std::lock_guard<std::mutex> hold(lock_);
        *cookie = next_++;
        sinks_.push_back({*cookie, d});
        CallLog(L"Advise");
        return S_OK;
    }
    STDMETHODIMP Unadvise(DWORD cookie) override {
        IDispatch* gone = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
                if (it->first == cookie) {
                    gone = it->second;
                    sinks_.erase(it);
                    break;
                }
        }
        if (!gone) return CONNECT_E_NOCONNECTION;
        gone->Release();
        CallLog(L"Unadvise");
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    std::vector<IDispatch*> Snapshot() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<IDispatch*> out;
        for (auto& s : sinks_) {
            s.second->AddRef();
            out.push_back(s.second);
        }
        return out;
    }
    void Clear() {
        std::vector<std::pair<DWORD, IDispatch*>> gone;
        {
            std::lock_guard<std::mutex> hold(lock_);
            gone.swap(sinks_);
        }
        for (auto& s : gone) s.second->Release();
    }

private:
    IConnectionPointContainer* owner_;
    const IID iid_;
    std::mutex lock_;
    std::vector<std::pair<DWORD, IDispatch*>> sinks_;
    DWORD next_ = 1;
};

class PointList final : public IEnumConnectionPoints {
public:
    PointList(std::vector<IConnectionPoint*> points, size_t at = 0) : points_(std::move(points)), at_(at) {
        for (auto* p : points_) p->AddRef();
    }
    ~PointList() {
        for (auto* p : points_) p->Release();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumConnectionPoints)) {
            *ppv = static_cast<IEnumConnectionPoints*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        ULONG n = 0;
        for (; n < count && at_ < points_.size(); ++n, ++at_) {
            out[n] = points_[at_];
            out[n]->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        at_ = std::min(points_.size(), at_ + count);
        return at_ < points_.size() ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        at_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumConnectionPoints** out) override {
        if (!out) return E_POINTER;
        *out = new PointList(points_, at_);
        return S_OK;
    }

private:
    std::vector<IConnectionPoint*> points_;
    size_t at_;
    std::atomic<ULONG> refs_{1};
};

// --- The archive: a minimal container, header with file properties and an empty data object --

void PutGuid(std::string& out, const GUID& g) { out.append(reinterpret_cast<const char*>(&g), sizeof g); }
template <class T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

const GUID kHeaderObject = {0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const GUID kFilePropertiesObject = {0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const GUID kDataObject = {0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};

std::string ArchiveBytes(ULONGLONG durationMs) {
    const GUID fileId = {0x5a1e0c3d, 0x7f21, 0x4b8e, {0x9c, 0x44, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    std::string props;
    PutGuid(props, kFilePropertiesObject);
    Put<ULONGLONG>(props, 104);
    PutGuid(props, fileId);
    Put<ULONGLONG>(props, 30 + 104 + 50);  // file size
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Put<ULONGLONG>(props, (ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    Put<ULONGLONG>(props, 0);                   // data packets
    Put<ULONGLONG>(props, durationMs * 10000);  // play duration, 100 ns
    Put<ULONGLONG>(props, durationMs * 10000);  // send duration
    Put<ULONGLONG>(props, 0);                   // preroll
    Put<DWORD>(props, 2);                       // seekable
    Put<DWORD>(props, 3200);
    Put<DWORD>(props, 3200);
    Put<DWORD>(props, 256000);
    std::string out;
    PutGuid(out, kHeaderObject);
    Put<ULONGLONG>(out, 30 + props.size());
    Put<DWORD>(out, 1);
    Put<BYTE>(out, 1);
    Put<BYTE>(out, 2);
    out += props;
    PutGuid(out, kDataObject);
    Put<ULONGLONG>(out, 50);
    PutGuid(out, fileId);
    Put<ULONGLONG>(out, 0);
    Put<WORD>(out, 0x0101);
    return out;
}

// --- The encoder ----------------------------------------------------------------------

class Encoder final : public Dual<IWMEncoder2>, public IConnectionPointContainer {
public:
    Encoder()
        : Dual(ConfigDword(L"Version", 9) != 7 ? IID_IWMEncoder2 : IID_IWMEncoder),
          version9_(ConfigDword(L"Version", 9) != 7),
          notifications_(this, IID_IPropertyNotifySink),
          events_(this, DIID__IWMEncoderEvents) {
        failStart_ = ConfigDword(L"FailStart", 0) != 0;
        stopOnOwnMs_ = ConfigDword(L"StopOnOwnMs", 0);
        indexerDelayMs_ = ConfigDword(L"IndexerDelayMs", 0);
        indexerInline_ = ConfigDword(L"IndexerInline", 0) != 0;
        indexerFile_ = ConfigDword(L"IndexerFile", 1) != 0;
        indexerHoldMs_ = ConfigDword(L"IndexerHoldMs", 0);
        thread_ = std::thread([this] { EventLoop(); });
        CallLog(std::wstring(L"Create ") + (version9_ ? L"9" : L"7"));
    }
    ~Encoder() override {
        {
            std::lock_guard<std::mutex> hold(queueLock_);
            quit_ = true;
        }
        queueReady_.notify_all();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
            else thread_.join();
        }
        events_.Clear();
        notifications_.Clear();
        CloseArchive();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsOwn(riid) || IsEqualIID(riid, IID_IWMEncoder)) return Answer(static_cast<IWMEncoder2*>(this), ppv);
        if (IsEqualIID(riid, IID_IConnectionPointContainer))
            return Answer(static_cast<IConnectionPointContainer*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Both bases carry IUnknown: one implementation.
    STDMETHODIMP_(ULONG) AddRef() override { return Dual::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Dual::Release(); }

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
        if (!out) return E_POINTER;
        *out = new PointList({&notifications_, &events_});
        return S_OK;
    }
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        Point* point = IsEqualIID(riid, DIID__IWMEncoderEvents)   ? &events_
                       : IsEqualIID(riid, IID_IPropertyNotifySink) ? &notifications_
                                                                   : nullptr;
        if (!point) return CONNECT_E_NOCONNECTION;
        *out = point;
        point->AddRef();
        return S_OK;
    }

    // IWMEncoder
    STDMETHODIMP get_ErrorState(long* state) override {
        *state = 0;
        return S_OK;
    }
    STDMETHODIMP get_SourceGroupCollection(IDispatch** groups) override {
        *groups = new SourceGroupCollection(version9_);
        return S_OK;
    }
    STDMETHODIMP get_ProfileCollection(IDispatch** profiles) override {
        *profiles = new ProfileCollection();
        return S_OK;
    }
    STDMETHODIMP get_Broadcast(IDispatch** broadcast) override {
        *broadcast = new Broadcast();
        return S_OK;
    }
    STDMETHODIMP get_File(IDispatch** file) override {
        *file = new FileOutput(this);
        return S_OK;
    }
    STDMETHODIMP get_DisplayInfo(IDispatch** info) override {
        *info = new DisplayInfo();
        return S_OK;
    }
    STDMETHODIMP put_AutoIndex(VARIANT_BOOL value) override {
        CallLog(L"AutoIndex " + std::to_wstring(value));
        return S_OK;
    }
    STDMETHODIMP get_AutoIndex(VARIANT_BOOL* value) override {
        *value = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP put_EnableAutoArchive(VARIANT_BOOL value) override {
        CallLog(L"EnableAutoArchive " + std::to_wstring(value));
        return S_OK;
    }
    STDMETHODIMP get_EnableAutoArchive(VARIANT_BOOL* value) override {
        *value = VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_RunState(long* state) override {
        std::lock_guard<std::mutex> hold(stateLock_);
        if (running_ && stopOnOwnMs_ && GetTickCount() - startedAt_ >= stopOnOwnMs_) StopLocked();
        *state = running_ ? kRunRunning : kRunStopped;
        return S_OK;
    }
    STDMETHODIMP get_ArchiveState(long, long* state) override {
        std::lock_guard<std::mutex> hold(stateLock_);
        *state = archive_ != INVALID_HANDLE_VALUE ? kArchiveRunning : kArchiveStopped;
        return S_OK;
    }
    STDMETHODIMP Start() override {
        CallLog(L"Start");
        if (failStart_) {
            Queue([](IDispatch* sink) { FireError(sink, kStartFailed); });
            return kStartFailed;
        }
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            running_ = true;
            startedAt_ = GetTickCount();
        }
        Queue([](IDispatch* sink) { FireState(sink, kRunRunning); });
        return S_OK;
    }
    STDMETHODIMP Stop() override {
        CallLog(L"Stop");
        std::lock_guard<std::mutex> hold(stateLock_);
        StopLocked();
        return S_OK;
    }
    STDMETHODIMP Archive(long type, long op) override {
        CallLog(L"Archive " + std::to_wstring(type) + L" " + std::to_wstring(op));
        std::wstring indexed;
        {
            std::lock_guard<std::mutex> hold(stateLock_);
            if (!running_) return E_UNEXPECTED;
            if (op == kArchiveStart) {
                if (archive_ != INVALID_HANDLE_VALUE) return S_OK;
                archiveName_ = fileName_;
                archive_ = CreateFileW(archiveName_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (archive_ == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
                archiveStarted_ = GetTickCount();
                WriteArchive(0);
                return S_OK;
            }
            if (op != kArchiveStop) return E_INVALIDARG;
            if (archive_ == INVALID_HANDLE_VALUE) return S_OK;
            indexed = FinishArchiveLocked(!indexerInline_);
            if (!indexerInline_) return S_OK;
        }
        // Inside the call, on the caller's thread; no lock of the stand-in's is held.
        CallLog(L"Indexer inline");
        for (IDispatch* sink : events_.Snapshot()) {
            FireIndexer(sink, kIndexerRunning, indexed);
            FireIndexer(sink, kIndexerStopped, indexed);
            sink->Release();
        }
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        CallLog(L"Reset");
        return S_OK;
    }
    // IWMEncoder2
    STDMETHODIMP get_Version(BSTR* version) override {
        *version = SysAllocString(L"9.0");
        return S_OK;
    }

    void SetFileName(BSTR name) {
        std::lock_guard<std::mutex> hold(stateLock_);
        fileName_ = Text(name);
    }
    std::wstring FileName() {
        std::lock_guard<std::mutex> hold(stateLock_);
        return fileName_;
    }

private:
    void StopLocked() {
        FinishArchiveLocked();
        if (!running_) return;
        running_ = false;
        Queue([](IDispatch* sink) { FireState(sink, kRunStopped); });
    }
    void WriteArchive(ULONGLONG durationMs) {
        std::string bytes = ArchiveBytes(durationMs);
        SetFilePointer(archive_, 0, nullptr, FILE_BEGIN);
        DWORD written = 0;
        WriteFile(archive_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        SetEndOfFile(archive_);
    }
    // Closes the archive and tells of its indexing (on the event thread unless the caller fires
    // it), as the encoder does once a file is done. Gives the file name the indexer's events carry.
    std::wstring FinishArchiveLocked(bool queueIndexer = true) {
        if (archive_ == INVALID_HANDLE_VALUE) return std::wstring();
        WriteArchive(GetTickCount() - archiveStarted_);
        CloseHandle(archive_);
        archive_ = INVALID_HANDLE_VALUE;
        std::wstring file = indexerFile_ ? archiveName_ : std::wstring();
        Queue([](IDispatch* sink) { FireArchive(sink, kArchiveStopped); });
        if (indexerHoldMs_) {
            HoldForIndexing(file);
            return file;
        }
        if (queueIndexer)
            Queue(
                [file](IDispatch* sink) {
                    FireIndexer(sink, kIndexerRunning, file);
                    FireIndexer(sink, kIndexerStopped, file);
                },
                indexerDelayMs_);
        return file;
    }
    // The slow indexer: holds the finished archive, then tells of its indexing, on its own thread.
    void HoldForIndexing(const std::wstring& file) {
        HANDLE held = CreateFileW(archiveName_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        CallLog(L"Indexer holds " + archiveName_);
        AddRef();
        std::thread([this, held, file] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            Sleep(indexerHoldMs_);
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            for (IDispatch* sink : events_.Snapshot()) {
                FireIndexer(sink, kIndexerRunning, file);
                FireIndexer(sink, kIndexerStopped, file);
                sink->Release();
            }
            CoUninitialize();
            Release();
        }).detach();
    }
    void CloseArchive() {
        if (archive_ != INVALID_HANDLE_VALUE) CloseHandle(archive_);
        archive_ = INVALID_HANDLE_VALUE;
    }

    static void Fire(IDispatch* sink, DISPID id, std::vector<VARIANT> args) {
        DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        for (auto& a : args) VariantClear(&a);
    }
    static VARIANT I4(long v) {
        VARIANT r;
        VariantInit(&r);
        V_VT(&r) = VT_I4;
        V_I4(&r) = v;
        return r;
    }
    static VARIANT Str(const std::wstring& s) {
        VARIANT r;
        VariantInit(&r);
        V_VT(&r) = VT_BSTR;
        V_BSTR(&r) = SysAllocString(s.c_str());
        return r;
    }
    static void FireState(IDispatch* sink, long state) { Fire(sink, 0x47E, {I4(state)}); }
    static void FireError(IDispatch* sink, long hr) { Fire(sink, 0x47F, {I4(hr)}); }
    static void FireArchive(IDispatch* sink, long state) { Fire(sink, 0x480, {I4(state), I4(kArchiveLocal)}); }
    static void FireIndexer(IDispatch* sink, long state, const std::wstring& file) {
        Fire(sink, 0x485, {Str(file), I4(state)});  // last argument first
    }

    // Events go out in order; one given a delay holds back those queued after it.
    void Queue(std::function<void(IDispatch*)> event, DWORD delayMs = 0) {
        {
            std::lock_guard<std::mutex> hold(queueLock_);
            queue_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(event)});
        }
        queueReady_.notify_all();
    }
    void EventLoop() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (;;) {
            std::function<void(IDispatch*)> event;
            {
                std::unique_lock<std::mutex> hold(queueLock_);
                queueReady_.wait(hold, [this] { return quit_ || !queue_.empty(); });
                if (queue_.empty()) break;
                // A delayed event is still delivered when the encoder goes meanwhile.
                if (!quit_) queueReady_.wait_until(hold, queue_.front().first, [this] { return quit_; });
                event = std::move(queue_.front().second);
                queue_.pop_front();
            }
            for (IDispatch* sink : events_.Snapshot()) {
                event(sink);
                sink->Release();
            }
        }
        CoUninitialize();
    }

    const bool version9_;
    bool failStart_ = false;
    DWORD stopOnOwnMs_ = 0;
    DWORD indexerDelayMs_ = 0;
    bool indexerInline_ = false;
    bool indexerFile_ = true;
    DWORD indexerHoldMs_ = 0;
    Point notifications_;
    Point events_;
    std::mutex stateLock_;
    bool running_ = false;
    DWORD startedAt_ = 0;
    std::wstring fileName_;
    std::wstring archiveName_;  // the file the running archive writes
    HANDLE archive_ = INVALID_HANDLE_VALUE;
    DWORD archiveStarted_ = 0;

    std::mutex queueLock_;
    std::condition_variable queueReady_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void(IDispatch*)>>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

FileOutput::FileOutput(Encoder* owner) : Dual(IID_IWMEncFile), owner_(owner) { owner_->AddRef(); }
FileOutput::~FileOutput() { owner_->Release(); }

STDMETHODIMP FileOutput::put_LocalFileName(BSTR name) {
    CallLog(L"LocalFileName " + Text(name));
    owner_->SetFileName(name);
    return S_OK;
}

STDMETHODIMP FileOutput::get_LocalFileName(BSTR* name) {
    *name = SysAllocString(owner_->FileName().c_str());
    return S_OK;
}

}  // namespace

HRESULT CreateEncoder(REFIID riid, void** ppv) {
    Encoder* encoder = new Encoder();
    HRESULT hr = encoder->QueryInterface(riid, ppv);
    encoder->Release();
    return hr;
}

}  // namespace standin
