/*
 * Persists an expansion module's status and battery level, fills both from two status bytes, and
 * reads the module's type from the controller setup by its id.
 */
#include "QXAExpansion.h"
#include "ControllerModel.h"
#include "ElementCommands.h"

const PropertyMapEntry* CQXAExpansion::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAExpansion),
        PROPERTY_MAP_MEMBER(kPersistedStatus, CQXAExpansion, status_, VT_UI2),
        PROPERTY_MAP_MEMBER(kPersistedBatteryLevel, CQXAExpansion, batteryLevel_, VT_UI2),
        PROPERTY_MAP_END(),
    };
    return map;
}

HRESULT CQXAExpansion::ParseStatus(const BYTE* data, ULONG size) {
    // Fewer than two bytes change nothing; only the first two are read, so a longer buffer is
    // accepted.
    if (size < 2) return E_FAIL;
    status_ = data[0];
    batteryLevel_ = data[1];
    return S_OK;
}

STDMETHODIMP CQXAExpansion::get_Type(VARIANT* type) {
    if (!type) return E_POINTER;
    VariantInit(type);
    return ReadSetupItemOf(id_, sikExpansionType, type);
}

STDMETHODIMP CQXAExpansion::get_Status(VARIANT* status) { return IntegerOut(status_, status); }
STDMETHODIMP CQXAExpansion::get_BatteryLevel(VARIANT* level) { return IntegerOut(batteryLevel_, level); }
