// The controller's model: the table that maps a model code to a model class and a name,
// the capability records, the enabled-model list, the system-information exchange and the
// setup items that SystemParametersInfo reads from the downloaded setup bytes.
//
// The model class and the capability record are process-wide: the object model branches on
// them everywhere. They are written together as one atomic word and read without a lock.
#pragma once
#include <windows.h>
#include <oaidl.h>
#include "QXACommSrv.h"
#include "com/Holders.h"

// Counts and unit-number ranges of one controller family. Ranges are inclusive; 0..0 is none.
struct ModelCapabilities {
    BYTE ExpansionCount, BaseZoneCount, CodeCount, ExpansionStatusOffset, ZoneUnitGroupSize,
        SecondZoneGroupFirst;
    USHORT X10First, X10Last, VoltageFirst, VoltageLast, ExpansionUnitFirst, ExpansionUnitLast,
        CounterFirst, CounterLast;
    BYTE PortCount, ExpansionPortCount;
    USHORT AudioSourceFirst, AudioSourceLast, AudioZoneFirst, AudioZoneLast;
};

struct ModelTableRow {
    int modelClass;   // -1: no class
    UINT nameString;  // string of the resource library
    bool enabled;
};

constexpr int kModelTableRows = 38;
constexpr int kCapabilityRecords = 11;
constexpr UINT kUnknownModelString = 103;

// Row of a model code, or null for a code past the table.
const ModelTableRow* GetModelTableRow(int code);
// Capability record 0..10, or null.
const ModelCapabilities* GetCapabilityRecord(int number);
// The record a model class uses with the given firmware (later firmware of classes 5 and 7
// has records of its own); -1 when the class has none.
int CapabilityRecordFor(int modelClass, BYTE major, BYTE minor);

struct ControllerModelState {
    int modelClass = -1;                       // -1: none
    const ModelCapabilities* record = nullptr;  // null: none
};

ControllerModelState GetControllerModel();
int GetModelClass();                              // -1: none
const ModelCapabilities* GetModelCapabilities();  // null: none
// Forgets class and record (handler change, new Start).
void ResetControllerModel();
// Sets both at once; record null leaves none. For the root object's restore paths and tests.
void SetControllerModel(int modelClass, const ModelCapabilities* record);

// Enabled flags from RCDATA 215 of the resource library: without the resource the built-in
// flags stay (S_FALSE). Codes past the table are ignored.
HRESULT LoadEnabledModels(HMODULE resourceLibrary);
// Back to the built-in flags.
void RestoreBuiltInModelFlags();

// What the controller said about itself; each text is cached once set.
struct ControllerFacts {
    velmora::Bstr model, version, phone;
    bool Complete() const { return model.Get() && version.Get() && phone.Get(); }
    void Clear() {
        model.Reset();
        version.Reset();
        phone.Reset();
    }
};

// Firmware version as shown: "2.16", "2.16A" (revision 1), "2.16X1" (revision -1).
void FormatFirmwareVersion(BYTE major, BYTE minor, BYTE revision, wchar_t* text, size_t size);

// Null handler: S_FALSE. All three facts cached: S_OK without a request. Otherwise one
// system-information request with the atomic flag: a send failure is returned, NAK or a reply
// too short to hold the model and version gives E_FAIL. Fills what is not cached yet; the
// model class and capability record are set together with the model name.
HRESULT RequestSystemInformation(IQXACommHandler* handler, HMODULE resourceLibrary, ControllerFacts* facts);
// The same, learning the model into `model` instead of the process-wide one: the root object
// learns a controller afresh and swaps facts and model in whole once the exchange succeeded.
HRESULT RequestSystemInformation(IQXACommHandler* handler, HMODULE resourceLibrary, ControllerFacts* facts,
                                 ControllerModelState* model);

// Setup kinds of SystemParametersInfo (low 16 bits of the item; the high 16 bits are the index).
enum SetupItemKind : USHORT {
    sikAreaCount = 1,
    sikPerArea = 2,
    sikCode = 3,
    sikCodeAuthority = 4,
    sikCodeAccessStart = 6,
    sikCodeAccessEnd = 7,
    sikPerExpansion = 8,
    sikExpansionType = 9,
    sikPerIndex10 = 10,
    sikTemperatureFormat = 11,
    sikPerIndex12 = 12,
    sikThermostatType = 13,
    sikTimeZone = 14,
    sikZoneArea = 15,
    sikZoneType = 16,
    sikX10HouseCode = 17,
    sikX10UnitFormat = 18,
    sikPortSetting = 19,
    sikHasAudioSystem = 20,
};

// One setup item of the current model class, read from the setup bytes (VT_ARRAY|VT_UI1).
// No setup or an item beyond the bytes there are: E_FAIL.
// (windows.h maps this name to SystemParametersInfoW; this overload lives beside it.)
HRESULT SystemParametersInfo(const VARIANT& setupBytes, const VARIANT& item, VARIANT* result);
// Same with the setup bytes given directly.
HRESULT ReadSetupItem(const BYTE* setup, size_t size, USHORT kind, USHORT index, VARIANT* result);

BOOL HasAudioSystem(const VARIANT& setupBytes);
AudioControlModel GetAudioControlModel(const VARIANT& setupBytes);
BOOL HasAudioSystem(const BYTE* setup, size_t size);
AudioControlModel GetAudioControlModel(const BYTE* setup, size_t size);

// Unit number of zone n under the current capability record (0 without one).
USHORT ZoneToUnit(USHORT zone);
