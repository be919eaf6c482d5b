#include "QXAAudioZones.h"
#include "QXAAudioZone.h"

void CQXAAudioZones::FireSpecific(_DQXAAudioZoneEvents* sink, DISPID dispid, IDispatch* zone) {
    switch (dispid) {
    case 0x650: sink->OnAudioZonePowerStatusChange(zone); break;
    case 0x651: sink->OnAudioZoneSourceChange(zone); break;
    case 0x652: sink->OnAudioZoneVolumeLevelChange(zone); break;
    case 0x653: sink->OnAudioZoneMuteStatusChange(zone); break;
    default: break;
    }
}

// Parameter 2 of 0 addresses every zone; then every zone is read again with its events.
HRESULT CQXAAudioZones::CommandAllZones(BYTE parameter1) {
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), kAudioPowerCommand, parameter1, 0));
    Sleep(kAudioCommandSettleMs);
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
