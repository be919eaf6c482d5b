#include "SystemZones.h"

namespace {

// Every table has the same shape: one row of type 0x36; four groups of `groupSize` rows of types
// 0x21, 0x11, 0x30 and 0x12 with areas 1 to groupSize; then `tailRows` rows of type 0x40.
struct SystemZoneTable {
    BYTE groupSize;
    BYTE tailRows;
};

constexpr SystemZoneTable kTableA{2, 4};  // model class 0
constexpr SystemZoneTable kTableB{8, 4};  // 1, 2
constexpr SystemZoneTable kTableC{1, 6};  // 3
constexpr SystemZoneTable kTableD{2, 6};  // 4, 7, 9
constexpr SystemZoneTable kTableE{8, 6};  // 5, 10

const SystemZoneTable* TableOf(int modelClass) {
    switch (modelClass) {
    case 0: return &kTableA;
    case 1: case 2: return &kTableB;
    case 3: return &kTableC;
    case 4: case 7: case 9: return &kTableD;
    case 5: case 10: return &kTableE;
    default: return nullptr;
    }
}

constexpr BYTE kFirstRowType = 0x36;
constexpr UINT kFirstRowName = 236;
constexpr BYTE kGroupTypes[4] = {0x21, 0x11, 0x30, 0x12};
constexpr UINT kGroupNames[4] = {200, 208, 216, 224};  // plus area - 1
constexpr BYTE kTailType = 0x40;
constexpr UINT kTailNames[6] = {232, 233, 234, 235, 237, 238};

}  // namespace

HRESULT GetSystemZoneRow(int modelClass, USHORT regularZones, ULONG n, SystemZoneRow* row) {
    if (!row) return E_POINTER;
    const SystemZoneTable* table = TableOf(modelClass);
    if (!table) return E_FAIL;
    const ULONG groupRows = 4u * table->groupSize;
    if (n < 1 || n > 1 + groupRows + table->tailRows) return E_INVALIDARG;
    row->zone = static_cast<USHORT>(regularZones + n);
    if (n == 1) {
        row->type = kFirstRowType;
        row->area = 1;
        row->nameString = kFirstRowName;
    } else if (n <= 1 + groupRows) {
        const ULONG group = (n - 2) / table->groupSize;
        const BYTE area = static_cast<BYTE>((n - 2) % table->groupSize + 1);
        row->type = kGroupTypes[group];
        row->area = area;
        row->nameString = kGroupNames[group] + area - 1;
    } else {
        row->type = kTailType;
        row->area = 1;
        row->nameString = kTailNames[n - 2 - groupRows];
    }
    return S_OK;
}
