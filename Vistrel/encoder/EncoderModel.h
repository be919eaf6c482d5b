// The media encoder's automation object model as the video extension and its settings page reach
// it: through IDispatch by member name (velmora::AutomationObject), never through a vtable of
// ours, since an installed encoder lays out its interfaces its own way. Here are the identifiers
// the encoder is created and told apart by, the member names, and the numbers its members take
// and answer.
#pragma once
#include <windows.h>

namespace vistrel::encoder {

// The encoder class, its first interface (asked for on creation) and the second one, which only
// the version-9 encoder answers.
inline constexpr CLSID kClsidEncoder = {0x632B606A, 0xBBC6, 0x11D2, {0xA3, 0x29, 0x00, 0x60, 0x97, 0xC4, 0xE4, 0x76}};
inline constexpr IID kIidEncoder = {0x632B607F, 0xBBC6, 0x11D2, {0xA3, 0x29, 0x00, 0x60, 0x97, 0xC4, 0xE4, 0x76}};
inline constexpr IID kIidEncoder2 = {0x632B6081, 0xBBC6, 0x11D2, {0xA3, 0x29, 0x00, 0x60, 0x97, 0xC4, 0xE4, 0x76}};

// The dispatch interface of the encoder's events, by name in the encoder's type library (the
// connection point names its identifier).
inline constexpr wchar_t kEventsInterface[] = L"_IWMEncoderEvents";

// Member names.
namespace names {
// The encoder.
inline constexpr wchar_t kSourceGroupCollection[] = L"SourceGroupCollection";
inline constexpr wchar_t kProfileCollection[] = L"ProfileCollection";
inline constexpr wchar_t kBroadcast[] = L"Broadcast";
inline constexpr wchar_t kFile[] = L"File";
inline constexpr wchar_t kDisplayInfo[] = L"DisplayInfo";
inline constexpr wchar_t kAutoIndex[] = L"AutoIndex";
// Set to 0 between AutoIndex and File: archiving only when a recording asks for it.
inline constexpr wchar_t kEnableAutoArchive[] = L"EnableAutoArchive";
inline constexpr wchar_t kRunState[] = L"RunState";
inline constexpr wchar_t kArchiveState[] = L"ArchiveState";
inline constexpr wchar_t kStart[] = L"Start";
inline constexpr wchar_t kStop[] = L"Stop";
inline constexpr wchar_t kArchive[] = L"Archive";
// Clears the source groups and the settings.
inline constexpr wchar_t kReset[] = L"Reset";
// Source groups and sources.
inline constexpr wchar_t kAdd[] = L"Add";
inline constexpr wchar_t kAddSource[] = L"AddSource";
inline constexpr wchar_t kProfile[] = L"Profile";
inline constexpr wchar_t kPrepareToEncode[] = L"PrepareToEncode";
inline constexpr wchar_t kSetInput[] = L"SetInput";
// Profiles.
inline constexpr wchar_t kCount[] = L"Count";
inline constexpr wchar_t kItem[] = L"Item";
inline constexpr wchar_t kProfileDirectory[] = L"ProfileDirectory";
inline constexpr wchar_t kRefresh[] = L"Refresh";
inline constexpr wchar_t kName[] = L"Name";
inline constexpr wchar_t kDescription[] = L"Description";
// Output.
inline constexpr wchar_t kPortNumber[] = L"PortNumber";
inline constexpr wchar_t kLocalFileName[] = L"LocalFileName";
inline constexpr wchar_t kTitle[] = L"Title";
inline constexpr wchar_t kAuthor[] = L"Author";
inline constexpr wchar_t kCopyright[] = L"Copyright";
// The version-9 video source and the TV tuner behind it: names of our own. A source that does not
// answer every one of them is driven as a source without a tuner (it still records); a tuner is
// tuned only through these names.
inline constexpr wchar_t kDevicePageCount[] = L"DevicePageCount";
inline constexpr wchar_t kGetDevicePageName[] = L"GetDevicePageName";
inline constexpr wchar_t kSelectDevicePage[] = L"SelectDevicePage";
inline constexpr wchar_t kPixelFormat[] = L"PixelFormat";
inline constexpr wchar_t kTunerCountryCode[] = L"TunerCountryCode";
inline constexpr wchar_t kTunerInputType[] = L"TunerInputType";
inline constexpr wchar_t kTunerTVMode[] = L"TunerTVMode";
inline constexpr wchar_t kTunerChannelMax[] = L"TunerChannelMax";
inline constexpr wchar_t kTunerChannelMin[] = L"TunerChannelMin";
inline constexpr wchar_t kTunerChannel[] = L"TunerChannel";
}  // namespace names

// Run states (RunState).
enum RunState : long {
    kRunStarting = 1,
    kRunRunning = 2,
    kRunPaused = 3,
    kRunStopping = 4,
    kRunStopped = 5,
    kRunEndPreprocess = 6,
};

// The local archive: its type, its states (ArchiveState), what Archive is asked to do.
constexpr long kArchiveLocal = 1;
enum ArchiveState : long {
    kArchiveRunning = 1,
    kArchivePaused = 2,
    kArchiveStopped = 3,
};
constexpr long kArchiveStart = 1;
constexpr long kArchiveStop = 2;

// Source types (AddSource) and the broadcast protocol (PortNumber).
constexpr long kSourceAudio = 1;
constexpr long kSourceVideo = 2;
constexpr long kProtocolHttp = 1;

// The indexer's states (OnIndexerStateChange).
constexpr long kIndexerRunning = 1;
constexpr long kIndexerStopped = 2;

// Dispatch ids of the events, in the interface's order.
enum EventId : long {
    kOnStateChange = 0x47E,
    kOnError = 0x47F,
    kOnArchiveStateChange = 0x480,
    kOnConfigChange = 0x481,
    kOnClientConnect = 0x482,
    kOnClientDisconnect = 0x483,
    kOnSourceStateChange = 0x484,
    kOnIndexerStateChange = 0x485,
};

}  // namespace vistrel::encoder
