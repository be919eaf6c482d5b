// The system zones: zone numbers above the regular zone count, whose type and area come from a
// fixed table of the controller's model class rather than from the setup.
#pragma once
#include <windows.h>

struct SystemZoneRow {
    UINT nameString;  // the zone's name in the service's resource library
    USHORT zone;      // zone number: regular zone count + row
    BYTE type;
    BYTE area;
};

// Row n (1-based) of the model class's table, for a controller with `regularZones` regular zones.
// E_FAIL for a model class without a table (6, 8, or outside 0 to 10); E_INVALIDARG for n
// outside the table.
HRESULT GetSystemZoneRow(int modelClass, USHORT regularZones, ULONG n, SystemZoneRow* row);
