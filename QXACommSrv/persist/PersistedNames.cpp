/*
 * Defines the persisted property names as shared constants and ranks them for the property bag.
 * Callers pass these exact arrays, and the bag compares names by address, so a name's identity is
 * the constant's address, not its text. PersistedNameRank gives each ranked name its index in
 * kRanked, and the bag uses that index to order its entries.
 */
#include "PersistedNames.h"

#include <iterator>

// These definitions take external linkage from the extern declarations in the included header;
// without them, a namespace-scope const array would be internal, and other files' references would
// not link. This group of 57 names is ranked in the same order in kRanked.
const wchar_t kPersistedIndex[] = L"INDEX";
const wchar_t kPersistedId[] = L"ID";
const wchar_t kPersistedName[] = L"NAME";
const wchar_t kPersistedFriendlyName[] = L"FRIENDLYNAME";
const wchar_t kPersistedDisplay[] = L"DISPLAY";
const wchar_t kPersistedSecurityMode[] = L"SECURITYMODE";
const wchar_t kPersistedMetadata[] = L"METADATA";
const wchar_t kPersistedSongTitle[] = L"SONGTITLE";
const wchar_t kPersistedArtist[] = L"ARTIST";
const wchar_t kPersistedGenre[] = L"GENRE";
const wchar_t kPersistedAlbumName[] = L"ALBUMNAME";
const wchar_t kPersistedChannelNumber[] = L"CHANNELNUMBER";
const wchar_t kPersistedChannelName[] = L"CHANNELNAME";
const wchar_t kPersistedStatus[] = L"STATUS";
const wchar_t kPersistedType[] = L"TYPE";
const wchar_t kPersistedTemperatureF[] = L"TEMPERATUREF";
const wchar_t kPersistedTemperatureC[] = L"TEMPERATUREC";
const wchar_t kPersistedHeatSetpointF[] = L"HEATSETPOINTF";
const wchar_t kPersistedHeatSetpointC[] = L"HEATSETPOINTC";
const wchar_t kPersistedCoolSetpointF[] = L"COOLSETPOINTF";
const wchar_t kPersistedCoolSetpointC[] = L"COOLSETPOINTC";
const wchar_t kPersistedTimeRemaining[] = L"TIMEREMAINING";
const wchar_t kPersistedArea[] = L"AREA";
const wchar_t kPersistedCurrCondition[] = L"CURRCONDITION";
const wchar_t kPersistedAlarmStatus[] = L"ALARMSTATUS";
const wchar_t kPersistedArmingStatus[] = L"ARMINGSTATUS";
const wchar_t kPersistedHadTrouble[] = L"HADTROUBLE";
const wchar_t kPersistedLoopReading[] = L"LOOPREADING";
const wchar_t kPersistedPowerStatus[] = L"POWERSTATUS";
const wchar_t kPersistedSourceId[] = L"SOURCEID";
const wchar_t kPersistedVolumeLevel[] = L"VOLUMELEVEL";
const wchar_t kPersistedMuteStatus[] = L"MUTESTATUS";
const wchar_t kPersistedTime[] = L"TIME";
const wchar_t kPersistedData[] = L"DATA";
const wchar_t kPersistedCode[] = L"CODE";
const wchar_t kPersistedAlarmType[] = L"ALARMTYPE";
const wchar_t kPersistedMode[] = L"MODE";
const wchar_t kPersistedAllAreas[] = L"ALLAREAS";
const wchar_t kPersistedZone[] = L"ZONE";
const wchar_t kPersistedMessage[] = L"MESSAGE";
const wchar_t kPersistedAllZones[] = L"ALLZONES";
const wchar_t kPersistedTroubleType[] = L"TROUBLETYPE";
const wchar_t kPersistedBatteryLevel[] = L"BATTERYLEVEL";
const wchar_t kPersistedDisplayed[] = L"DISPLAYED";
const wchar_t kPersistedAcknowledged[] = L"ACKNOWLEDGED";
const wchar_t kPersistedSystemMode[] = L"SYSTEMMODE";
const wchar_t kPersistedFanMode[] = L"FANMODE";
const wchar_t kPersistedHoldMode[] = L"HOLDMODE";
const wchar_t kPersistedExitDelay[] = L"EXITDELAY";
const wchar_t kPersistedSecurityCode[] = L"SECURITYCODE";
const wchar_t kPersistedFormat[] = L"FORMAT";
const wchar_t kPersistedHouseCode[] = L"HOUSECODE";
const wchar_t kPersistedUnitNumber[] = L"UNITNUMBER";
const wchar_t kPersistedScene[] = L"SCENE";
const wchar_t kPersistedCurrentLevel[] = L"CURRENTLEVEL";
const wchar_t kPersistedBrightenSteps[] = L"BRIGHTENSTEPS";
const wchar_t kPersistedDimSteps[] = L"DIMSTEPS";

// The mixed-case settings names are absent from kRanked, so they rank -1, and the bag places them
// after every ranked name in the order they were written.
const wchar_t kPersistedPort[] = L"Port";
const wchar_t kPersistedBaudRate[] = L"BaudRate";
const wchar_t kPersistedAddress[] = L"Address";
const wchar_t kPersistedPrivateKey[] = L"PrivateKey";

namespace {

// The bag's order.
const wchar_t* const kRanked[] = {
    kPersistedIndex, kPersistedId, kPersistedName, kPersistedFriendlyName, kPersistedDisplay,
    kPersistedSecurityMode, kPersistedMetadata, kPersistedSongTitle, kPersistedArtist, kPersistedGenre,
    kPersistedAlbumName, kPersistedChannelNumber, kPersistedChannelName, kPersistedStatus, kPersistedType,
    kPersistedTemperatureF, kPersistedTemperatureC, kPersistedHeatSetpointF, kPersistedHeatSetpointC,
    kPersistedCoolSetpointF, kPersistedCoolSetpointC, kPersistedTimeRemaining, kPersistedArea,
    kPersistedCurrCondition, kPersistedAlarmStatus, kPersistedArmingStatus, kPersistedHadTrouble,
    kPersistedLoopReading, kPersistedPowerStatus, kPersistedSourceId, kPersistedVolumeLevel,
    kPersistedMuteStatus, kPersistedTime, kPersistedData, kPersistedCode, kPersistedAlarmType, kPersistedMode,
    kPersistedAllAreas, kPersistedZone, kPersistedMessage, kPersistedAllZones, kPersistedTroubleType,
    kPersistedBatteryLevel, kPersistedDisplayed, kPersistedAcknowledged, kPersistedSystemMode,
    kPersistedFanMode, kPersistedHoldMode, kPersistedExitDelay, kPersistedSecurityCode, kPersistedFormat,
    kPersistedHouseCode, kPersistedUnitNumber, kPersistedScene, kPersistedCurrentLevel,
    kPersistedBrightenSteps, kPersistedDimSteps,
};

}  // namespace

// Linear search over the 57 ranked names. For example, kPersistedIndex gives 0, kPersistedName
// gives 2 and kPersistedDimSteps gives 56.
int PersistedNameRank(const wchar_t* name) {
    for (size_t i = 0; i < std::size(kRanked); ++i) {
        // Compares pointers, so only the constant itself matches; another array spelled "NAME"
        // gives -1.
        if (kRanked[i] == name) return static_cast<int>(i);
    }
    // Also returned for kPersistedPort and the other settings names, and for null.
    return -1;
}
