/*
 * Turns zone change DISPIDs into the specific events of _DQXAAudioZoneEvents sinks. It also sets
 * power or mute on every zone with one command.
 */
#include "QXAAudioZones.h"
#include "QXAAudioZone.h"

HRESULT CQXAAudioZones::FireSpecific(_DQXAAudioZoneEvents* sink, DISPID dispid, IDispatch* zone) {
    // Any other DISPID fires no specific event and succeeds.
    switch (dispid) {
    case 0x650: return sink->OnAudioZonePowerStatusChange(zone);
    case 0x651: return sink->OnAudioZoneSourceChange(zone);
    case 0x652: return sink->OnAudioZoneVolumeLevelChange(zone);
    case 0x653: return sink->OnAudioZoneMuteStatusChange(zone);
    default: return S_OK;
    }
}

// Parameter 2 of 0 addresses every zone; then every zone is read again with its events.
HRESULT CQXAAudioZones::CommandAllZones(BYTE parameter1) {
    // The command goes out once for all zones, using the same parameter checks as a single zone.
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), kAudioPowerCommand, parameter1, 0));
    Sleep(kAudioCommandSettleMs);
    // Every zone is read again, and VARIANT_TRUE is passed with the update.
    return Update(VARIANT_TRUE, collection_detail::kEveryItem);
}

STDMETHODIMP CQXAAudioZones::put_PowerStatus(PowerStatus status) {
    BYTE parameter = 0;
    RETURN_IF_FAILED(AudioPowerParameter(status, &parameter));
    return CommandAllZones(parameter);
}

STDMETHODIMP CQXAAudioZones::put_MuteStatus(MuteStatus status) {
    BYTE parameter = 0;
    RETURN_IF_FAILED(AudioMuteParameter(status, &parameter));
    return CommandAllZones(parameter);
}
