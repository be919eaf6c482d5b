/*
 * Restores every zone at once: it checks the security code, sends command 6 with zone 0, then
 * refreshes every item of the root zones collection.
 */
#include "QXAZones.h"
#include "ElementCommands.h"
#include "SecurityCode.h"

namespace {
constexpr BYTE kRestoreCommand = 6;
}

STDMETHODIMP CQXAZones::Restore(VARIANT securityCode) {
    BYTE user = 0;
    RETURN_IF_FAILED(CheckSecurityCode(securityCode, &user));
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), kRestoreCommand, user, 0));
    return RefreshInRootCollection(RootCollection::Zones, collection_detail::kEveryItem);
}
