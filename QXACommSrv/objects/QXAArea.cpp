#include "QXAArea.h"
#include "ControllerMessage.h"
#include "ControllerModel.h"
#include "ElementCommands.h"
#include "QXAServer.h"
#include "SecurityCode.h"

using velmora::ComPtr;

namespace {
constexpr BYTE kAllOffCommand = 2;
constexpr BYTE kAllOnCommand = 3;
constexpr BYTE kRestoreCommand = 6;
constexpr BYTE kDisarmCommand = 0x30;  // arming is 0x30 + mode
constexpr LONG kDefaultArmingMode = 3;
constexpr LONG kLastArmingMode = 6;
// The security modes in the system status start after data byte 13.
constexpr ULONG kModesBefore = 13;

// Controllers of these model classes arm with area number 1 whatever the area.
bool ArmsAreaOne(int modelClass) { return modelClass == 9 || modelClass == 10; }
}  // namespace

const PropertyMapEntry* CQXAArea::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAArea),
        PROPERTY_MAP_MEMBER(kPersistedSecurityMode, CQXAArea, securityMode_, VT_UI2),
        PROPERTY_MAP_END(),
    };
    return map;
}

HRESULT CQXAArea::ParseStatus(const BYTE* data, ULONG size) {
    const ULONG index = index_;
    // An area outside a collection has no place in the status.
    if (index == 0 || !IsReplyOf(data, size, cmtSystemStatus, ULONGLONG(kModesBefore) + index + 1)) return E_FAIL;
    securityMode_ = data[kModesBefore + index];
    return S_OK;
}

STDMETHODIMP CQXAArea::get_SecurityMode(VARIANT* mode) { return IntegerOut(securityMode_, mode); }

namespace {

// The zone at a position of a collection and its area's number (0 when its area number matches
// no area, which gives the placeholder); a failure when either cannot be read.
HRESULT ZoneAndAreaNumber(IQXACollection* zones, long position, velmora::Variant* zone, LONG* area) {
    velmora::Variant at(static_cast<LONG>(position)), areaObject, number;
    if (zones->Item(*at.Get(), NoKey(), zone->Get()) != S_OK || zone->Type() != VT_DISPATCH || !V_DISPATCH(zone->Get()))
        return E_FAIL;
    ComPtr<IQXAZone> asZone;
    RETURN_IF_FAILED(V_DISPATCH(zone->Get())->QueryInterface(__uuidof(IQXAZone), asZone.ReceiveVoid()));
    RETURN_IF_FAILED(asZone->get_Area(areaObject.Get()));
    if (areaObject.Type() != VT_DISPATCH || !V_DISPATCH(areaObject.Get())) return E_FAIL;
    ComPtr<IQXACollectionElement> element;
    RETURN_IF_FAILED(
        V_DISPATCH(areaObject.Get())->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid()));
    RETURN_IF_FAILED(element->get_ID(number.Get()));
    *area = number.Type() == VT_I4 ? V_I4(number.Get()) : 0;
    return S_OK;
}

}  // namespace

HRESULT CQXAArea::BuildZoneList(ComPtr<IQXACollection>* list, bool* complete) {
    *complete = false;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_QXAZones, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IQXACollection),
                                      list->ReceiveVoid()));
    ComPtr<IQXACollection> all;
    RETURN_IF_FAILED(GetRootCollection(RootCollection::Zones, &all));
    long count = 0;
    RETURN_IF_FAILED(all->get_Count(&count));
    const LONG id = id_;
    bool allRead = true;
    // The area's own list, filled by the service also for a client in another process.
    velmora::ServiceCall own;
    for (long i = 1; i <= count; ++i) {
        velmora::Variant zone;
        LONG area = 0;
        if (FAILED(ZoneAndAreaNumber(all.Get(), i, &zone, &area))) {
            allRead = false;
            continue;
        }
        // Add numbers the zone by its place in this list.
        if (area == id && FAILED((*list)->Add(*zone.Get(), NoKey()))) allRead = false;
    }
    *complete = allRead;
    return S_OK;
}

// The list is built once per area object. A build that fails, or that could not read every
// zone, is not kept: the next call builds it again.
STDMETHODIMP CQXAArea::get_Zones(IDispatch** zones) {
    if (!zones) return E_POINTER;
    *zones = nullptr;
    {
        velmora::CritSecLock lock(elementLock_);
        if (zones_) {
            *zones = zones_.Get();
            (*zones)->AddRef();
            return S_OK;
        }
    }
    ComPtr<IQXACollection> list;
    bool complete = false;
    RETURN_IF_FAILED(BuildZoneList(&list, &complete));
    velmora::CritSecLock lock(elementLock_);
    // Another caller may have finished first: every caller gets the one kept.
    if (!zones_ && complete) zones_ = list;
    *zones = zones_ ? zones_.Get() : list.Get();
    (*zones)->AddRef();
    return S_OK;
}

HRESULT CQXAArea::SendAndRefresh(BYTE command, BYTE parameter1, ULONG parameter2) {
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, parameter1, parameter2));
    return RefreshInRootCollection(RootCollection::Areas, index_);
}

HRESULT CQXAArea::Command(BYTE command, const VARIANT* securityCode) {
    BYTE user = 0;
    if (securityCode) RETURN_IF_FAILED(CheckSecurityCode(*securityCode, &user));
    return SendAndRefresh(command, user, id_);
}

STDMETHODIMP CQXAArea::Arm(VARIANT securityCode, VARIANT securityMode) {
    BYTE user = 0;
    RETURN_IF_FAILED(CheckSecurityCode(securityCode, &user));
    LONG mode = kDefaultArmingMode;
    if (IsArgumentGiven(securityMode)) {
        velmora::Variant converted;
        RETURN_IF_FAILED(VariantChangeType(converted.Get(), &securityMode, 0, VT_I4));
        mode = V_I4(converted.Get());
        if (mode < 1 || mode > kLastArmingMode) return E_INVALIDARG;
    }
    const ULONG area = ArmsAreaOne(GetModelClass()) ? 1 : id_;
    return SendAndRefresh(static_cast<BYTE>(kDisarmCommand + mode), user, area);
}

STDMETHODIMP CQXAArea::Disarm(VARIANT securityCode) { return Command(kDisarmCommand, &securityCode); }
STDMETHODIMP CQXAArea::Restore(VARIANT securityCode) { return Command(kRestoreCommand, &securityCode); }
STDMETHODIMP CQXAArea::AllOff() { return Command(kAllOffCommand, nullptr); }
STDMETHODIMP CQXAArea::AllOn() { return Command(kAllOnCommand, nullptr); }
