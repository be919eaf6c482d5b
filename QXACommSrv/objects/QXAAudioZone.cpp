/*
 * Mirrors an audio zone's four status bytes and queues a change DISPID for each byte that differs.
 * Property puts become controller commands addressed by the zone's id. Each command waits
 * kAudioCommandSettleMs and then refreshes this zone through the root AudioZones collection, which
 * queues and fires its change events. The power and mute parameter checks are shared with the
 * zones collection.
 */
#include "QXAAudioZone.h"
#include "ControllerMessage.h"
#include "ControllerModel.h"
#include "ElementCommands.h"
#include "QXAServer.h"

using velmora::ComPtr;

namespace {
// These four values must match the cases in CQXAAudioZones::FireSpecific for the specific events
// to fire.
constexpr DISPID kPowerDispid = 0x650;
constexpr DISPID kSourceDispid = 0x651;
constexpr DISPID kVolumeDispid = 0x652;
constexpr DISPID kMuteDispid = 0x653;
constexpr LONG kMaxVolume = 100;
}  // namespace

// Power and mute share command 0x70: 0 off, 1 on, 2 mute off, 3 mute on. A value outside
// off and on would land on the other command's parameter, so it is refused.
HRESULT AudioPowerParameter(LONG power, BYTE* parameter) {
    if (power != psOff && power != psOn) return E_INVALIDARG;
    *parameter = static_cast<BYTE>(power);
    return S_OK;
}

HRESULT AudioMuteParameter(LONG mute, BYTE* parameter) {
    if (mute != msOff && mute != msOn) return E_INVALIDARG;
    *parameter = static_cast<BYTE>(mute + 2);
    return S_OK;
}

const PropertyMapEntry* CQXAAudioZone::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAAudioZone),
        PROPERTY_MAP_MEMBER(kPersistedPowerStatus, CQXAAudioZone, power_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedSourceId, CQXAAudioZone, source_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedVolumeLevel, CQXAAudioZone, volume_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedMuteStatus, CQXAAudioZone, mute_, VT_UI2),
        PROPERTY_MAP_END(),
    };
    return map;
}

// The type byte is not looked at; four data bytes are needed.
HRESULT CQXAAudioZone::ParseStatus(const BYTE* data, ULONG size) {
    // The size counts the type byte, so 5 means the four data bytes data[0] to data[3] are
    // present.
    if (size < 5) return E_FAIL;
    const struct {
        USHORT CQXAAudioZone::*field;
        DISPID dispid;
    } fields[] = {{&CQXAAudioZone::power_, kPowerDispid},
                  {&CQXAAudioZone::source_, kSourceDispid},
                  {&CQXAAudioZone::volume_, kVolumeDispid},
                  {&CQXAAudioZone::mute_, kMuteDispid}};
    velmora::CritSecLock lock(elementLock_);
    for (size_t i = 0; i < 4; ++i) {
        // The initial source and volume of 0xFFFF never equal a byte. The first record therefore
        // always queues those two, and queues power and mute unless their bytes are 255.
        if (this->*fields[i].field == data[i]) continue;
        this->*fields[i].field = data[i];
        changes_.push_back(fields[i].dispid);
    }
    return S_OK;
}

void STDMETHODCALLTYPE CQXAAudioZone::TakeChanges(std::vector<DISPID>* changes) {
    velmora::CritSecLock lock(elementLock_);
    changes->swap(changes_);
    changes_.clear();
}

STDMETHODIMP CQXAAudioZone::get_PowerStatus(PowerStatus* status) {
    if (!status) return E_POINTER;
    *status = static_cast<PowerStatus>(power_);
    return S_OK;
}

STDMETHODIMP CQXAAudioZone::get_VolumeLevel(long* level) {
    if (!level) return E_POINTER;
    *level = volume_;
    return S_OK;
}

STDMETHODIMP CQXAAudioZone::get_MuteStatus(MuteStatus* status) {
    if (!status) return E_POINTER;
    *status = static_cast<MuteStatus>(mute_);
    return S_OK;
}

// By position: the sources collection holds source k at position k.
STDMETHODIMP CQXAAudioZone::get_Source(VARIANT* source) {
    if (!source) return E_POINTER;
    // The out VARIANT is cleared first, so it is empty when the collection lookup fails.
    VariantInit(source);
    ComPtr<IQXACollection> sources;
    RETURN_IF_FAILED(GetRootCollection(RootCollection::AudioSources, &sources));
    velmora::Variant number(static_cast<LONG>(source_));
    return sources->Item(*number.Get(), NoKey(), source);
}

// Sent, then after the controller has had time to apply it, this zone is read again (with
// its change events).
HRESULT CQXAAudioZone::Command(BYTE command, BYTE parameter1) {
    // The id is copied before the command. The lookup below finds the zone's current position from
    // the id and index_.
    const USHORT id = id_;
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, parameter1, id));
    // This blocks the calling thread for a second before the zone is read back.
    Sleep(kAudioCommandSettleMs);
    ComPtr<IQXACollection> zones;
    RETURN_IF_FAILED(GetRootCollection(RootCollection::AudioZones, &zones));
    ULONG position = 0;
    RETURN_IF_FAILED(FindPositionById(zones.Get(), id, index_, &position));
    // Position 0 means the zone was not found, and the command stands without a refresh.
    if (position == 0) return S_FALSE;
    return RefreshInRootCollection(RootCollection::AudioZones, position);
}

STDMETHODIMP CQXAAudioZone::put_PowerStatus(PowerStatus status) {
    BYTE parameter = 0;
    RETURN_IF_FAILED(AudioPowerParameter(status, &parameter));
    return Command(kAudioPowerCommand, parameter);
}

STDMETHODIMP CQXAAudioZone::put_MuteStatus(MuteStatus status) {
    BYTE parameter = 0;
    RETURN_IF_FAILED(AudioMuteParameter(status, &parameter));
    return Command(kAudioPowerCommand, parameter);
}

STDMETHODIMP CQXAAudioZone::put_VolumeLevel(long level) {
    // Casting to ULONG turns negative levels into huge values, so one comparison rejects both
    // ends. For example, -1 becomes 0xFFFFFFFF.
    if (static_cast<ULONG>(level) > kMaxVolume) return E_INVALIDARG;
    return Command(kAudioVolumeCommand, static_cast<BYTE>(level));
}

STDMETHODIMP CQXAAudioZone::put_Source(long source) {
    const ModelCapabilities* record = GetModelCapabilities();
    // A record without an audio-source range (first number 0) has no sources.
    const LONG sources = record && record->AudioSourceFirst != 0 && record->AudioSourceLast >= record->AudioSourceFirst
                             ? record->AudioSourceLast - record->AudioSourceFirst + 1
                             : 0;
    // For example, a range of 1 to 8 gives 8 sources, so 1 to 8 are accepted. With no capability
    // record every value is refused.
    if (source < 1 || source > sources) return E_INVALIDARG;
    return Command(kAudioSourceCommand, static_cast<BYTE>(source));
}

// The key goes unchecked as parameter 1, truncated to a byte, with the same settle and refresh.
STDMETHODIMP CQXAAudioZone::SelectKey(AudioZoneKey key) { return Command(kAudioKeyCommand, static_cast<BYTE>(key)); }
