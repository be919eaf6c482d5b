/*
 * Drives a media encoder through automation to record clips of fixed length. It loads its settings
 * from the registry, creates and configures the encoder, and starts it. Each recording goes into a
 * spare archive file, and a RecordTimer ends it after the requested time. Each requested clip is
 * listed in clips_ with its archive and target names. Once the encoder's indexer reports the
 * archive finished, or the encoder is dropped, the archive is moved to its target name. lock_
 * serialises the encoder, settings and timer; nameLock_ guards the clip list and archive names,
 * which the event sink's indexer callback also reaches.
 */
#include "EncoderTuner.h"
#include "ClipNames.h"
#include "EncoderEventSink.h"
#include "RememberedClips.h"
#include "TunerSettings.h"
#include "com/ComObject.h"
#include "helpers/CommonHelpers.h"
#include "VistrelResIds.h"

#include <ocidl.h>

namespace vistrel {

using velmora::AutomationObject;
using velmora::Bstr;
using velmora::ComPtr;
using velmora::CritSecLock;
using velmora::UniqueHKey;

namespace names = encoder::names;

namespace {
constexpr const char kComponent[] = "Vistrel";
constexpr const char kBaseFeature[] = "CEncoderTuner";
constexpr DWORD kWebPathBytes = 261;

// With length -1, the first call's count includes the terminator, so n-1 characters are kept.
// Null, empty or unconvertible text gives an empty string.
std::string Narrow(const wchar_t* text) {
    if (!text || !*text) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Given an explicit length, the count excludes any terminator, so the result holds exactly n wide
// characters.
std::wstring Wide(const std::string& text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// Up to 255 characters are copied; a missing resource gives an empty string instead of failing.
Bstr ResourceString(UINT id) {
    wchar_t buf[256];
    int n = LoadStringW(velmora::ComponentResourceModule(), id, buf, 256);
    return n > 0 ? Bstr(buf, static_cast<UINT>(n)) : Bstr(L"");
}
}  // namespace

// Any run state outside the encoder's six values maps to kStatusUnknown.
long MapRunState(long runState) {
    switch (runState) {
    case encoder::kRunStarting: return kStatusStarting;
    case encoder::kRunRunning: return kStatusRunning;
    case encoder::kRunPaused: return kStatusPaused;
    case encoder::kRunStopping: return kStatusStopping;
    case encoder::kRunStopped: return kStatusStopped;
    case encoder::kRunEndPreprocess: return kStatusEndPreprocess;
    default: return kStatusUnknown;
    }
}

// The archive state overrides the run status only while recording or paused: Running with a
// stopped archive stays kStatusRunning.
long MapArchiveState(long status, long archiveState) {
    if (archiveState == encoder::kArchiveRunning) return kStatusRecording;
    if (archiveState == encoder::kArchivePaused) return kStatusRecordingPaused;
    return status;
}

// A null name never counts as the no-device marker; the comparison ignores case.
bool IsNoDevice(const wchar_t* name) {
    return name && CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, name, -1, kNoDevice, -1) == CSTR_EQUAL;
}

// The text argument only chooses where the message text comes from. If the encoder's message
// library does not load, a plain error entry is written instead.
void LogDriverError(const char* feature, const char* description, HRESULT hr, LogText text) {
    HMODULE resources = velmora::ComponentResourceModule();
    HMODULE messages = nullptr;
    if (text == LogText::EncoderMessages)
        messages = LoadLibraryExA("wmerror.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (messages) {
        // The encoder's library gives the text; the log still lies where the component's does.
        char* errorText = nullptr;
        velmora::GetErrorText(messages, hr, &errorText);
        velmora::WriteServerLogEntry(kComponent, feature, description, errorText ? errorText : "", resources, hr);
        if (errorText) LocalFree(errorText);
        FreeLibrary(messages);
        return;
    }
    velmora::WriteServerLogError(kComponent, feature, description, resources, hr);
}

// The timer's callback takes lock_, so a timed stop cannot interleave with a record start or stop.
// The apartment gives the callback's thread COM before it calls the encoder.
CEncoderTuner::CEncoderTuner(RecordTimer::ArmFunction arm)
    : timer_(
          [this](unsigned generation) {
              velmora::ComApartment apartment;
              CritSecLock hold(lock_);
              // A recording stopped or restarted meanwhile is not this event's to end.
              if (generation == timer_.Generation()) EncoderRecordStop();
          },
          0, arm) {}

// Waiting here ensures that no callback is still using members as they are destroyed.
CEncoderTuner::~CEncoderTuner() {
    // The derived destructor has stopped the timer and released the encoder.
    timer_.CancelAndWait();
}

bool CEncoderTuner::HasTuner() {
    CritSecLock hold(lock_);
    return tuner_;
}

long CEncoderTuner::StoredChannel() {
    CritSecLock hold(lock_);
    return currentChannel_;
}

std::wstring CEncoderTuner::ArchiveFolder() {
    CritSecLock hold(nameLock_);
    return Wide(archiveFolder_);
}

// Only the most recently requested clip counts. With no backslash in the target, find_last_of
// gives npos, npos+1 wraps to 0, and the whole target is returned.
std::wstring CEncoderTuner::RequestedName() {
    CritSecLock hold(nameLock_);
    if (clips_.empty()) return std::wstring();
    const std::string& target = clips_.back().target;
    return Wide(target.substr(target.find_last_of('\\') + 1));
}

// A value that is missing or unreadable leaves its member unchanged; only a key that cannot be
// opened returns failure.
HRESULT CEncoderTuner::LoadTunerSettings() {
    CritSecLock hold(lock_);
    UniqueHKey key;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.Receive());
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const char* feature = Feature();
    ReadSettingString(key.Get(), "AudioInput", &audioInput_, feature);
    ReadSettingString(key.Get(), "VideoInput", &videoInput_, feature);
    ReadSettingString(key.Get(), "ConfigProfile", &configProfile_, feature);
    DWORD value = 0;
    if (ReadSettingDword(key.Get(), "CurrentChannel", &value, feature)) currentChannel_ = static_cast<LONG>(value);
    if (ReadSettingDword(key.Get(), "TVTunerMode", &value, feature)) tvTunerMode_ = static_cast<LONG>(value);
    if (ReadSettingDword(key.Get(), "Port", &value, feature)) port_ = static_cast<LONG>(value);
    if (ReadSettingDword(key.Get(), "PixelFormat", &value, feature)) pixelFormat_ = value;
    return S_OK;
}

// The folder is the WebPath registry value, or else the program's own directory, with "Video"
// appended. For example, WebPath "C:\Web\" gives "C:\Web\Video\".
HRESULT VideoFolderPath(std::string* folder) {
    folder->clear();
    char keyPath[MAX_PATH] = "";
    // The key path comes from a resource; an empty resource is treated as a missing key, so the
    // result is E_FAIL.
    LoadStringA(velmora::ComponentResourceModule(), IDS_VISTREL_PRODUCT_KEY_PATH, keyPath, sizeof keyPath);
    UniqueHKey key;
    LONG status = keyPath[0] ? RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, key.Receive())
                             : ERROR_RESOURCE_NAME_NOT_FOUND;
    if (status != ERROR_SUCCESS) return E_FAIL;
    char base[kWebPathBytes] = "";
    // Reading one byte less than the buffer leaves room for the terminator written at base[size],
    // since registry data need not end with one.
    DWORD type = 0, size = sizeof base - 1;
    status = RegQueryValueExA(key.Get(), "WebPath", nullptr, &type, reinterpret_cast<BYTE*>(base), &size);
    std::string path;
    // A size of 1 or less is an empty string, so that case also falls back to the program's
    // folder.
    if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size > 1) {
        base[size] = '\0';
        path = base;
    } else {
        char program[MAX_PATH] = "";
        DWORD n = GetModuleFileNameA(nullptr, program, MAX_PATH);
        // A length of MAX_PATH means the name was cut, so nothing of it is used.
        path.assign(program, n < MAX_PATH ? n : 0);
        path.erase(path.find_last_of('\\') + 1);
    }
    // Stripping a trailing backslash leaves exactly one separator before "Video".
    if (!path.empty() && path.back() == '\\') path.pop_back();
    path += "\\Video\\";
    // The path is capped at 259 characters so that it stays under MAX_PATH with its terminator.
    if (path.size() > 259) path.resize(259);
    *folder = path;
    return S_OK;
}

HRESULT CEncoderTuner::SetEncoderArchiveFile() {
    std::string folder;
    if (FAILED(VideoFolderPath(&folder))) {
        LogDriverError(kBaseFeature, "SetEncoderArchiveFile: Failure retrieving archive location.", E_FAIL,
                       LogText::ResourceLibrary);
        return E_FAIL;
    }
    DWORD attributes = GetFileAttributesA(folder.c_str());
    // The folder is created when it is absent, or when the path names something other than a
    // directory.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) CreateDirectoryA(folder.c_str(), nullptr);
    CritSecLock hold(nameLock_);
    archiveFolder_ = folder;
    archiveFile_ = folder + kArchiveFileName;
    return S_OK;
}

// Archive names are cleared under nameLock_ because the indexer callback reads them on another
// thread.
void CEncoderTuner::FreeSettingStrings() {
    videoInput_.Reset();
    audioInput_.Reset();
    configProfile_.Reset();
    CritSecLock hold(nameLock_);
    archiveFile_.clear();
    archiveFolder_.clear();
}

// With needBothDevices, both inputs must be real devices; otherwise one is enough. Video set to
// the no-device marker with real audio gives false and true respectively. Any missing string gives
// false.
bool CEncoderTuner::SettingsComplete(bool needBothDevices) {
    if (!videoInput_.Get() || !audioInput_.Get() || !configProfile_.Get()) return false;
    bool noVideo = IsNoDevice(videoInput_.Get()), noAudio = IsNoDevice(audioInput_.Get());
    return needBothDevices ? !noVideo && !noAudio : !(noVideo && noAudio);
}

// Success does not depend on connecting the events; a failure there is only logged.
HRESULT CEncoderTuner::CreateEncoder(REFIID iid) {
    ComPtr<IUnknown> created;
    RETURN_IF_FAILED(CoCreateInstance(encoder::kClsidEncoder, nullptr, CLSCTX_INPROC_SERVER, iid, created.ReceiveVoid()));
    RETURN_IF_FAILED(AutomationObject::From(created.Get(), &encoder_));
    // Without its events the encoder still records; only the clips' names wait for its release.
    HRESULT hr = AdviseSink();
    if (FAILED(hr)) LogDriverError(Feature(), "Initialize: the encoder's events could not be connected", hr,
                                   LogText::ResourceLibrary);
    return S_OK;
}

// The steps run in a fixed order. Reset comes first, then unadvising, so that no event arrives
// after release. encoderArchive_ is cleared so the next configuration sets the file again. Finally
// every listed clip is named, since its archive is now closed.
void CEncoderTuner::DropEncoder() {
    if (!encoder_) return;
    encoder_.Call(names::kReset);
    UnadviseSink();
    encoder_.Reset();
    encoderArchive_.clear();
    // Its archives are closed now, whether or not their indexing events came.
    NameClipsOfAGoneEncoder();
}

HRESULT CEncoderTuner::RunState(long* state) { return encoder_.GetLong(names::kRunState, state); }

// The archive state is asked for the local archive type.
HRESULT CEncoderTuner::ArchiveState(long* state) {
    return encoder_.GetLong(names::kArchiveState, state, {AutomationObject::Long(encoder::kArchiveLocal)});
}

// On success, sink_ keeps the sink's creation reference while the connection point holds its own.
HRESULT CEncoderTuner::AdviseSink() {
    ComPtr<IConnectionPoint> point;
    IID events = IID_NULL;
    RETURN_IF_FAILED(FindEncoderEvents(encoder_.Get(), point.Receive(), &events));
    auto* sink = new (std::nothrow) EncoderEventSink(this, events);
    if (!sink) return E_OUTOFMEMORY;
    DWORD cookie = 0;
    HRESULT hr = point->Advise(static_cast<IDispatch*>(sink), &cookie);
    // A sink that was not advised is detached and its only reference given up.
    if (FAILED(hr)) {
        sink->Detach();
        sink->Release();
        return hr;
    }
    sink_ = sink;
    sinkPoint_ = point;
    sinkCookie_ = cookie;
    return S_OK;
}

// Unadvising first means the connection point stops delivering before the owner is cut off and the
// reference released.
void CEncoderTuner::UnadviseSink() {
    if (!sink_) return;
    if (sinkPoint_) sinkPoint_->Unadvise(sinkCookie_);
    // Waits for an event under way; none reaches this driver after it.
    sink_->Detach();
    sink_->Release();
    sink_ = nullptr;
    sinkPoint_.Reset();
    sinkCookie_ = 0;
}

// Profiles are matched by name, ignoring case. A missing profile is logged but S_OK is returned,
// so the group keeps whatever profile it had.
HRESULT CEncoderTuner::SelectProfile(AutomationObject& group) {
    AutomationObject profiles;
    RETURN_IF_FAILED(encoder_.GetObject(names::kProfileCollection, &profiles));
    if (IsVersion9()) {
        // The profiles that come with the extension lie in its own folder.
        char path[MAX_PATH] = "";
        DWORD n = GetModuleFileNameA(velmora::ComModule::Instance(), path, MAX_PATH);
        std::string folder(path, n < MAX_PATH ? n : 0);
        folder.erase(folder.find_last_of('\\') + 1);
        folder += "PROFILES";
        profiles.Put(names::kProfileDirectory, AutomationObject::Text(Wide(folder).c_str()));
        profiles.Call(names::kRefresh);
    }
    long count = 0;
    RETURN_IF_FAILED(profiles.GetLong(names::kCount, &count));
    // Profiles that cannot be read are skipped, not treated as failures.
    for (long i = 0; i < count; ++i) {
        AutomationObject profile;
        Bstr name;
        if (FAILED(profiles.CallObject(names::kItem, &profile, {AutomationObject::Long(i)})) ||
            FAILED(profile.GetString(names::kName, &name)))
            continue;
        if (CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, name.Get() ? name.Get() : L"", -1,
                           configProfile_.Get(), -1) != CSTR_EQUAL)
            continue;
        return group.Put(names::kProfile, AutomationObject::Object(profile.Get()));
    }
    LogDriverError(Feature(), "Initialize: the configured profile does not exist", HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                   LogText::ResourceLibrary);
    return S_OK;
}

// Failures of the port, AutoIndex, EnableAutoArchive and display steps do not decide the result.
// Only the local file step does, and it is returned. A port_ of -1 leaves broadcasting unset.
HRESULT CEncoderTuner::ConfigureOutput(bool log) {
    if (port_ != -1) {
        AutomationObject broadcast;
        if (SUCCEEDED(encoder_.GetObject(names::kBroadcast, &broadcast)))
            broadcast.Put(names::kPortNumber, AutomationObject::Long(port_), {AutomationObject::Long(encoder::kProtocolHttp)});
    }
    HRESULT hr = encoder_.Put(names::kAutoIndex, AutomationObject::Bool(true));
    if (FAILED(hr) && log) LogDriverError("Encoder", "initEncoder:put_AutoIndex", hr, LogText::EncoderMessages);
    hr = encoder_.Put(names::kEnableAutoArchive, AutomationObject::Bool(false));
    AutomationObject file;
    HRESULT fileHr = encoder_.GetObject(names::kFile, &file);
    if (SUCCEEDED(fileHr)) {
        std::string path;
        {
            CritSecLock hold(nameLock_);
            path = archiveFile_;
        }
        hr = file.Put(names::kLocalFileName, AutomationObject::Text(Wide(path).c_str()));
        // encoderArchive_ records the file the encoder is set to write, so a later recording into
        // the same file skips setting it again.
        encoderArchive_ = SUCCEEDED(hr) ? path : std::string();
    } else {
        hr = fileHr;
    }
    AutomationObject display;
    if (SUCCEEDED(encoder_.GetObject(names::kDisplayInfo, &display))) {
        display.Put(names::kTitle, AutomationObject::Text(ResourceString(IDS_VISTREL_DISPLAY_TITLE).Get()));
        display.Put(names::kAuthor, AutomationObject::Text(ResourceString(IDS_VISTREL_DISPLAY_AUTHOR).Get()));
        display.Put(names::kCopyright, AutomationObject::Text(ResourceString(IDS_VISTREL_DISPLAY_COPYRIGHT).Get()));
        display.Put(names::kDescription, AutomationObject::Text(ResourceString(IDS_VISTREL_DISPLAY_DESCRIPTION).Get()));
    }
    return hr;
}

// The channel is kept in memory even when the registry write cannot be made.
void CEncoderTuner::KeepChannel(long channel) {
    currentChannel_ = channel;
    UniqueHKey key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Receive(),
                        nullptr) == ERROR_SUCCESS)
        WriteSettingDword(key.Get(), "CurrentChannel", static_cast<DWORD>(channel));
}

void CEncoderTuner::KillRecordTimer() { timer_.Cancel(); }

// The encoder is created on first use. The stop flag is cleared before Start, so a later
// unrequested stop is reported as one.
HRESULT CEncoderTuner::StartEncoder() {
    if (!encoder_) {
        HRESULT hr = Initialize();
        if (FAILED(hr)) {
            LogDriverError(Feature(), "EncoderStart: Initializing Encoder Failed", hr, LogText::ResourceLibrary);
            return hr;
        }
    }
    StopAsked(false);
    HRESULT hr = encoder_.Call(names::kStart);
    if (FAILED(hr)) LogDriverError(Feature(), "EncoderStart: Startup of Encoder Failed", hr, LogText::EncoderMessages);
    return hr;
}

// With no encoder, the result is S_OK with kStatusNoEncoder. Either query failing returns its
// error. Running with the archive running gives kStatusRecording.
HRESULT CEncoderTuner::GetEncoderStatus(long* status) {
    if (!status) return E_POINTER;
    CritSecLock hold(lock_);
    if (!encoder_) {
        *status = kStatusNoEncoder;
        return S_OK;
    }
    long run = 0;
    RETURN_IF_FAILED(RunState(&run));
    *status = MapRunState(run);
    long archive = 0;
    RETURN_IF_FAILED(ArchiveState(&archive));
    *status = MapArchiveState(*status, archive);
    return S_OK;
}

// The checks run in order: duration, name, encoder, clip path, a recording already under way,
// tuning, starting the encoder, the archive file, archiving and the timer.
HRESULT CEncoderTuner::EncoderRecordStart(long channel, unsigned durationMs, BSTR name) {
    CritSecLock hold(lock_);
    const bool v9 = IsVersion9();
    if (durationMs > kMaxRecordDurationMs) return VISTREL_E_DURATION;
    // A recording of no length would never be ended by its timer.
    if (durationMs == 0) return E_INVALIDARG;
    // The name must stay non-empty after conversion to the ANSI code page; a null name is refused
    // too.
    if (Narrow(name).empty()) return VISTREL_E_NO_FILE_NAME;
    if (!encoder_) return VISTREL_E_NO_ENCODER;

    std::string folder;
    {
        CritSecLock nameHold(nameLock_);
        folder = archiveFolder_;
    }
    bool tooLong = false;
    // An empty result is explained by tooLong: a path over the limit, or else an unusable name.
    std::string clip = ClipPathName(folder, name, &tooLong);
    if (clip.empty()) {
        HRESULT hr = tooLong ? HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) : VISTREL_E_NO_FILE_NAME;
        LogDriverError(Feature(), "EncoderRecordStart: the clip name is not usable", hr, LogText::ResourceLibrary);
        return hr;
    }

    // A recording under way keeps its timer, its name and its channel: the request changes nothing.
    // Refused, it also leaves the flag to that recording, whose end must still stop an encoder it
    // started.
    long run = encoder::kRunStopped, archive = encoder::kArchiveStopped;
    HRESULT hr = RunState(&run);
    if (SUCCEEDED(hr) && run == encoder::kRunRunning && SUCCEEDED(ArchiveState(&archive)) &&
        archive == encoder::kArchiveRunning)
        return S_FALSE;

    // Only a positive channel is tuned. A tuning failure aborts only for the non-version-9
    // encoder.
    if (channel > 0 && tuner_) {
        HRESULT tuned = TunerChannelChange(channel);
        if (FAILED(tuned) && !v9) {
            LogDriverError("CEncoderTunerV7", "EncoderRecordStart: Tuner Channel Change", tuned, LogText::ResourceLibrary);
            return tuned;
        }
    }

    // The flag is set only when this request starts the encoder, so EncoderRecordStop stops the
    // encoder only for such a recording.
    startedByRecording_ = false;
    if (FAILED(hr) || run != encoder::kRunRunning) {
        RETURN_IF_FAILED(EncoderStart());
        startedByRecording_ = true;
        // The encoder is checked again after the start before it is queried.
        if (!encoder_) return VISTREL_E_NO_ENCODER;
        hr = RunState(&run);
        if (FAILED(hr)) return hr;
        // Not running after its start: nothing is recorded, and the caller hears so.
        if (run != encoder::kRunRunning) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    }

    std::string archiveFile;
    // On failure the clip has already been dropped from the list, so nothing else is left to undo
    // here.
    RETURN_IF_FAILED(UseArchiveOfItsOwn(folder + clip, &archiveFile));
    const auto local = AutomationObject::Long(encoder::kArchiveLocal);
    hr = encoder_.Call(names::kArchive, {local, AutomationObject::Long(encoder::kArchiveStart)});
    if (FAILED(hr)) {
        // A recording that never started leaves no clip waiting for a name.
        DropClip(archiveFile);
        LogDriverError(v9 ? "CEncoderTunerv9" : "CEncoderTunerV7", "EncoderRecordStart: Encoder Record Starting", hr,
                       LogText::EncoderMessages);
        return hr;
    }
    if (!v9) stateMarker_ = 6;
    // Every recording has a timer, since a zero duration was refused above.
    hr = timer_.Start(durationMs);
    if (FAILED(hr)) {
        // Without its end the recording would run on unseen: stop it now.
        if (!v9) stateMarker_ = 4;
        StopArchive();
        FinishClips();
        LogDriverError(Feature(), "EncoderRecordStart: the recording timer could not be set", hr, LogText::ResourceLibrary);
        return hr;
    }
    return S_OK;
}

// Checks whether path is the archive of another listed clip, or, with targets, also another clip's
// target. Names are compared ignoring case; except is the clip itself. The caller holds nameLock_.
bool CEncoderTuner::HeldLocked(const std::string& path, const Clip* except, bool targets) const {
    for (const Clip& clip : clips_) {
        if (&clip == except) continue;
        if (_stricmp(clip.archive.c_str(), path.c_str()) == 0) return true;
        if (targets && _stricmp(clip.target.c_str(), path.c_str()) == 0) return true;
    }
    return false;
}

// The base archive name is used unless it equals the target, is listed, or exists on disk. If
// archiveFile_ already exists, NumberedName tries 2, 3 and so on, until a free name is found.
std::string CEncoderTuner::FreeArchiveLocked(const std::string& target) const {
    // A file already there is a clip kept under that name (asked for so, or one whose name could
    // not be given): the archive never writes over it.
    auto free = [&](const std::string& path) {
        return _stricmp(path.c_str(), target.c_str()) != 0 && !HeldLocked(path, nullptr, true) &&
               GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
    };
    if (free(archiveFile_)) return archiveFile_;
    for (unsigned n = 2;; ++n) {
        std::string numbered = archiveFolder_ + NumberedName(kArchiveFileName, n);
        if (free(numbered)) return numbered;
    }
}

HRESULT CEncoderTuner::UseArchiveOfItsOwn(const std::string& target, std::string* archive) {
    {
        // Listed at once, so that no other clip is named over the archive before it is written.
        CritSecLock hold(nameLock_);
        *archive = FreeArchiveLocked(target);
        // The pairing is also remembered, so that a clip left unnamed can still be matched to its
        // archive later.
        clips_.push_back(Clip{*archive, target});
        RememberClip(*archive, target);
    }
    // The encoder already writes to this file, so no Put is needed.
    if (*archive == encoderArchive_) return S_OK;
    AutomationObject file;
    HRESULT hr = encoder_.GetObject(names::kFile, &file);
    if (SUCCEEDED(hr)) hr = file.Put(names::kLocalFileName, AutomationObject::Text(Wide(*archive).c_str()));
    if (FAILED(hr)) {
        // Removing the clip on failure frees its archive name for the next attempt.
        DropClip(*archive);
        // Recording into the file of a clip still waiting for its name would lose that clip.
        LogDriverError(Feature(), "EncoderRecordStart: the archive file could not be set", hr, LogText::EncoderMessages);
        return hr;
    }
    encoderArchive_ = *archive;
    return S_OK;
}

// Only the first clip whose archive name matches exactly is removed and forgotten.
void CEncoderTuner::DropClip(const std::string& archive) {
    CritSecLock hold(nameLock_);
    for (auto it = clips_.begin(); it != clips_.end(); ++it)
        if (it->archive == archive) {
            clips_.erase(it);
            ForgetClip(archive);
            return;
        }
}

HRESULT CEncoderTuner::StopArchive() {
    const std::string archive = encoderArchive_;
    // The encoder may tell of the clip's indexing inside the call, or on another thread before the
    // call returns: the event must find the clip finished.
    SetClipFinished(archive, true);
    HRESULT hr = encoder_.Call(names::kArchive, {AutomationObject::Long(encoder::kArchiveLocal),
                                                 AutomationObject::Long(encoder::kArchiveStop)});
    long state = encoder::kArchiveStopped;
    // An archive still not stopped after the call is not finished, so its clip waits. If the state
    // cannot be read, the clip stays finished.
    if (SUCCEEDED(ArchiveState(&state)) && state != encoder::kArchiveStopped) SetClipFinished(archive, false);
    return hr;
}

HRESULT CEncoderTuner::EncoderRecordStop() {
    CritSecLock hold(lock_);
    const bool v9 = IsVersion9();
    if (!v9) stateMarker_ = 2;
    // The timer is cancelled first, so a manual stop is not followed by a timed one for the same
    // recording.
    KillRecordTimer();
    HRESULT hr = S_OK;
    if (!encoder_) {
        hr = VISTREL_E_NO_ENCODER;
    } else {
        long run = encoder::kRunStopped, archive = encoder::kArchiveStopped;
        // The archive is stopped only while the encoder runs and the archive is not already
        // stopped.
        if (SUCCEEDED(RunState(&run)) && run == encoder::kRunRunning && SUCCEEDED(ArchiveState(&archive)) &&
            archive != encoder::kArchiveStopped) {
            if (!v9) stateMarker_ = 4;
            hr = StopArchive();
            if (FAILED(hr))
                LogDriverError(v9 ? "CEncoderTunerv9" : "CEncoderTunerV7",
                               v9 ? "EncoderRecordStop: Stopping Record Process" : "EncoderRecordStop: Stopping", hr,
                               LogText::EncoderMessages);
        }
        // An archive that stopped (here or by itself) is a finished clip; one still running is not.
        if (SUCCEEDED(ArchiveState(&archive)) && archive == encoder::kArchiveStopped) FinishClips();
    }
    if (startedByRecording_) {
        // Only the recording that started the encoder stops it, once.
        startedByRecording_ = false;
        return EncoderStop();
    }
    return hr;
}

// Only the stopped state matters. The clip is found by its archive name, ignoring case, or else as
// the oldest finished clip not yet indexed. Then every indexed clip is named, and indexed_ wakes
// NameFinishedClipsWithin.
HRESULT CEncoderTuner::OnIndexerStateChange(long state, BSTR file) {
    if (state != encoder::kIndexerStopped) return S_OK;
    const std::string indexed = Narrow(file);
    CritSecLock hold(nameLock_);
    // The clip whose archive the event names; else the oldest finished one not told of yet.
    auto it = clips_.begin();
    while (it != clips_.end() && (indexed.empty() || _stricmp(it->archive.c_str(), indexed.c_str()) != 0)) ++it;
    if (it == clips_.end()) {
        it = clips_.begin();
        while (it != clips_.end() && !(it->finished && !it->indexed)) ++it;
    }
    // With no matching clip, nothing is marked, but clips indexed earlier are still tried again.
    if (it != clips_.end()) it->indexed = true;
    NameIndexedClipsLocked();
    if (indexed_) SetEvent(indexed_.Get());
    return S_OK;
}

void CEncoderTuner::FinishClips() {
    CritSecLock hold(nameLock_);
    for (Clip& clip : clips_) clip.finished = true;
}

void CEncoderTuner::SetClipFinished(const std::string& archive, bool finished) {
    CritSecLock hold(nameLock_);
    for (Clip& clip : clips_)
        if (_stricmp(clip.archive.c_str(), archive.c_str()) == 0) clip.finished = finished;
}

// Every finished clip is treated as indexed, without waiting for its event.
void CEncoderTuner::RenameFinishedClips() {
    CritSecLock hold(nameLock_);
    for (Clip& clip : clips_)
        if (clip.finished) clip.indexed = true;
    NameIndexedClipsLocked();
}

// The scan restarts after each removal, because the erase invalidates the iterator. Naming one
// clip can also free a target another clip was waiting on. The loop ends after a full pass names
// nothing.
void CEncoderTuner::NameIndexedClipsLocked() {
    for (bool named = true; named;) {
        named = false;
        for (auto it = clips_.begin(); it != clips_.end(); ++it) {
            if (it->indexed && NameClipLocked(*it)) {
                ForgetClip(it->archive);
                clips_.erase(it);
                named = true;
                break;
            }
        }
    }
}

void CEncoderTuner::NameClipsOfAGoneEncoder() {
    FinishClips();
    RenameFinishedClips();
}

bool CEncoderTuner::HasFinishedClips() {
    CritSecLock hold(nameLock_);
    for (const Clip& clip : clips_)
        if (clip.finished) return true;
    return false;
}

// Returns true once no finished clip is left, or false when ms runs out. Retries come every 200 ms
// or sooner when indexed_ fires. With ms 500, the attempts fall near 0, 200, 400 and 500 before
// false.
bool CEncoderTuner::NameFinishedClipsWithin(DWORD ms) {
    // Its indexing event names a clip at once; a file let go without one is tried again.
    constexpr DWORD kRetryMs = 200;
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        RenameFinishedClips();
        if (!HasFinishedClips()) return true;
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        const DWORD wait = static_cast<DWORD>(end - now < kRetryMs ? end - now : kRetryMs);
        if (indexed_) WaitForSingleObject(indexed_.Get(), wait);
        else Sleep(wait);
    }
}

void CEncoderTuner::LeaveUnnamedClips() {
    CritSecLock hold(nameLock_);
    // The log and clear are skipped when there is nothing left.
    if (clips_.empty()) return;
    for (const Clip& clip : clips_) {
        const std::string text = "Clip name: " + FileNameOf(clip.target) +
                                 " could not be given before the stop; the recording stays as " +
                                 FileNameOf(clip.archive) + " and the next start names it";
        LogDriverError(Feature(), text.c_str(), HRESULT_FROM_WIN32(clip.error), LogText::ResourceLibrary);
    }
    clips_.clear();
    // Keeps the remembered pairings after the list is cleared.
    KeepRememberedClips();
}

// True means the clip may leave the list: it was named, kept under another name, or never
// recorded. False keeps it for another attempt.
bool CEncoderTuner::NameClipLocked(Clip& clip) {
    // Another clip's recording still lies under that name: it is named first.
    if (HeldLocked(clip.target, &clip, false)) {
        clip.error = ERROR_ALREADY_EXISTS;
        return false;
    }
    // Both versions keep a clip already under the name (a rule's name comes again when the clock
    // goes back an hour) and give this one a numbered name beside it.
    const auto taken = [&](const std::string& path) { return HeldLocked(path, &clip, true); };
    // An empty result means the move failed, and GetLastError tells why.
    std::string named = MoveToFreeName(clip.archive, clip.target, taken);
    // This value stands as the logged reason when the clip ends up under a name other than its
    // target.
    DWORD error = ERROR_ALREADY_EXISTS;
    if (named.empty()) {
        error = GetLastError();
        // Nothing was recorded into it: there is nothing to keep.
        if (GetFileAttributesA(clip.archive.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
        clip.error = error;
        // Still open (the indexer, a recording): the next chance names it.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return false;
        // Kept under a numbered name of its own rather than under the archive's, which the next
        // recording would write over.
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            named = MoveToNumberedName(clip.archive, clip.target, taken);
    }
    // The move reached the exact target, so no log is needed.
    if (named == clip.target) return true;
    const std::string name = FileNameOf(clip.target);
    if (!named.empty()) {
        const std::string text = "Clip name: " + name + " could not be given; the recording is kept as " +
                                 FileNameOf(named);
        LogDriverError(Feature(), text.c_str(), HRESULT_FROM_WIN32(error), LogText::ResourceLibrary);
        return true;
    }
    // An unnamed clip is logged only once, however often it is retried.
    if (!clip.logged) {
        clip.logged = true;
        const std::string text = "Clip name: " + name + " could not be given; the recording stays as " +
                                 FileNameOf(clip.archive);
        LogDriverError(Feature(), text.c_str(), HRESULT_FROM_WIN32(error), LogText::ResourceLibrary);
    }
    return false;
}

HRESULT CEncoderTuner::OnEncoderStateChange(long state) {
    // Only a stop that was not asked for is logged; every other state is ignored.
    if (state == encoder::kRunStopped && !stopAsked_)
        LogDriverError(Feature(), "OnStateChange: the encoder stopped by itself", E_ABORT, LogText::ResourceLibrary);
    return S_OK;
}

HRESULT CEncoderTuner::OnEncoderError(HRESULT hr) {
    // Every encoder error is logged with the encoder's own message text.
    LogDriverError(IsVersion9() ? "CEncoderTunerv9" : "CEncoderTunerv7", "OnError: Internal Encoder Error", hr,
                   LogText::EncoderMessages);
    return S_OK;
}

}  // namespace vistrel
