#include "QXAZones.h"
#include "SecurityCode.h"

namespace {
constexpr BYTE kRestoreCommand = 6;
}

STDMETHODIMP CQXAZones::Restore(VARIANT securityCode) {
    BYTE user = 0;
    RETURN_IF_FAILED(CheckSecurityCode(securityCode, &user));
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), kRestoreCommand, user, 0));
    velmora::ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return E_UNEXPECTED;
    velmora::ComPtr<IDispatch> zones;
    RETURN_IF_FAILED(root->get_Zones(zones.Receive()));
    velmora::ComPtr<IQXACollection> collection;
    RETURN_IF_FAILED(zones.As(&collection));
    return collection->Update(VARIANT_TRUE, collection_detail::kEveryItem);
}
