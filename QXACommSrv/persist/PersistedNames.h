// The persisted names of the service: one constant per name text, shared by every property map
// and every caller that names the value. The property bag matches names by the constant's
// address, not its text, and hands its entries out in the rank order below (the XML child order).
#pragma once
#include <windows.h>

extern const wchar_t kPersistedIndex[];
extern const wchar_t kPersistedId[];
extern const wchar_t kPersistedName[];
extern const wchar_t kPersistedFriendlyName[];
extern const wchar_t kPersistedDisplay[];
extern const wchar_t kPersistedSecurityMode[];
extern const wchar_t kPersistedMetadata[];
extern const wchar_t kPersistedSongTitle[];
extern const wchar_t kPersistedArtist[];
extern const wchar_t kPersistedGenre[];
extern const wchar_t kPersistedAlbumName[];
extern const wchar_t kPersistedChannelNumber[];
extern const wchar_t kPersistedChannelName[];
extern const wchar_t kPersistedStatus[];
extern const wchar_t kPersistedType[];
extern const wchar_t kPersistedTemperatureF[];
extern const wchar_t kPersistedTemperatureC[];
extern const wchar_t kPersistedHeatSetpointF[];
extern const wchar_t kPersistedHeatSetpointC[];
extern const wchar_t kPersistedCoolSetpointF[];
extern const wchar_t kPersistedCoolSetpointC[];
extern const wchar_t kPersistedTimeRemaining[];
extern const wchar_t kPersistedArea[];
extern const wchar_t kPersistedCurrCondition[];
extern const wchar_t kPersistedAlarmStatus[];
extern const wchar_t kPersistedArmingStatus[];
extern const wchar_t kPersistedHadTrouble[];
extern const wchar_t kPersistedLoopReading[];
extern const wchar_t kPersistedPowerStatus[];
extern const wchar_t kPersistedSourceId[];
extern const wchar_t kPersistedVolumeLevel[];
extern const wchar_t kPersistedMuteStatus[];
extern const wchar_t kPersistedTime[];
extern const wchar_t kPersistedData[];
extern const wchar_t kPersistedCode[];
extern const wchar_t kPersistedAlarmType[];
extern const wchar_t kPersistedMode[];
extern const wchar_t kPersistedAllAreas[];
extern const wchar_t kPersistedZone[];
extern const wchar_t kPersistedMessage[];
extern const wchar_t kPersistedAllZones[];
extern const wchar_t kPersistedTroubleType[];
extern const wchar_t kPersistedBatteryLevel[];
extern const wchar_t kPersistedDisplayed[];
extern const wchar_t kPersistedAcknowledged[];
extern const wchar_t kPersistedSystemMode[];
extern const wchar_t kPersistedFanMode[];
extern const wchar_t kPersistedHoldMode[];
extern const wchar_t kPersistedExitDelay[];
extern const wchar_t kPersistedSecurityCode[];
extern const wchar_t kPersistedFormat[];
extern const wchar_t kPersistedHouseCode[];
extern const wchar_t kPersistedUnitNumber[];
extern const wchar_t kPersistedScene[];
extern const wchar_t kPersistedCurrentLevel[];
extern const wchar_t kPersistedBrightenSteps[];
extern const wchar_t kPersistedDimSteps[];

// The communications handlers' settings (mixed case; outside the ranked order).
extern const wchar_t kPersistedPort[];
extern const wchar_t kPersistedBaudRate[];
extern const wchar_t kPersistedAddress[];
extern const wchar_t kPersistedPrivateKey[];

// The name's place in the bag's order, or -1 for a name outside it (a different constant with
// the same text included).
int PersistedNameRank(const wchar_t* name);
