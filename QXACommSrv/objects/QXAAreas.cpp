/*
 * Builds the areas collection and sends its area commands through the process's comm handler. At
 * construction it asks the root server's setup for the area count and adds one CQXAArea per area,
 * numbered from 1. Each area is then filled from its own system-status request. The coded commands
 * check the security code first, pass its user as parameter 1, and then refresh every area in the
 * root collection. AllOff and AllOn send without a code and without a refresh.
 */
#include "QXAAreas.h"
#include "ControllerModel.h"
#include "ElementCommands.h"
#include "QXAArea.h"
#include "SecurityCode.h"

using velmora::ComPtr;

namespace {

// Arming modes are added to this value, so mode 0 would give the disarm command itself.
constexpr BYTE kDisarmCommand = 0x30;
constexpr BYTE kRestoreCommand = 6;
constexpr BYTE kAllOffCommand = 2;
constexpr BYTE kAllOnCommand = 3;
constexpr LONG kDefaultArmingMode = 3;

}  // namespace

// A model class outside the listed ones gives 0, which makes UpdateItem fail for every area. For
// example, class 5 expects length byte 0x27.
BYTE SystemStatusReplyLength(int modelClass) {
    switch (modelClass) {
    case 0: case 4: case 7: return 0x11;
    case 1: case 2: return 0x1F;
    case 3: case 9: return 0x10;
    case 5: return 0x27;
    case 10: return 0x20;
    default: return 0;
    }
}

// For example, classes 3 and 9 hold a single area mode, and classes 1, 2, 5 and 10 hold eight.
BYTE SystemStatusAreaModes(int modelClass) {
    switch (modelClass) {
    case 0: case 4: case 7: return 2;
    case 1: case 2: case 5: case 10: return 8;
    case 3: case 9: return 1;
    default: return 0;
    }
}

HRESULT CQXAAreas::FinalConstruct() {
    ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return E_UNEXPECTED;
    // The setup value may come back in any VARIANT type, so it is converted to VT_I4 before the
    // loop. A count of 0 or less adds no areas.
    velmora::Variant kind(static_cast<LONG>(sikAreaCount)), count;
    RETURN_IF_FAILED(static_cast<CQXAServer*>(root.Get())->SetupItem(*kind.Get(), count.Get()));
    velmora::Variant areas;
    RETURN_IF_FAILED(VariantChangeType(areas.Get(), count.Get(), 0, VT_I4));
    for (LONG k = 1; k <= V_I4(areas.Get()); ++k) {
        ComPtr<IDispatch> area;
        RETURN_IF_FAILED(velmora::ComObject<CQXAArea>::CreateInstance(IID_IDispatch, area.ReceiveVoid()));
        ComPtr<IPersistPropertyBag> persist;
        // If the area has no property-bag persistence or the bag cannot be allocated, the area is
        // still appended but without its persisted id.
        if (SUCCEEDED(area.As(&persist))) {
            ComPtr<IPropertyBag> bag;
            bag.Attach(new (std::nothrow) CPropertyBag());
            if (bag) {
                velmora::Variant id(k);
                bag->Write(kPersistedId, id.Get());
                velmora::ServiceCall own;  // the collection's own areas, whoever made it
                persist->Load(bag.Get(), nullptr);
            }
        }
        VARIANT item;
        V_VT(&item) = VT_DISPATCH;
        V_DISPATCH(&item) = area.Get();
        RETURN_IF_FAILED(AppendItem(item));
        // The refresh result is ignored, so a failed status read still leaves the area in the
        // collection.
        UpdateItem(static_cast<USHORT>(k), area.Get());
    }
    return S_OK;
}

HRESULT CQXAAreas::UpdateItem(USHORT, IDispatch* item) {
    if (!ProcessRootServer()) return E_UNEXPECTED;
    ControllerReply reply;
    RETURN_IF_FAILED(SendControllerRequest(ProcessCommHandler().Get(), true, kSystemStatusRequest,
                                           sizeof kSystemStatusRequest, &reply));
    // An empty reply or a NAK counts as failure. The framing check below reads bytes 0 to 2 only
    // after this.
    if (reply.Empty() || reply.IsNak()) return E_FAIL;
    const BYTE length = SystemStatusReplyLength(GetModelClass());
    const BYTE* bytes = reply.Bytes();
    // The length byte must match the model class exactly. For example, a class 10 controller must
    // answer with 0x20.
    if (length == 0 || bytes[0] != kMessageStart || bytes[1] != length || bytes[2] != cmtSystemStatus) return E_FAIL;
    ComPtr<IPersistMemory> memory;
    RETURN_IF_FAILED(item->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    velmora::ServiceCall own;  // the collection's own refresh
    // The area receives the reply from its type byte on, with size set to the length byte.
    // CQXAArea::ParseStatus picks its own mode out of that.
    return memory->Load(const_cast<BYTE*>(bytes) + 3, bytes[1]);
}

HRESULT CQXAAreas::SecurityCommand(VARIANT securityCode, BYTE command) {
    BYTE user = 0;
    RETURN_IF_FAILED(CheckSecurityCode(securityCode, &user));
    return CommandForUser(command, user);
}

// Parameter 2 is always 0 here. The refresh is done on the root's Areas collection rather than on
// this object.
HRESULT CQXAAreas::CommandForUser(BYTE command, BYTE user) {
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, user, 0));
    return RefreshInRootCollection(RootCollection::Areas, collection_detail::kEveryItem);
}

STDMETHODIMP CQXAAreas::Arm(VARIANT securityCode, VARIANT securityMode) {
    // The code is checked before the mode is looked at.
    BYTE user = 0;
    RETURN_IF_FAILED(CheckSecurityCode(securityCode, &user));
    LONG mode = kDefaultArmingMode;
    // VT_ERROR is how an omitted optional argument arrives, and then mode 3 is used.
    if (V_VT(&securityMode) != VT_ERROR) {
        velmora::Variant value;
        RETURN_IF_FAILED(VariantChangeType(value.Get(), &securityMode, 0, VT_I4));
        mode = V_I4(value.Get());
        if (mode < 1 || mode > 6) return E_INVALIDARG;
    }
    // For example, mode 3 gives command 0x33. The 1 to 6 range keeps the result clear of the
    // disarm command 0x30.
    return CommandForUser(static_cast<BYTE>(kDisarmCommand + mode), user);
}

STDMETHODIMP CQXAAreas::Disarm(VARIANT securityCode) { return SecurityCommand(securityCode, kDisarmCommand); }
STDMETHODIMP CQXAAreas::Restore(VARIANT securityCode) { return SecurityCommand(securityCode, kRestoreCommand); }

// Unlike the coded commands, these are not followed by a refresh of the areas.
STDMETHODIMP CQXAAreas::AllOff() { return SendControllerCommand(ProcessCommHandler().Get(), kAllOffCommand, 0, 0); }
STDMETHODIMP CQXAAreas::AllOn() { return SendControllerCommand(ProcessCommHandler().Get(), kAllOnCommand, 0, 0); }
