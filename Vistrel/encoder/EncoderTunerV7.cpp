/*
 * The version 7 encoder driver. Initialize loads the settings and builds the encoder with one
 * source group, "SG_1", which holds the configured video and audio inputs. It then selects the
 * profile, prepares to encode and configures output. Apart from the encoder, it builds a
 * DirectShow capture graph around the same video device, only to reach a TV tuner that channel
 * changes go through. ReleaseEncoder drops the encoder, tears the graph down and frees the setting
 * strings; Initialize and the destructor both end in it. Graph dumps are written only when
 * VISTREL_GRAPH_DUMPS is defined.
 */
#include "EncoderTunerV7.h"

#include <uuids.h>

#include <cstring>
#include <string>
#include <vector>

namespace vistrel {

using velmora::AutomationObject;
using velmora::ComPtr;
using velmora::CritSecLock;

namespace names = encoder::names;

namespace {
constexpr const char kFeature[] = "CEncoderTunerV7";
constexpr long kCountryCode = 1;
constexpr long kSubChannelDefault = -1;  // AMTUNER_SUBCHAN_DEFAULT

void Log(const char* description, HRESULT hr, LogText text = LogText::ResourceLibrary) {
    LogDriverError(kFeature, description, hr, text);
}

// The first device of `category` whose FriendlyName equals `name` exactly.
HRESULT FindDevice(ICreateDevEnum* devices, REFCLSID category, const wchar_t* name, IMoniker** found) {
    *found = nullptr;
    ComPtr<IEnumMoniker> monikers;
    // An empty category gives S_FALSE with no enumerator, so it is reported as not found, just
    // like a failure.
    HRESULT hr = devices->CreateClassEnumerator(category, monikers.Receive(), 0);
    if (hr != S_OK || !monikers) return E_FAIL;
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Receive(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        // A device whose property bag or FriendlyName cannot be read, or whose name is not a
        // string, is skipped rather than failing the search.
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.ReceiveVoid()))) continue;
        velmora::Variant friendly;
        if (FAILED(bag->Read(L"FriendlyName", friendly.Receive(), nullptr)) || friendly.Type() != VT_BSTR) continue;
        // A null name matches nothing, so an unset device name ends in E_FAIL.
        if (name && wcscmp(V_BSTR(friendly.Get()), name) == 0) {
            *found = moniker.Detach();
            return S_OK;
        }
    }
    return E_FAIL;
}
}  // namespace

CEncoderTunerV7::~CEncoderTunerV7() {
    // The timer is stopped before the lock is taken: its callback takes the driver lock, so
    // waiting for it under the lock could deadlock.
    StopRecordTimerAndWait();
    CritSecLock hold(lock_);
    ReleaseEncoder();
    // This runs after ReleaseEncoder because clips are only logged once the encoder has gone.
    LeaveUnnamedClips();
}

// Version 7 has no tuner inputs to list, so this reports S_FALSE and does nothing.
HRESULT CEncoderTunerV7::EnumerateTunerInputs() { return S_FALSE; }

HRESULT CEncoderTunerV7::GetEncoderVersion(BSTR* version) {
    if (!version) return E_POINTER;
    *version = SysAllocString(L"7.1");
    // The caller owns the returned string; a failed allocation gives E_OUTOFMEMORY.
    return *version ? S_OK : E_OUTOFMEMORY;
}

HRESULT CEncoderTunerV7::Initialize() {
    CritSecLock hold(lock_);
    LoadTunerSettings();
    SetEncoderArchiveFile();
    // Both the video and the audio device must be set, or nothing is created.
    if (!SettingsComplete(true)) return VISTREL_E_NOT_CONFIGURED;

    // A second Initialize drops the previous encoder first, so only one encoder is ever held.
    if (encoder_) DropEncoder();
    HRESULT hr = CreateEncoder(encoder::kIidEncoder);
    if (FAILED(hr)) {
        LogDriverError("CEncoderTunerv7", "Initialize:CreateEncoderObject", hr, LogText::ResourceLibrary);
        stateMarker_ = 7;
    } else {
        AutomationObject groups;
        if (FAILED(encoder_.GetObject(names::kSourceGroupCollection, &groups))) {
            hr = E_FAIL;
        } else {
            AutomationObject group, video, audio;
            const auto scheme = AutomationObject::Text(L"device"), init = AutomationObject::Text(L"");
            hr = groups.CallObject(names::kAdd, &group, {AutomationObject::Text(L"SG_1")});
            if (hr == S_OK)
                hr = group.CallObject(names::kAddSource, &video, {AutomationObject::Long(encoder::kSourceVideo)});
            if (hr == S_OK) hr = video.Call(names::kSetInput, {AutomationObject::Text(videoInput_.Get()), scheme, init});
            if (hr == S_OK)
                hr = group.CallObject(names::kAddSource, &audio, {AutomationObject::Long(encoder::kSourceAudio)});
            if (hr == S_OK) hr = audio.Call(names::kSetInput, {AutomationObject::Text(audioInput_.Get()), scheme, init});
            if (hr != S_OK) {
                stateMarker_ = 7;
                LogDriverError(kFeature, "Initialize: the capture devices could not be set", hr, LogText::EncoderMessages);
            } else {
                hr = SelectProfile(group);
                if (hr == S_OK) {
                    hr = group.Call(names::kPrepareToEncode, {AutomationObject::Bool(true)});
                    if (FAILED(hr))
                        LogDriverError("Encoder", "CEncoderTunerv7::Initialize PrepareToEncode Failed", hr,
                                       LogText::EncoderMessages);
                }
            }
            // Any result other than S_OK from the group set-up, S_FALSE included, becomes E_FAIL.
            if (hr != S_OK) hr = E_FAIL;
        }
        if (SUCCEEDED(hr)) {
            // The result of ConfigureOutput is what Initialize returns. A capture graph that
            // cannot be built only clears tuner_ and does not fail the call.
            hr = ConfigureOutput(true);
            if (FAILED(BuildCaptureGraph())) {
                tuner_ = false;
            } else if (tuner_ && currentChannel_ > 0) {
                // A stored channel of zero or below, such as -1, leaves the tuner on the channel
                // SetupTvTuner chose.
                TunerChannelChange(currentChannel_);
            }
        }
    }
    // On any failure the encoder, the graph and the setting strings are all released, so a later
    // Initialize starts from nothing.
    if (FAILED(hr)) {
        ReleaseEncoder();
        tuner_ = false;
    }
    return hr;
}

HRESULT CEncoderTunerV7::EncoderStart() {
    CritSecLock hold(lock_);
    return StartEncoder();
}

HRESULT CEncoderTunerV7::EncoderStop() {
    CritSecLock hold(lock_);
    // A running recording (marker 6) is ended first, so its archive stops before the encoder does.
    if (stateMarker_ == 6) EncoderRecordStop();
    if (!encoder_) return VISTREL_E_NO_ENCODER;
    // Marking the stop as asked for keeps OnEncoderStateChange from logging it as unrequested.
    StopAsked(true);
    return encoder_.Call(names::kStop);
}

HRESULT CEncoderTunerV7::get_Channel(long* channel) {
    if (!channel) return E_POINTER;
    CritSecLock hold(lock_);
    // The whole value: -1 ("leave the channel alone") must come back as -1.
    *channel = currentChannel_;
    return S_OK;
}

HRESULT CEncoderTunerV7::TunerChannelChange(long channel) {
    CritSecLock hold(lock_);
    // Without a tuner the call quietly succeeds, so callers can always pass a channel.
    if (!tuner_ || !tvTuner_) return S_OK;
    SaveGraphFile("c:\\CC-BeforeTVMode.grf");
    SaveGraphFile("c:\\CC-BeforeChange.grf");
    HRESULT hr = tvTuner_->put_Channel(channel, kSubChannelDefault, kSubChannelDefault);
    SaveGraphFile("c:\\CC-AfterChange.grf");
    if (FAILED(hr)) {
        Log("TunerChannelChange: Unable to set TV tuner channel", hr);
        return hr;
    }
    // The channel is stored and written back only after the tuner accepted it.
    KeepChannel(channel);
    return hr;
}

HRESULT CEncoderTunerV7::ReleaseEncoder() {
    CritSecLock hold(lock_);
    DropEncoder();
    ReleaseCaptureGraph();
    FreeSettingStrings();
    return S_OK;
}

HRESULT CEncoderTunerV7::FindCaptureDevices() {
    ComPtr<ICreateDevEnum> devices;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                      devices.ReceiveVoid()));
    HRESULT hr = FindDevice(devices.Get(), CLSID_VideoInputDeviceCategory, videoInput_.Get(), videoMoniker_.Receive());
    if (SUCCEEDED(hr))
        hr = FindDevice(devices.Get(), CLSID_AudioInputDeviceCategory, audioInput_.Get(), audioMoniker_.Receive());
    // If either device is missing, both monikers are cleared, so a half-found pair never outlives
    // the call.
    if (FAILED(hr)) {
        videoMoniker_.Reset();
        audioMoniker_.Reset();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CEncoderTunerV7::BuildCaptureGraph() {
    CritSecLock hold(lock_);
    // tuner_ stays false on every early return below; only a tuner found later sets it.
    tuner_ = false;
    ReleaseCaptureGraph();
    RETURN_IF_FAILED(FindCaptureDevices());

    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                  builder_.ReceiveVoid());
    if (FAILED(hr)) {
        Log("Cannot instantiate graph builder", hr);
        return hr;
    }
    hr = videoMoniker_->BindToObject(nullptr, nullptr, IID_IBaseFilter, videoFilter_.ReceiveVoid());
    if (FAILED(hr) || !videoFilter_) {
        if (SUCCEEDED(hr)) hr = E_FAIL;
        Log("Cannot create video capture filter", hr);
        return hr;
    }
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph_.ReceiveVoid());
    if (FAILED(hr)) {
        Log("Cannot instantiate filtergraph", hr);
        return hr;
    }
    hr = builder_->SetFiltergraph(graph_.Get());
    if (FAILED(hr)) {
        Log("Cannot give graph to builder", hr);
        return hr;
    }
    hr = graph_->AddFilter(videoFilter_.Get(), nullptr);
    if (FAILED(hr)) {
        Log("Cannot add vidcap to filtergraph", hr);
        return hr;
    }

    hr = builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, videoFilter_.Get(),
                                 IID_IAMVideoCompression, compression_.ReceiveVoid());
    // The compression interface is tried on the interleaved pin, then on the video pin. Its result
    // is overwritten next, so its absence fails nothing.
    if (hr != S_OK)
        hr = builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, videoFilter_.Get(),
                                     IID_IAMVideoCompression, compression_.ReceiveVoid());

    hr = builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, videoFilter_.Get(), IID_IAMStreamConfig,
                                 streamConfig_.ReceiveVoid());
    // Only when the interleaved capture pin lacks IAMStreamConfig does the search fall back to the
    // video pin and look for an IAMTVTuner anywhere on the filter.
    if (hr != S_OK) {
        hr = builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, videoFilter_.Get(), IID_IAMStreamConfig,
                                     streamConfig_.ReceiveVoid());
        hr = builder_->FindInterface(nullptr, &MEDIATYPE_Video, videoFilter_.Get(), IID_IAMTVTuner,
                                     tvTuner_.ReceiveVoid());
        if (hr == S_OK) {
            hr = SetupTvTuner();
            // tuner_ is set even when SetupTvTuner fails, and that failure becomes the return
            // value.
            tuner_ = true;
        }
    }
    SaveGraphFile("c:\\AfterInit.grf");
    // With an interleaved stream config found, this returns S_OK without looking for a tuner.
    return hr;
}

HRESULT CEncoderTunerV7::SetupTvTuner() {
    CritSecLock hold(lock_);
    if (!tvTuner_) return E_POINTER;
    RETURN_IF_FAILED(tvTuner_->put_CountryCode(kCountryCode));
    // Mode 0 selects cable and mode 1 antenna; any other value leaves the input type alone.
    if (tvTunerMode_ == 0 || tvTunerMode_ == 1)
        RETURN_IF_FAILED(tvTuner_->put_InputType(0, tvTunerMode_ == 0 ? TunerInputCable : TunerInputAntenna));
    long modes = 0;
    RETURN_IF_FAILED(tvTuner_->GetAvailableModes(&modes));
    if (modes & AMTUNER_MODE_TV) RETURN_IF_FAILED(tvTuner_->put_Mode(AMTUNER_MODE_TV));
    RETURN_IF_FAILED(tvTuner_->ChannelMinMax(&channelMin_, &channelMax_));
    // The stored channel is tuned only inside the tuner's range. For example, with a range of 2 to
    // 69, channel 4 is tuned, while -1 is left alone and the call still succeeds.
    if (channelMin_ <= currentChannel_ && currentChannel_ <= channelMax_)
        return tvTuner_->put_Channel(currentChannel_, kSubChannelDefault, kSubChannelDefault);
    return S_OK;
}

// Graph dumps only help a developer; a shipped service must not drop files in the drive's root.
HRESULT CEncoderTunerV7::SaveGraphFile(const char* path) {
#ifdef VISTREL_GRAPH_DUMPS
    if (!graph_) return E_POINTER;
    // The first call only measures the wide length, terminator included, so the buffer fits the
    // converted path exactly.
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring wide(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
    ComPtr<IStorage> storage;
    HRESULT hr = StgCreateDocfile(wide.c_str(), STGM_CREATE | STGM_TRANSACTED | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                  0, storage.Receive());
    ComPtr<IStream> stream;
    if (SUCCEEDED(hr))
        hr = storage->CreateStream(L"ActiveMovieGraph", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                   stream.Receive());
    ComPtr<IPersistStream> persist;
    if (SUCCEEDED(hr)) hr = graph_->QueryInterface(IID_IPersistStream, persist.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = persist->Save(stream.Get(), TRUE);
    if (SUCCEEDED(hr)) hr = storage->Commit(STGC_DEFAULT);
    // Failures of the "CC-Before" dumps are logged with S_OK instead of their code.
    if (FAILED(hr)) Log("Cannot save graph file for debugging", strstr(path, "CC-Before") ? S_OK : hr);
    return hr;
#else
    (void)path;
    // Without the macro nothing is written, and S_FALSE tells the caller so.
    return S_FALSE;
#endif
}

void CEncoderTunerV7::ReleaseCaptureGraph() {
    if (graph_) {
        // Filters are collected first and removed afterwards, because removing them while
        // enumerating would put the enumerator out of sync with the graph.
        std::vector<ComPtr<IBaseFilter>> filters;
        ComPtr<IEnumFilters> list;
        if (SUCCEEDED(graph_->EnumFilters(list.Receive())) && list) {
            ComPtr<IBaseFilter> filter;
            while (list->Next(1, filter.Receive(), nullptr) == S_OK) filters.push_back(filter);
        }
        for (auto& f : filters) graph_->RemoveFilter(f.Get());
    }
    // Every interface taken from the graph is released along with it, so the next
    // BuildCaptureGraph starts empty.
    tvTuner_.Reset();
    streamConfig_.Reset();
    compression_.Reset();
    graph_.Reset();
    videoFilter_.Reset();
    builder_.Reset();
    videoMoniker_.Reset();
    audioMoniker_.Reset();
}

}  // namespace vistrel
