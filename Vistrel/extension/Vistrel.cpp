/*
 * The extension object holds its settings under lock_, loads them from kSettingsKey at
 * construction and saves them at start and stop. It owns the encoder driver in driver_. Callers
 * copy the shared_ptr through Driver() and call on it without lock_, so Stop can take driver_ away
 * while a call still finishes on the old driver. CreateEncoderTuner picks the version-9 or
 * version-7 driver by probing for the encoder's second interface. Start names clips left without
 * names, saves, initializes and may start the encoder; Stop stops it, detaches the driver and
 * names finished clips before dropping it.
 */
#include "Vistrel.h"
#include "EncoderTuner.h"
#include "EncoderTunerV7.h"
#include "EncoderTunerV9.h"
#include "RememberedClips.h"
#include "TunerSettings.h"
#include "com/CallerAccess.h"
#include "helpers/CommonHelpers.h"
#include "VistrelResIds.h"

#include <vector>

namespace vistrel {

using velmora::Bstr;
using velmora::ComPtr;
using velmora::CritSecLock;
using velmora::UniqueHKey;

namespace {
// The video settings page class (VistrelUI).
// {76F0F69B-2EB8-478A-B631-288298014D83}
const CLSID kClsidVistrelUI = {0x76f0f69b, 0x2eb8, 0x478a, {0xb6, 0x31, 0x28, 0x82, 0x98, 0x01, 0x4d, 0x83}};

constexpr const char kFeature[] = "CVistrel";
// The two values ControlEncoder accepts; any other returns VISTREL_E_BAD_COMMAND.
constexpr LONG kCommandStart = 1, kCommandStop = 2;
// How long a stop waits for an indexer to let go of the finished clips' files.
constexpr DWORD kClipNameWaitMs = 5000;

// True is stored as all bits set and anything else as 0; LoadSettings reads any nonzero value back
// as true.
DWORD RegistryBool(VARIANT_BOOL value) { return value == VARIANT_TRUE ? 0xFFFFFFFFu : 0u; }
}  // namespace

std::wstring JoinVersionTokens(const char* text) {
    std::wstring out;
    std::string token;
    auto flush = [&] {
        if (token.empty()) return;
        if (!out.empty()) out += L'.';
        out.append(token.begin(), token.end());
        token.clear();
    };
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == ',' || *p == ' ' || *p == '.') flush();
        else token += *p;
    }
    flush();
    return out;
}

// A missing settings key still succeeds, with the members left at their defaults.
HRESULT CVistrel::FinalConstruct() { return LoadSettings(); }

void CVistrel::FinalRelease() {
    std::shared_ptr<CEncoderTuner> driver;
    {
        CritSecLock hold(lock_);
        // The driver is swapped out under lock_ and released when the local leaves scope, after
        // the lock is let go, so its destructor runs without lock_ held.
        driver.swap(driver_);
    }
}

std::shared_ptr<CEncoderTuner> CVistrel::Driver() {
    CritSecLock hold(lock_);
    return driver_;
}

HRESULT CVistrel::PutString(Bstr& member, BSTR value) {
    Bstr copy;
    // A null value clears the member. The copy is made before the lock is taken, and on failure
    // the member is left unchanged.
    if (value) {
        copy = Bstr(value, SysStringLen(value));
        if (!copy.Get()) return E_OUTOFMEMORY;
    }
    CritSecLock hold(lock_);
    member = std::move(copy);
    return S_OK;
}

HRESULT CVistrel::GetString(const Bstr& member, BSTR* value) {
    if (!value) return E_POINTER;
    CritSecLock hold(lock_);
    return member.CopyTo(value);
}

// --- IQXAServerExtension --------------------------------------------------------------

STDMETHODIMP CVistrel::get_Name(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    wchar_t buf[64];
    // Names longer than 63 characters are cut at the buffer; a missing resource returns
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    int n = LoadStringW(velmora::ComponentResourceModule(), IDS_VISTREL_NAME, buf, 64);
    if (n <= 0) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    *name = SysAllocStringLen(buf, n);
    return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CVistrel::get_SettingsUI(GUID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = kClsidVistrelUI;
    return S_OK;
}

// Start and Stop serve the extension host, and the video settings page, which stops and starts
// the extension from the applet's process as an administrator; ServerStatusChange serves the
// host alone.
STDMETHODIMP CVistrel::Start(IQXAServer*) {
    // The caller check runs before any work, and its failure is returned unchanged.
    RETURN_IF_FAILED(velmora::AdministratorsOnly());
    {
        // The clips a stop (or a crash) left without their names, before any recording: none
        // is under way without a driver, and none is made meanwhile.
        CritSecLock hold(lock_);
        // Clips are named only while no driver exists; a second Start with a driver in place skips
        // this.
        if (!driver_) NameRememberedClips(kFeature);
    }
    // The settings are saved before the encoder is built from them.
    SaveSettings();
    VARIANT_BOOL enabled, autoStart;
    {
        CritSecLock hold(lock_);
        enabled = enabled_;
        autoStart = autoStart_;
    }
    // A failure to initialize or start is not returned; Start still reports S_OK. The encoder
    // starts only when enabled, initialized and set to start automatically.
    if (enabled == VARIANT_TRUE && SUCCEEDED(InitializeEncoder()) && autoStart == VARIANT_TRUE) StartEncoder();
    return S_OK;
}

STDMETHODIMP CVistrel::ServerStatusChange(ServerStatus) {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    return E_NOTIMPL;
}

STDMETHODIMP CVistrel::Stop() {
    RETURN_IF_FAILED(velmora::AdministratorsOnly());
    // StopEncoder runs while driver_ is still set, so its save keeps the tuner's channel.
    StopEncoder();
    std::shared_ptr<CEncoderTuner> driver;
    {
        CritSecLock hold(lock_);
        driver.swap(driver_);
    }
    // The stopped encoder has closed its archive: a recording the stop cut short keeps the name it
    // asked for, whether or not the encoder's indexing event still reaches the driver. An indexer
    // may hold a finished clip's file a while longer: the stop waits for it, for a bounded time.
    if (driver) driver->NameFinishedClipsWithin(kClipNameWaitMs);
    // The driver goes when the last call on it ends; its destructor waits for the recording timer
    // and leaves a clip still without its name to the next start.
    driver.reset();
    return S_OK;
}

// --- Settings -------------------------------------------------------------------------

STDMETHODIMP CVistrel::put_VideoInput(BSTR value) { return PutString(videoInput_, value); }
STDMETHODIMP CVistrel::get_VideoInput(BSTR* value) { return GetString(videoInput_, value); }
STDMETHODIMP CVistrel::put_AudioInput(BSTR value) { return PutString(audioInput_, value); }
STDMETHODIMP CVistrel::get_AudioInput(BSTR* value) { return GetString(audioInput_, value); }
STDMETHODIMP CVistrel::put_ConfigurationProfile(BSTR value) { return PutString(configurationProfile_, value); }
STDMETHODIMP CVistrel::get_ConfigurationProfile(BSTR* value) { return GetString(configurationProfile_, value); }
STDMETHODIMP CVistrel::put_BroadcastURL(BSTR value) { return PutString(broadcastUrl_, value); }
STDMETHODIMP CVistrel::get_BroadcastURL(BSTR* value) { return GetString(broadcastUrl_, value); }

STDMETHODIMP CVistrel::put_TunerMode(LONG value) { return PutValue(tunerMode_, value); }
STDMETHODIMP CVistrel::get_TunerMode(LONG* value) { return GetValue(tunerMode_, value); }
STDMETHODIMP CVistrel::put_Enabled(VARIANT_BOOL value) { return PutValue(enabled_, value); }
STDMETHODIMP CVistrel::get_Enabled(VARIANT_BOOL* value) { return GetValue(enabled_, value); }
STDMETHODIMP CVistrel::put_AutoStart(VARIANT_BOOL value) { return PutValue(autoStart_, value); }
STDMETHODIMP CVistrel::get_AutoStart(VARIANT_BOOL* value) { return GetValue(autoStart_, value); }
STDMETHODIMP CVistrel::put_Port(LONG value) { return PutValue(port_, value); }
STDMETHODIMP CVistrel::get_Port(LONG* value) { return GetValue(port_, value); }

// Without a driver this returns E_UNEXPECTED. channel_ changes only when the tune succeeded and a
// tuner exists.
STDMETHODIMP CVistrel::put_Channel(LONG value) {
    auto driver = Driver();
    if (!driver) return E_UNEXPECTED;
    HRESULT hr = driver->TunerChannelChange(value);
    // The channel the tuner took is the one the next save keeps.
    if (SUCCEEDED(hr) && driver->HasTuner()) {
        CritSecLock hold(lock_);
        channel_ = value;
    }
    return hr;
}

STDMETHODIMP CVistrel::get_Channel(LONG* value) {
    if (!value) return E_POINTER;
    auto driver = Driver();
    if (!driver) return VISTREL_E_NO_ENCODER;
    // Without a tuner the channel held in the settings is reported instead.
    if (driver->HasTuner()) return driver->get_Channel(value);
    CritSecLock hold(lock_);
    *value = channel_;
    return S_OK;
}

STDMETHODIMP CVistrel::get_TunerSupport(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    auto driver = Driver();
    if (!driver) return E_UNEXPECTED;
    *value = driver->HasTuner() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CVistrel::get_EncoderStatus(LONG* value) {
    if (!value) return E_POINTER;
    {
        CritSecLock hold(lock_);
        // Missing settings, or both inputs set to the no-device value, report kStatusUnknown with
        // S_OK before the driver is asked.
        if (!videoInput_.Get() || !audioInput_.Get() || !configurationProfile_.Get() ||
            (IsNoDevice(videoInput_.Get()) && IsNoDevice(audioInput_.Get()))) {
            *value = kStatusUnknown;
            return S_OK;
        }
    }
    auto driver = Driver();
    // Configured, but without a driver, the answer is E_FAIL.
    if (!driver) return E_FAIL;
    return driver->GetEncoderStatus(value);
}

STDMETHODIMP CVistrel::get_Version(BSTR* value) {
    if (!value) return E_POINTER;
    std::wstring text;
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(velmora::ComModule::Instance(), path, MAX_PATH);
    DWORD handle = 0;
    // A path cut at MAX_PATH reads no version info.
    DWORD size = (n > 0 && n < MAX_PATH) ? GetFileVersionInfoSizeA(path, &handle) : 0;
    if (size > 0) {
        std::vector<char> data(size);
        char* version = nullptr;
        UINT length = 0;
        if (GetFileVersionInfoA(path, 0, size, data.data()) &&
            VerQueryValueA(data.data(), "\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&version),
                           &length) &&
            version)
            text = JoinVersionTokens(std::string(version, strnlen(version, length)).c_str());
    }
    *value = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    // Any failure along the way gives an empty string and still S_OK.
    return *value ? S_OK : E_OUTOFMEMORY;
}

// --- Encoder --------------------------------------------------------------------------

HRESULT CVistrel::CreateEncoderTuner() {
    {
        CritSecLock hold(lock_);
        // An existing driver is kept; this neither probes nor replaces it.
        if (driver_) return S_OK;
    }
    // Only the version-9 encoder answers its second interface; neither is called through.
    ComPtr<IUnknown> probe, version9;
    // The probe object is used only for QueryInterface and is released when this method returns.
    if (FAILED(CoCreateInstance(encoder::kClsidEncoder, nullptr, CLSCTX_ALL, encoder::kIidEncoder, probe.ReceiveVoid())) ||
        !probe)
        return VISTREL_E_ENCODER_MISSING;
    std::shared_ptr<CEncoderTuner> driver;
    if (SUCCEEDED(probe->QueryInterface(encoder::kIidEncoder2, version9.ReceiveVoid())))
        driver = std::make_shared<CEncoderTunerv9>();
    else
        driver = std::make_shared<CEncoderTunerV7>();
    // The threading repair's result is not checked here.
    driver->EnumerateTunerInputs();
    CritSecLock hold(lock_);
    // Another thread may have set driver_ since the check above; the first driver stays and this
    // one is destroyed as the local goes.
    if (!driver_) driver_ = driver;
    return S_OK;
}

STDMETHODIMP CVistrel::InitializeEncoder() {
    {
        CritSecLock hold(lock_);
        // All three setting strings must be present; whether the inputs name real devices is left
        // to the driver.
        if (!videoInput_.Get() || !audioInput_.Get() || !configurationProfile_.Get()) return VISTREL_E_NOT_CONFIGURED;
    }
    RETURN_IF_FAILED(CreateEncoderTuner());
    auto driver = Driver();
    if (!driver) return E_UNEXPECTED;
    return driver->Initialize();
}

STDMETHODIMP CVistrel::StartEncoder() {
    auto driver = Driver();
    if (!driver) return VISTREL_E_NOT_CONFIGURED;
    return driver->EncoderStart();
}

STDMETHODIMP CVistrel::StopEncoder() {
    auto driver = Driver();
    // Settings are saved even when there is no driver, and the stop's result is still returned.
    HRESULT hr = driver ? driver->EncoderStop() : VISTREL_E_NOT_CONFIGURED;
    SaveSettings();
    return hr;
}

STDMETHODIMP CVistrel::ControlEncoder(LONG command) {
    if (command == kCommandStart) return StartEncoder();
    if (command == kCommandStop) return StopEncoder();
    return VISTREL_E_BAD_COMMAND;
}

STDMETHODIMP CVistrel::RecordStart(LONG channel, UINT durationMs, BSTR fileName) {
    auto driver = Driver();
    if (!driver) return E_UNEXPECTED;
    // Channel, duration and file name go to the driver unchanged.
    return driver->EncoderRecordStart(channel, durationMs, fileName);
}

STDMETHODIMP CVistrel::RecordStop() {
    auto driver = Driver();
    if (!driver) return E_UNEXPECTED;
    return driver->EncoderRecordStop();
}

// --- Registry ------------------------------------------------------------------------

HRESULT CVistrel::LoadSettings() {
    UniqueHKey key;
    // A missing key leaves the defaults in place and still succeeds.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.Receive()) != ERROR_SUCCESS) return S_OK;
    Bstr audio, video, profile, url;
    // Every value is read before lock_ is taken; only values present and usable replace their
    // members.
    bool hasAudio = ReadSettingString(key.Get(), "AudioInput", &audio, kFeature);
    bool hasVideo = ReadSettingString(key.Get(), "VideoInput", &video, kFeature);
    bool hasProfile = ReadSettingString(key.Get(), "ConfigProfile", &profile, kFeature);
    bool hasUrl = ReadSettingString(key.Get(), "CustomURL", &url, kFeature);
    DWORD port = 0, channel = 0, enabled = 0, autoStart = 0, tunerMode = 0, pixelFormat = 0;
    bool hasPort = ReadSettingDword(key.Get(), "Port", &port, kFeature);
    bool hasChannel = ReadSettingDword(key.Get(), "CurrentChannel", &channel, kFeature);
    bool hasEnabled = ReadSettingDword(key.Get(), "Enabled", &enabled, kFeature);
    bool hasAutoStart = ReadSettingDword(key.Get(), "AutoStart", &autoStart, kFeature);
    bool hasTunerMode = ReadSettingDword(key.Get(), "TVTunerMode", &tunerMode, kFeature);
    bool hasPixelFormat = ReadSettingDword(key.Get(), "PixelFormat", &pixelFormat, kFeature);

    CritSecLock hold(lock_);
    if (hasAudio) audioInput_ = std::move(audio);
    if (hasVideo) videoInput_ = std::move(video);
    if (hasProfile) configurationProfile_ = std::move(profile);
    if (hasUrl) broadcastUrl_ = std::move(url);
    if (hasPort) port_ = static_cast<LONG>(port);
    if (hasChannel) channel_ = static_cast<LONG>(channel);
    if (hasEnabled) enabled_ = enabled ? VARIANT_TRUE : VARIANT_FALSE;
    if (hasAutoStart) autoStart_ = autoStart ? VARIANT_TRUE : VARIANT_FALSE;
    if (hasTunerMode) tunerMode_ = static_cast<LONG>(tunerMode);
    if (hasPixelFormat) pixelFormat_ = pixelFormat;
    return S_OK;
}

HRESULT CVistrel::SaveSettings() {
    UniqueHKey key;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  key.Receive(), nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    Bstr audio, video, profile, url;
    LONG port, channel, tunerMode;
    VARIANT_BOOL enabled, autoStart;
    // A channel the tuner took (a recording's, a start's) is the one kept, not the one loaded.
    auto driver = Driver();
    const bool tuned = driver && driver->HasTuner();
    const LONG tunerChannel = tuned ? driver->StoredChannel() : 0;
    {
        CritSecLock hold(lock_);
        if (tuned) channel_ = tunerChannel;
        audio = audioInput_;
        video = videoInput_;
        profile = configurationProfile_;
        url = broadcastUrl_;
        port = port_;
        channel = channel_;
        tunerMode = tunerMode_;
        enabled = enabled_;
        autoStart = autoStart_;
    }
    // A null string is not written, so the value already in the registry stays.
    if (audio.Get()) WriteSettingString(key.Get(), "AudioInput", audio.Get());
    if (video.Get()) WriteSettingString(key.Get(), "VideoInput", video.Get());
    if (profile.Get()) WriteSettingString(key.Get(), "ConfigProfile", profile.Get());
    if (url.Get()) WriteSettingString(key.Get(), "CustomURL", url.Get());
    // Write failures are ignored; once the key is open, S_OK is returned.
    WriteSettingDword(key.Get(), "Port", static_cast<DWORD>(port));
    WriteSettingDword(key.Get(), "CurrentChannel", static_cast<DWORD>(channel));
    WriteSettingDword(key.Get(), "Enabled", RegistryBool(enabled));
    WriteSettingDword(key.Get(), "AutoStart", RegistryBool(autoStart));
    // TVTunerMode is written only as 0 or 1; any other value leaves the stored one as it is.
    if (tunerMode == 0 || tunerMode == 1) WriteSettingDword(key.Get(), "TVTunerMode", static_cast<DWORD>(tunerMode));
    return S_OK;
}

}  // namespace vistrel
