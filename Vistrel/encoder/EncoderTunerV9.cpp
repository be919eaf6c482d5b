/*
 * Drives the encoder that answers the second encoder interface through late-bound automation calls
 * on its objects. Initialize loads the settings, creates the encoder or resets the one it has, and
 * adds one source group with an audio source (when an audio device is set) and a video source. It
 * then selects the profile, prepares to encode and looks for a "Video Tuner" device page. Tuning
 * goes only through videoSource2_, which is filled just when the video source answers every tuner
 * member, so a source without them still records but reports no tuner. The public entry points
 * take lock_, and a failed Initialize releases the encoder and clears tuner_.
 */
#include "EncoderTunerV9.h"

#include <string>

namespace vistrel {

using velmora::AutomationObject;
using velmora::Bstr;
using velmora::CritSecLock;
using velmora::UniqueHKey;

namespace names = encoder::names;

namespace {
constexpr const char kFeature[] = "CEncoderTunerv9";
// kCountryCode and kTvMode are written as they stand to TunerCountryCode and TunerTVMode in
// ApplyTunerSettings; the input type takes tvTunerMode_ from the settings instead.
constexpr long kCountryCode = 1;
constexpr long kTvMode = 1;

void Log(const char* description, HRESULT hr, LogText text = LogText::ResourceLibrary) {
    LogDriverError(kFeature, description, hr, text);
}

// Packs the characters little-endian, the first one in the low byte, so FourCC('Y','U','Y','2')
// lies in memory as the bytes 'Y','U','Y','2'.
constexpr DWORD FourCC(char a, char b, char c, char d) {
    return DWORD(BYTE(a)) | (DWORD(BYTE(b)) << 8) | (DWORD(BYTE(c)) << 16) | (DWORD(BYTE(d)) << 24);
}

// Two encoder components that must run in both apartments.
const char* const kEncoderComponentKeys[] = {
    "SOFTWARE\\Classes\\CLSID\\{fb938d6b-fc46-4cc3-b59f-83135b755fcd}\\InprocServer32",
    "SOFTWARE\\Classes\\CLSID\\{5D3B23E1-8235-4D54-9059-18C9F08242DB}\\InprocServer32",
};

// Whether the video source answers every device-page and tuner member the driver tunes through.
bool AnswersTunerNames(AutomationObject& source) {
    // The names whose presence decides whether videoSource2_ is set; adding a member the tuner
    // path uses without listing it here would let a source without it be tuned.
    static const wchar_t* const kTunerNames[] = {
        names::kDevicePageCount,  names::kGetDevicePageName, names::kSelectDevicePage,
        names::kPixelFormat,      names::kTunerCountryCode,  names::kTunerInputType,
        names::kTunerTVMode,      names::kTunerChannelMax,   names::kTunerChannelMin,
        names::kTunerChannel,
    };
    // Stops at the first missing name, so one absent member leaves videoSource2_ empty and
    // FindVideoTuner then drives the source as one without a tuner.
    for (const wchar_t* name : kTunerNames)
        if (!source.Has(name)) return false;
    return true;
}
}  // namespace

// Listed FourCCs and the RGB subtype range are returned unchanged; any other value, 0 included,
// becomes 1 before it is written as PixelFormat.
DWORD NormalizePixelFormat(DWORD format) {
    static const DWORD kFourCCs[] = {FourCC('I', '4', '2', '0'), FourCC('Y', 'V', '1', '2'), FourCC('Y', 'U', 'Y', '2'),
                                     FourCC('Y', 'V', 'U', '9'), FourCC('Y', 'V', 'Y', 'U'), FourCC('I', 'Y', 'U', 'V'),
                                     FourCC('U', 'Y', 'V', 'Y')};
    for (DWORD f : kFourCCs)
        if (format == f) return format;
    // The first 32 bits of the RGB1, RGB4, RGB8, RGB565, RGB555, RGB24 and RGB32 subtypes.
    if (format >= 0xE436EB78 && format <= 0xE436EB7E) return format;
    // For example, a stored PixelFormat of 0 or an unlisted FourCC is sent as 1.
    return 1;
}

CEncoderTunerv9::~CEncoderTunerv9() {
    // The record timer is stopped and waited for before lock_ is taken, so that wait is never made
    // while this thread holds the lock.
    StopRecordTimerAndWait();
    CritSecLock hold(lock_);
    // ReleaseEncoder takes lock_ again itself; the destructor already holds it.
    ReleaseEncoder();
    LeaveUnnamedClips();
}

HRESULT CEncoderTunerv9::GetEncoderVersion(BSTR* version) {
    if (!version) return E_POINTER;
    *version = SysAllocString(L"9.0");
    // The BSTR is the caller's to free; a failed allocation leaves *version null and returns
    // E_OUTOFMEMORY.
    return *version ? S_OK : E_OUTOFMEMORY;
}

// Reads ThreadingModel from both component keys; if either says "Apartment", both are rewritten to
// "Both" and VISTREL_E_THREADING_REPAIRED is returned, otherwise S_OK with nothing written. A key
// that cannot be opened is skipped.
HRESULT CEncoderTunerv9::EnumerateTunerInputs() {
    bool apartment = false;
    for (const char* path : kEncoderComponentKeys) {
        UniqueHKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) continue;
        char model[64] = "";
        // The size leaves one byte free so that the terminator written below always fits.
        DWORD type = 0, size = sizeof model - 1;
        if (RegQueryValueExA(key.Get(), "ThreadingModel", nullptr, &type, reinterpret_cast<BYTE*>(model), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            // A registry string may be stored without its terminator, so one is placed at the
            // returned length before strcmp.
            model[size] = '\0';
            if (strcmp(model, "Apartment") == 0) apartment = true;
        }
    }
    // No component is marked Apartment: nothing to repair.
    if (!apartment) return S_OK;
    for (const char* path : kEncoderComponentKeys) {
        UniqueHKey key;
        // RegCreateKeyExA opens the key or creates it if missing; a failure to open or write is
        // not reported, and the repaired result is returned either way.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Receive(), nullptr) ==
            ERROR_SUCCESS)
            RegSetValueExA(key.Get(), "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Both"), 5);
    }
    Log("EnumerateTunerInputs(): Invalid Encoder Settings Found!", VISTREL_E_THREADING_REPAIRED);
    return VISTREL_E_THREADING_REPAIRED;
}

// The audio source is added only when the audio input is not the no-device value; the video source
// is always added and set. Both inputs are set with the scheme "device" and an empty initial text.
HRESULT CEncoderTunerv9::AttachDeviceSources(AutomationObject& group) {
    const auto scheme = AutomationObject::Text(L"device"), init = AutomationObject::Text(L"");
    if (!IsNoDevice(audioInput_.Get())) {
        RETURN_IF_FAILED(group.CallObject(names::kAddSource, &audioSource_, {AutomationObject::Long(encoder::kSourceAudio)}));
        RETURN_IF_FAILED(audioSource_.Call(names::kSetInput, {AutomationObject::Text(audioInput_.Get()), scheme, init}));
    }
    RETURN_IF_FAILED(group.CallObject(names::kAddSource, &videoSource_, {AutomationObject::Long(encoder::kSourceVideo)}));
    // videoSource2_ refers to the same object as videoSource_ when it answers every tuner member,
    // and stays empty otherwise.
    if (AnswersTunerNames(videoSource_)) videoSource2_ = videoSource_;
    return videoSource_.Call(names::kSetInput, {AutomationObject::Text(videoInput_.Get()), scheme, init});
}

HRESULT CEncoderTunerv9::Initialize() {
    CritSecLock hold(lock_);
    LoadTunerSettings();
    SetEncoderArchiveFile();
    // An incomplete configuration returns before the encoder is created or touched.
    if (!SettingsComplete(false)) return VISTREL_E_NOT_CONFIGURED;

    HRESULT hr = S_OK;
    // An encoder kept from an earlier Initialize is reset and its sources dropped, so the group
    // and sources are rebuilt rather than a second encoder created.
    if (encoder_) {
        encoder_.Call(names::kReset);
        videoSource2_.Reset();
        videoSource_.Reset();
        audioSource_.Reset();
    } else {
        hr = CreateEncoder(encoder::kIidEncoder2);
        if (FAILED(hr)) Log("Initialize: Failure creating encoder object", hr);
    }

    AutomationObject group;
    if (SUCCEEDED(hr)) {
        AutomationObject groups;
        hr = encoder_.GetObject(names::kSourceGroupCollection, &groups);
        // Each Initialize adds a group named "SG_1" to the encoder's collection.
        if (SUCCEEDED(hr)) hr = groups.CallObject(names::kAdd, &group, {AutomationObject::Text(L"SG_1")});
        if (SUCCEEDED(hr)) {
            hr = AttachDeviceSources(group);
            if (FAILED(hr)) Log("Initialize: the capture devices could not be set", hr, LogText::EncoderMessages);
        }
    }
    // Each step runs only if all before it succeeded, so hr holds the first failure.
    if (SUCCEEDED(hr)) hr = SelectProfile(group);
    if (SUCCEEDED(hr)) {
        // The result of ConfigureOutput is not checked; PrepareToEncode decides the outcome.
        ConfigureOutput(false);
        hr = group.Call(names::kPrepareToEncode, {AutomationObject::Bool(true)});
        if (FAILED(hr))
            LogDriverError("CEncoderTunerV9", "CEncoderTunerv9::Initialize PrepareToEncode Failed", hr,
                           LogText::EncoderMessages);
        else
            hr = FindVideoTuner();
    }
    // Any failure releases the encoder and its sources and clears tuner_, so the object is left as
    // if never initialized.
    if (FAILED(hr)) {
        ReleaseEncoder();
        tuner_ = false;
    }
    return hr;
}

HRESULT CEncoderTunerv9::EncoderStart() {
    CritSecLock hold(lock_);
    HRESULT hr = StartEncoder();
    if (FAILED(hr)) return hr;
    // The stored channel is re-applied only when a tuner page was found and set up.
    if (tuner_) {
        // The encoder runs: a channel that does not tune is logged, not a failed start.
        HRESULT tuned = TunerChannelChange(currentChannel_);
        if (FAILED(tuned)) Log("EncoderStart: the stored channel could not be tuned", tuned);
    }
    return hr;
}

HRESULT CEncoderTunerv9::EncoderStop() {
    CritSecLock hold(lock_);
    // The record timer is killed first so its end cannot fire while the encoder is being stopped.
    KillRecordTimer();
    long status = kStatusUnknown;
    // A recording or paused recording is ended before the encoder stops; a failed status query
    // skips this step.
    if (SUCCEEDED(GetEncoderStatus(&status)) && (status == kStatusRecording || status == kStatusRecordingPaused))
        EncoderRecordStop();
    // Checked after the recording stop, so a missing encoder still has its timer killed.
    if (!encoder_) return VISTREL_E_NO_ENCODER;
    // StopAsked(true) is set before the encoder's Stop call.
    StopAsked(true);
    return encoder_.Call(names::kStop);
}

HRESULT CEncoderTunerv9::TunerChannelChange(long channel) {
    CritSecLock hold(lock_);
    if (!tuner_) return VISTREL_E_NO_TUNER;
    // The range is the one read from the tuner in ApplyTunerSettings. With a min of 2 and a max of
    // 69, channel 70 returns VISTREL_E_CHANNEL_RANGE without touching the source.
    if (channel < channelMin_ || channel > channelMax_) return VISTREL_E_CHANNEL_RANGE;
    if (!videoSource2_) return VISTREL_E_NO_VIDEO_SOURCE;
    HRESULT hr = videoSource2_.Put(names::kTunerChannel, AutomationObject::Long(channel));
    if (FAILED(hr)) {
        Log("TunerChannelChange: Failure Changing Channel", hr, LogText::EncoderMessages);
        return hr;
    }
    // The channel is kept only after the tuner took it, so a failed tune leaves the kept channel
    // as it was.
    KeepChannel(channel);
    return hr;
}

HRESULT CEncoderTunerv9::get_Channel(long* channel) {
    if (!channel) return E_POINTER;
    CritSecLock hold(lock_);
    *channel = 0;
    // Without tuner members the answer is 0 with S_OK, since *channel was zeroed first.
    if (!videoSource2_) return S_OK;
    long value = 0;
    HRESULT hr = videoSource2_.GetLong(names::kTunerChannel, &value);
    if (FAILED(hr)) {
        Log("get_Channel: Failure Getting Channel", hr, LogText::EncoderMessages);
        return hr;
    }
    *channel = value;
    return hr;
}

HRESULT CEncoderTunerv9::ReleaseEncoder() {
    CritSecLock hold(lock_);
    // The sources are dropped before the encoder that made them; the settings strings are freed as
    // well, and S_OK is returned unconditionally.
    videoSource2_.Reset();
    videoSource_.Reset();
    audioSource_.Reset();
    FreeSettingStrings();
    DropEncoder();
    return S_OK;
}

HRESULT CEncoderTunerv9::FindVideoTuner() {
    if (!videoSource_) return VISTREL_E_NO_VIDEO_SOURCE;
    // tuner_ is cleared before the search, so every failed or fruitless search leaves no tuner.
    tuner_ = false;
    // A source that does not know the tuner's members by our names is driven as one without a
    // tuner: it still records.
    if (!videoSource2_) return S_OK;
    long pages = 0;
    // Needs the source to answer the device-page members, which videoSource2_ being set
    // guarantees.
    HRESULT hr = videoSource2_.GetLong(names::kDevicePageCount, &pages);
    if (FAILED(hr)) return hr;
    // The count is a 16-bit number.
    const short count = static_cast<short>(pages);
    Bstr wanted(L"Video Tuner");
    for (short i = 0; i < count; ++i) {
        Bstr name;
        hr = videoSource2_.GetString(names::kGetDevicePageName, &name, {AutomationObject::Short(i)});
        if (FAILED(hr)) return hr;
        // Pages are compared by name with "Video Tuner"; only the first match is selected, and its
        // result is returned without looking at later pages.
        if (VarBstrCmp(name.Get(), wanted.Get(), LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) continue;
        hr = videoSource2_.Call(names::kSelectDevicePage, {AutomationObject::Short(i)});
        if (SUCCEEDED(hr)) {
            hr = ApplyTunerSettings();
            if (SUCCEEDED(hr)) tuner_ = true;
        }
        return hr;
    }
    // No page of that name: the source records without a tuner and S_OK is returned.
    return S_OK;
}

// Writes pixel format, country code, input type and TV mode in that order, then reads the channel
// range; the first failure returns, and FindVideoTuner then leaves tuner_ false. A failure after
// the max is read leaves channelMax_ updated and channelMin_ not.
HRESULT CEncoderTunerv9::ApplyTunerSettings() {
    RETURN_IF_FAILED(ApplyPixelFormat());
    RETURN_IF_FAILED(videoSource2_.Put(names::kTunerCountryCode, AutomationObject::Long(kCountryCode)));
    RETURN_IF_FAILED(videoSource2_.Put(names::kTunerInputType, AutomationObject::Long(tvTunerMode_)));
    RETURN_IF_FAILED(videoSource2_.Put(names::kTunerTVMode, AutomationObject::Long(kTvMode)));
    RETURN_IF_FAILED(videoSource2_.GetLong(names::kTunerChannelMax, &channelMax_));
    RETURN_IF_FAILED(videoSource2_.GetLong(names::kTunerChannelMin, &channelMin_));
    // The stored channel is applied only inside the freshly read range: with a min of 1, a max of
    // 125 and a stored 0, nothing is tuned and S_OK is returned.
    if (channelMin_ <= currentChannel_ && currentChannel_ <= channelMax_)
        return videoSource2_.Put(names::kTunerChannel, AutomationObject::Long(currentChannel_));
    return S_OK;
}

HRESULT CEncoderTunerv9::ApplyPixelFormat() {
    return videoSource2_.Put(names::kPixelFormat, AutomationObject::Long(static_cast<long>(NormalizePixelFormat(pixelFormat_))));
}

}  // namespace vistrel
