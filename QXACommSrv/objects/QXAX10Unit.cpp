/*
 * Reads an X10 unit's setup items, splits its one status byte into scene, level and step values,
 * and builds the level, step, ramp and compose commands. Setup reads are keyed by the unit's
 * group, taken from id_ in blocks of 16. The status ranges do not overlap, so at most one of
 * scene, level, brighten and dim is non-zero at a time. Arguments above their highest value are
 * clamped, not rejected.
 */
#include "QXAX10Unit.h"
#include "ControllerModel.h"

namespace {
constexpr BYTE kLevelCommand = 9;
constexpr BYTE kRampCommand = 0x0D;
constexpr BYTE kComposeCommand = 0x0E;
// For n steps the command is base plus n, which is the same number the status byte holds for n dim
// steps (16 + n). Brighten works the same way with 0x20 and 32.
constexpr BYTE kDimCommand = 0x10;       // + steps
constexpr BYTE kBrightenCommand = 0x20;  // + steps
constexpr BYTE kHighestLevel = 100;
constexpr BYTE kHighestComposeState = 13;
constexpr BYTE kMostSteps = 9;

// Status byte ranges: scene 0-11, dimmed and brightened by 1-9 steps, level 0-100 percent.
constexpr USHORT kSceneLow = 2, kSceneHigh = 13;
// Dim and brighten are decoded with a base one below their low end (16 and 32). Scene and level
// use their low end as base.
constexpr USHORT kDimLow = 17, kDimHigh = 25;
constexpr USHORT kBrightenLow = 33, kBrightenHigh = 41;
constexpr USHORT kLevelLow = 100, kLevelHigh = 200;

// The formats whose units take compose commands.
bool FormatComposes(LONG format) { return format == 2 || format == 5 || format == 7; }
}  // namespace

const PropertyMapEntry* CQXAX10Unit::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAX10Unit),
        UNIT_PROPERTY_MAP_ENTRIES(CQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedFormat, 1443, IQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedHouseCode, 1444, IQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedUnitNumber, 1445, IQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedScene, 1446, IQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedCurrentLevel, 1447, IQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedBrightenSteps, 1448, IQXAX10Unit),
        PROPERTY_MAP_PROPERTY(kPersistedDimSteps, 1449, IQXAX10Unit),
        PROPERTY_MAP_END(),
    };
    return map;
}

// Unit 17 is in group 1, so it reads setup item 2; every unit of a group shares its format.
STDMETHODIMP CQXAX10Unit::get_Format(VARIANT* format) {
    if (!format) return E_POINTER;
    VariantInit(format);
    return ReadSetupItemOf(static_cast<USHORT>(Group() + 1), sikX10UnitFormat, format);
}

// The letter is 0x40 plus the group plus the value of setup item 1. With that value at 1, unit 5
// (group 0) gives 'A' and unit 20 (group 1) gives 'B'. A value that is not VT_I4 gives E_FAIL and
// leaves the out value empty.
STDMETHODIMP CQXAX10Unit::get_HouseCode(VARIANT* houseCode) {
    if (!houseCode) return E_POINTER;
    VariantInit(houseCode);
    velmora::Variant first;  // 1 for A
    RETURN_IF_FAILED(ReadSetupItemOf(1, sikX10HouseCode, first.Get()));
    if (first.Type() != VT_I4) return E_FAIL;
    const wchar_t letter[2] = {static_cast<wchar_t>(0x40 + Group() + V_I4(first.Get())), 0};
    BSTR text = SysAllocString(letter);
    if (!text) return E_OUTOFMEMORY;
    V_VT(houseCode) = VT_BSTR;
    V_BSTR(houseCode) = text;
    return S_OK;
}

STDMETHODIMP CQXAX10Unit::get_UnitNumber(VARIANT* number) {
    // Counts 1 to 16 within the group: id 16 gives 16, id 17 gives 1, id 35 gives 3.
    const LONG n = id_ % 16;
    return IntegerOut(n == 0 ? 16 : n, number);
}

// Status 20 lies in 17 to 25, so DimSteps is 20 − 16 = 4 and the others are 0. Status 2 (scene 0)
// and 100 (level 0) also yield 0, the same as no match.
HRESULT CQXAX10Unit::StatusPart(USHORT low, USHORT high, USHORT base, VARIANT* value) {
    const USHORT status = status_;
    return IntegerOut(status >= low && status <= high ? status - base : 0, value);
}

STDMETHODIMP CQXAX10Unit::get_Scene(VARIANT* scene) { return StatusPart(kSceneLow, kSceneHigh, 2, scene); }
STDMETHODIMP CQXAX10Unit::get_CurrentLevel(VARIANT* level) { return StatusPart(kLevelLow, kLevelHigh, 100, level); }
STDMETHODIMP CQXAX10Unit::get_BrightenSteps(VARIANT* steps) {
    return StatusPart(kBrightenLow, kBrightenHigh, 32, steps);
}
STDMETHODIMP CQXAX10Unit::get_DimSteps(VARIANT* steps) { return StatusPart(kDimLow, kDimHigh, 16, steps); }

STDMETHODIMP CQXAX10Unit::Level(VARIANT percent) {
    BYTE level = 0;
    RETURN_IF_FAILED(ByteArgument(percent, &level));
    return Command(kLevelCommand, level > kHighestLevel ? kHighestLevel : level);
}

// The steps run 1 to 9: none is one step, more than nine are nine.
HRESULT CQXAX10Unit::StepCommand(BYTE base, const VARIANT& steps, const VARIANT& forTime) {
    BYTE count = 0;
    RETURN_IF_FAILED(ByteArgument(steps, &count));
    if (count == 0) count = 1;
    if (count > kMostSteps) count = kMostSteps;
    // Dim with 3 steps sends 0x13; Brighten with 12 steps is capped at 9 and sends 0x29.
    return TimedCommand(static_cast<BYTE>(base + count), forTime);
}

STDMETHODIMP CQXAX10Unit::Brighten(VARIANT steps, VARIANT forTime) {
    return StepCommand(kBrightenCommand, steps, forTime);
}
STDMETHODIMP CQXAX10Unit::Dim(VARIANT steps, VARIANT forTime) { return StepCommand(kDimCommand, steps, forTime); }

// The level rides in parameter 2 beside the unit number: level × 512 + number.
STDMETHODIMP CQXAX10Unit::Ramp(VARIANT level, VARIANT time) {
    BYTE percent = 0, duration = 0;
    RETURN_IF_FAILED(ByteArgument(level, &percent));
    if (percent > kHighestLevel) percent = kHighestLevel;
    RETURN_IF_FAILED(OptionalByteArgument(time, 0, &duration));
    // For 50 percent on unit 3 this gives 50 × 512 + 3 = 25603, and the mask keeps the result to
    // 16 bits. The optional time falls back to 0.
    return Command(kRampCommand, duration, (static_cast<ULONG>(percent) * 512 + id_) & 0xFFFF);
}

STDMETHODIMP CQXAX10Unit::Compose(VARIANT state) {
    velmora::Variant format, number;
    // The format is checked before the state. A unit whose format is unreadable or not 2, 5 or 7
    // gets CO_E_NOT_SUPPORTED even for a bad state.
    if (FAILED(get_Format(format.Get())) || FAILED(VariantChangeType(number.Get(), format.Get(), 0, VT_I4)) ||
        !FormatComposes(V_I4(number.Get())))
        return CO_E_NOT_SUPPORTED;
    BYTE value = 0;
    RETURN_IF_FAILED(ByteArgument(state, &value));
    return Command(kComposeCommand, value > kHighestComposeState ? kHighestComposeState : value);
}
