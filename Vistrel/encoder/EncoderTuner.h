// The encoder driver: one media encoder object with one source group, its profile, broadcast port
// and running archive file; recordings switch the archive on and off and end on a timer; a TV
// tuner in front of the video device is tuned through the driver too. Two drivers follow the two
// encoder versions (EncoderTunerV7, EncoderTunerV9); this base holds what both keep. The encoder
// and every object of its model are reached through IDispatch by member name (EncoderModel.h).
//
// Each recording writes an archive file of its own: the fixed archive name while no file lies
// under it and no clip holds it (one waiting for its name, or the new one asking for it), else a
// numbered one. A finished archive gets the name its recording asked for when the encoder tells
// that its indexing stopped (or when the encoder goes), so a late event never names another
// recording's file, and never moves a clip over a file or over the archive of one still waiting;
// a name that cannot be given (a file lies under it) is logged and the clip kept under a numbered
// name of its own. Every clip is remembered outside the process until it has its name
// (RememberedClips.h): one whose file the indexer still holds when the driver ends is named at the
// next start.
//
// Locking: every operation runs under the driver lock (recursive: operations call each other).
// The recording timer's callback takes it as well; the destructor kills the timer and waits for a
// callback under way, without the lock, so the driver is never destroyed under a callback. The
// encoder's events take only the name lock, never the driver lock, so an event delivered while
// an operation waits on the encoder cannot deadlock with it.
#pragma once
#include "EncoderModel.h"
#include "RecordTimer.h"
#include "com/AutomationObject.h"
#include "com/Holders.h"

#include <ocidl.h>

#include <atomic>
#include <string>
#include <vector>

namespace vistrel {

// Failure codes of the video extension (texts in the resource library's message table).
constexpr HRESULT VISTREL_E_NO_ENCODER = static_cast<HRESULT>(0xC0000001L);
constexpr HRESULT VISTREL_E_DURATION = static_cast<HRESULT>(0xC0000002L);
constexpr HRESULT VISTREL_E_NO_FILE_NAME = static_cast<HRESULT>(0xC0000003L);
constexpr HRESULT VISTREL_E_NOT_CONFIGURED = static_cast<HRESULT>(0xC0000004L);
constexpr HRESULT VISTREL_E_CHANNEL_RANGE = static_cast<HRESULT>(0xC0000005L);
constexpr HRESULT VISTREL_E_NO_TUNER = static_cast<HRESULT>(0xC0000006L);
constexpr HRESULT VISTREL_E_NO_VIDEO_SOURCE = static_cast<HRESULT>(0xC0000007L);
constexpr HRESULT VISTREL_E_ENCODER_MISSING = static_cast<HRESULT>(0xC0000008L);
constexpr HRESULT VISTREL_E_BAD_COMMAND = static_cast<HRESULT>(0xC0000009L);
constexpr HRESULT VISTREL_E_THREADING_REPAIRED = static_cast<HRESULT>(0xC0000011L);

constexpr unsigned kMaxRecordDurationMs = 43200000;  // 12 hours
constexpr long kDefaultPort = 8080;
constexpr long kDefaultChannel = 4;

// Settings key of the extension and of its drivers (HKLM).
constexpr const char kSettingsKey[] = "SOFTWARE\\Corvella\\Vistrel";
constexpr const wchar_t kNoDevice[] = L"(none)";
constexpr const char kArchiveFileName[] = "Velmora.wmv";

// EncoderStatusCode values.
enum EncoderStatusCode : long {
    kStatusStopped = 0,
    kStatusStarting = 1,
    kStatusStopping = 2,
    kStatusRunning = 4,
    kStatusUnknown = 5,
    kStatusRecording = 6,
    kStatusNoEncoder = 7,
    kStatusPaused = 8,
    kStatusEndPreprocess = 10,
    kStatusRecordingPaused = 11,
};

// The encoder's run state as an EncoderStatusCode.
long MapRunState(long runState);
// The status with the local archive's state laid over it.
long MapArchiveState(long status, long archiveState);

bool IsNoDevice(const wchar_t* name);  // "(none)" in any case

// The video folder, ending with its backslash: the Video folder of the product key's WebPath, else
// of the host program's folder. E_FAIL when the product key cannot be read.
HRESULT VideoFolderPath(std::string* folder);

class EncoderEventSink;

// Where a log entry's result text comes from.
enum class LogText { ResourceLibrary, EncoderMessages };
void LogDriverError(const char* feature, const char* description, HRESULT hr, LogText text);

class CEncoderTuner {
public:
    // `arm` arms the recording timer's steps (timeSetEvent unless given).
    explicit CEncoderTuner(RecordTimer::ArmFunction arm = nullptr);
    virtual ~CEncoderTuner();
    CEncoderTuner(const CEncoderTuner&) = delete;
    CEncoderTuner& operator=(const CEncoderTuner&) = delete;

    virtual HRESULT EnumerateTunerInputs() = 0;
    virtual HRESULT EncoderStart() = 0;
    virtual HRESULT EncoderStop() = 0;
    virtual HRESULT EncoderRecordStart(long channel, unsigned durationMs, BSTR name);
    virtual HRESULT EncoderRecordStop();
    virtual HRESULT TunerChannelChange(long channel) = 0;
    virtual HRESULT Initialize() = 0;
    virtual HRESULT GetEncoderStatus(long* status);
    virtual HRESULT get_Channel(long* channel) = 0;
    virtual HRESULT ReleaseEncoder() = 0;
    virtual HRESULT GetEncoderVersion(BSTR* version) = 0;
    virtual HRESULT LoadTunerSettings();
    virtual HRESULT SetEncoderArchiveFile();

    // True while a TV tuner is set up (the extension's TunerSupport).
    bool HasTuner();

    // Encoder events (on the encoder's event thread).
    HRESULT OnIndexerStateChange(long state, BSTR file);
    // Gives every finished recording the name it asked for (one whose archive is still open, or
    // whose name another clip's archive still holds, keeps it for the next chance): for a stop that
    // closed the archives before their events came.
    void RenameFinishedClips();
    // For a stop, while the encoder is still there: waits up to `ms` for the finished clips'
    // files (an indexer may hold one open a while after its archive stopped) and names each as
    // soon as it can. True when none is left waiting.
    bool NameFinishedClipsWithin(DWORD ms);
    HRESULT OnEncoderError(HRESULT hr);
    // Logs a stop the driver did not ask for.
    HRESULT OnEncoderStateChange(long state);

    // For tests: the stored channel, the video folder, the name the newest clip will get.
    long StoredChannel();
    std::wstring ArchiveFolder();
    std::wstring RequestedName();

protected:
    // Version hooks.
    virtual bool IsVersion9() const = 0;
    virtual const char* Feature() const = 0;  // log feature of the driver

    // Creates the encoder (as the interface `iid`) and connects the sink of its events.
    HRESULT CreateEncoder(REFIID iid);
    // Resets the encoder, disconnects the sink and lets the encoder go.
    void DropEncoder();
    // The encoder's run state and its local archive's state.
    HRESULT RunState(long* state);
    HRESULT ArchiveState(long* state);

    // Writes "CurrentChannel" and keeps the channel after a successful change.
    void KeepChannel(long channel);
    // Frees the strings read from the registry and the archive location.
    void FreeSettingStrings();
    // Output set-up shared by both versions (port, indexing, archive file, display texts).
    HRESULT ConfigureOutput(bool log);
    // The profile whose name equals ConfigProfile (any case), set on the group; version 9 looks
    // in the extension's own profile folder first.
    HRESULT SelectProfile(velmora::AutomationObject& group);
    // EncoderStart's common part: initializes the encoder when there is none, then starts it
    // (the caller holds the driver lock).
    HRESULT StartEncoder();
    // Around the encoder's Start and Stop: whether a stop the encoder reports was asked for.
    void StopAsked(bool asked) { stopAsked_ = asked; }
    // Stops the local archive; its clip counts as finished from before the call (the driver lock).
    HRESULT StopArchive();
    // Kills the recording timer (never waits: the caller holds the driver lock).
    void KillRecordTimer();
    // After the encoder has gone: every archive is closed, and each clip gets its name.
    void NameClipsOfAGoneEncoder();
    // For destructors, before the encoder goes: no callback runs after it returns.
    void StopRecordTimerAndWait() { timer_.CancelAndWait(); }
    // For destructors, once the encoder has gone: each clip still without its name is logged
    // with both names and stays remembered for the next start.
    void LeaveUnnamedClips();
    bool SettingsComplete(bool needBothDevices);

    velmora::CritSec lock_;  // the driver lock

    // Settings from the registry.
    velmora::Bstr videoInput_, audioInput_, configProfile_;
    long port_ = kDefaultPort;
    long currentChannel_ = kDefaultChannel;
    long tvTunerMode_ = 0;
    DWORD pixelFormat_ = 0;
    long channelMin_ = 0, channelMax_ = 0;
    bool startedByRecording_ = false;
    bool tuner_ = false;
    long stateMarker_ = 0;  // version 7: 6 recording, 2 record stop begun, 4 archive stop issued, 7 configuration failed

    // The encoder (empty without one) and the archive file it was last given (the driver lock).
    velmora::AutomationObject encoder_;
    std::string encoderArchive_;

private:
    friend class EncoderEventSink;

    // A recording's archive file and the full name it asked for; finished once its archive stopped
    // (or is being stopped), indexed once the encoder told so.
    struct Clip {
        std::string archive;
        std::string target;
        bool finished = false;
        bool indexed = false;
        bool logged = false;  // its name could not be given and that was logged
        DWORD error = ERROR_SUCCESS;  // why its last naming failed
    };

    // Under the name lock: whether a clip other than `except` holds the path as its archive (or, with
    // `targets`, as the name it asked for).
    bool HeldLocked(const std::string& path, const Clip* except, bool targets) const;
    // The archive file of a new recording that asks for `target`: no file lies under it and no
    // clip holds it.
    std::string FreeArchiveLocked(const std::string& target) const;
    // Points the encoder at the archive file of a new recording and lists its clip.
    HRESULT UseArchiveOfItsOwn(const std::string& target, std::string* archive);
    // Takes the clip of a recording that did not start off the list.
    void DropClip(const std::string& archive);
    // Sink of the encoder's events: connected to a new encoder, disconnected before it goes.
    HRESULT AdviseSink();
    void UnadviseSink();
    void FinishClips();
    void SetClipFinished(const std::string& archive, bool finished);
    // Names every indexed clip that can be named now, oldest first (the name lock); a clip named
    // may free the name another one waits for.
    void NameIndexedClipsLocked();
    // Moves the clip's archive to its name, else to a numbered one; false while it must wait.
    bool NameClipLocked(Clip& clip);
    bool HasFinishedClips();

    // Archive location and the clips waiting for their names: under the name lock.
    velmora::CritSec nameLock_;
    std::string archiveFolder_;  // ends with a backslash
    std::string archiveFile_;
    std::vector<Clip> clips_;  // oldest first
    // Auto-reset: an indexing event came.
    velmora::UniqueHandle indexed_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};

    RecordTimer timer_;
    std::atomic<bool> stopAsked_{true};
    EncoderEventSink* sink_ = nullptr;
    velmora::ComPtr<IConnectionPoint> sinkPoint_;
    DWORD sinkCookie_ = 0;
};

}  // namespace vistrel
