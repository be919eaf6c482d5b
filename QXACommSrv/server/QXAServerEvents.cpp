// CQXAServer: firing the controller's events to the collections they affect, the script
// callbacks and the advised sinks.
#include "QXAServer.h"
#include "ElementCommands.h"
#include "ServiceEvent.h"

#include <algorithm>

using namespace velmora;

// {5B0E2C71-9A44-4F63-8D1E-7C2A90B4E6D3}
const IID IID_IServiceEventObject = {0x5b0e2c71, 0x9a44, 0x4f63, {0x8d, 0x1e, 0x7c, 0x2a, 0x90, 0xb4, 0xe6, 0xd3}};

namespace {

using SinkMethod = HRESULT (STDMETHODCALLTYPE _DQXAServerEvents::*)(IDispatch*);

enum class Refresh { None, AllZones, ArmArea, AllAreasAndZones, AllMessages, EventZone, EventUnit, ZonesAfterExit };

struct KindRoute {
    int first, last;  // kinds this row covers
    Refresh refresh;
    int slot;         // the specific callback slot, -1 for none
    SinkMethod sink;  // the specific sink method, null for none
};

constexpr int kEventSlot = 0;
constexpr int kSystemEventSlot = 8;
constexpr int kZonesEntry = 3, kUnitsEntry = 0, kMessagesEntry = 9, kAreasEntry = 10;
// Events kept until the object can fire them: more than two full controller logs means nobody
// is starting it; the oldest system events go first (the security log keeps its records anyway).
constexpr size_t kDeferredEventsLimit = 1000;
// Refreshes kept for the link's return: more than every zone, unit and area of a controller.
constexpr size_t kRefreshesKeptLimit = 1024;

const KindRoute kLogRoutes[] = {
    {4, 4, Refresh::AllZones, 4, &_DQXAServerEvents::OnBypassEvent},
    {5, 6, Refresh::AllZones, 6, &_DQXAServerEvents::OnRestoreEvent},
    {48, 54, Refresh::ArmArea, 3, &_DQXAServerEvents::OnArmEvent},
    {128, 129, Refresh::AllZones, 7, &_DQXAServerEvents::OnTroubleEvent},
    {130, 130, Refresh::None, 1, &_DQXAServerEvents::OnAccessEvent},
    {131, 131, Refresh::None, -1, nullptr},
    {132, 132, Refresh::AllZones, 4, &_DQXAServerEvents::OnBypassEvent},
    {133, 133, Refresh::AllZones, 7, &_DQXAServerEvents::OnTroubleEvent},
    {134, 134, Refresh::None, 1, &_DQXAServerEvents::OnAccessEvent},
    {135, 136, Refresh::AllAreasAndZones, 2, &_DQXAServerEvents::OnAlarmEvent},
    {137, 137, Refresh::None, -1, nullptr},
    {138, 138, Refresh::AllMessages, 5, &_DQXAServerEvents::OnMessageEvent},
};

const KindRoute kSystemRoutes[] = {
    {1, 4, Refresh::None, 15, &_DQXAServerEvents::OnSystemPhoneLineStatusChange},
    {5, 6, Refresh::None, 16, &_DQXAServerEvents::OnSystemPowerStatusChange},
    {7, 8, Refresh::None, 11, &_DQXAServerEvents::OnSystemBatteryStatus},
    {9, 10, Refresh::None, 12, &_DQXAServerEvents::OnSystemDCMStatusChange},
    {11, 14, Refresh::None, 13, &_DQXAServerEvents::OnSystemEnergyCostChange},
    {15, 15, Refresh::None, 14, &_DQXAServerEvents::OnSystemMacroButton},
    {16, 16, Refresh::None, 9, &_DQXAServerEvents::OnSystemAlarmActivate},
    {17, 17, Refresh::EventZone, 20, &_DQXAServerEvents::OnSystemZoneStatusChange},
    {18, 18, Refresh::EventUnit, 18, &_DQXAServerEvents::OnSystemUnitStatusChange},
    {19, 19, Refresh::None, 19, &_DQXAServerEvents::OnSystemX10CodeReceived},
    {20, 20, Refresh::ZonesAfterExit, 17, &_DQXAServerEvents::OnSystemSecurityArming},
    {21, 21, Refresh::None, 10, &_DQXAServerEvents::OnSystemAllOnOff},
    {22, 22, Refresh::None, 21, &_DQXAServerEvents::OnSystemComposeCodeReceived},
    {23, 23, Refresh::None, 22, &_DQXAServerEvents::OnSystemALCUPBSwitchPress},
    {24, 24, Refresh::None, 23, &_DQXAServerEvents::OnSystemUPBLink},
};

template <size_t N>
const KindRoute* RouteOf(const KindRoute (&routes)[N], LONG kind) {
    for (const KindRoute& r : routes) {
        if (kind >= r.first && kind <= r.last) return &r;
    }
    return nullptr;
}

// The ID and the Index of an element held in a VARIANT; false when it is none or has no ID.
// The Index is only a hint: a list of an area's zones numbers its zones anew.
bool IdAndIndexOf(const VARIANT& element, USHORT* id, ULONG* index) {
    *index = 0;
    ComPtr<IQXACollectionElement> e;
    if (V_VT(&element) != VT_DISPATCH || !V_DISPATCH(&element) ||
        FAILED(V_DISPATCH(&element)->QueryInterface(__uuidof(IQXACollectionElement), e.ReceiveVoid())))
        return false;
    Variant number, position;
    if (FAILED(e->get_ID(number.Get())) || number.Type() != VT_I4) return false;
    *id = static_cast<USHORT>(V_I4(number.Get()));
    if (SUCCEEDED(e->get_Index(position.Get())) && position.Type() == VT_I4) *index = static_cast<ULONG>(V_I4(position.Get()));
    return true;
}

}  // namespace

HRESULT CQXAServer::RunRefresh(const AskedRefresh& refresh) {
    ComPtr<IDispatch> object;
    ComPtr<IQXACollection> collection;
    RETURN_IF_FAILED(GetCollection(refresh.entry, object.Receive()));
    RETURN_IF_FAILED(object.As(&collection));
    if (refresh.whole) {
        return refresh.tryOnly ? collection->TryUpdate(VARIANT_FALSE, 0xFFFFFFFF)
                               : collection->Update(VARIANT_FALSE, 0xFFFFFFFF);
    }
    // The element's place in this collection, found by its number.
    ULONG position = 0;
    if (FindPositionById(collection.Get(), refresh.id, refresh.hint, &position) != S_OK) return S_FALSE;
    return collection->Update(VARIANT_FALSE, position);
}

void CQXAServer::AskRefresh(const AskedRefresh& refresh) {
    const ULONG link = LinkGeneration();
    const HRESULT hr = RunRefresh(refresh);
    // A login that came meanwhile means that the link went away during the refresh: some of its
    // requests may have failed although the last one (whose result this is) went through.
    if (SUCCEEDED(hr) && LinkGeneration() == link) return;
    CritSecLock lock(refreshLock_);
    for (AskedRefresh& kept : refreshAgain_) {
        if (kept.entry == refresh.entry && kept.whole == refresh.whole && kept.id == refresh.id) {
            kept.link = std::min(kept.link, link);
            return;
        }
    }
    if (refreshAgain_.size() >= kRefreshesKeptLimit) refreshAgain_.erase(refreshAgain_.begin());
    refreshAgain_.push_back(refresh);
    refreshAgain_.back().link = link;
    refreshesKept_ = true;
}

void CQXAServer::RefreshAgainOnceLinkIsBack() {
    if (!refreshesKept_.load() || CurrentStatus() != ssInteractive) return;
    const ULONG link = LinkGeneration();
    std::vector<AskedRefresh> due;
    {
        CritSecLock lock(refreshLock_);
        auto stays = std::stable_partition(refreshAgain_.begin(), refreshAgain_.end(),
                                           [link](const AskedRefresh& r) { return r.link == link; });
        due.assign(stays, refreshAgain_.end());
        refreshAgain_.erase(stays, refreshAgain_.end());
        refreshesKept_ = !refreshAgain_.empty();
    }
    // One that fails again is kept again, until the next login.
    for (const AskedRefresh& refresh : due) AskRefresh(refresh);
}

void CQXAServer::ForgetKeptRefreshes() {
    CritSecLock lock(refreshLock_);
    refreshAgain_.clear();
    refreshesKept_ = false;
}

// The event's own element (`Area`, `Zone` or `Unit`) picks the element to refresh; without one
// the whole collection is tried; an element without a number refreshes nothing.
void CQXAServer::RefreshElementOf(int entry, const VARIANT& element) {
    if (V_VT(&element) != VT_DISPATCH || !V_DISPATCH(&element)) {
        AskRefresh(AskedRefresh::Whole(entry, true));
        return;
    }
    AskedRefresh refresh{entry, false, false, 0, 0, 0};
    if (IdAndIndexOf(element, &refresh.id, &refresh.hint)) AskRefresh(refresh);
}

// What is fired drives every callback, sink, rule and action as the controller's event: only the
// service's own code fires, never a client in another process.
STDMETHODIMP CQXAServer::FireEvent(IDispatch* event) {
    RETURN_IF_FAILED(ServiceOnly());
    return FireOwnEvent(event);
}

HRESULT CQXAServer::FireOwnEvent(IDispatch* event) {
    if (!event) return E_INVALIDARG;
    ComPtr<IQXAEvent> logEvent;
    ComPtr<IQXASystemEvent> systemEvent;
    if (FAILED(event->QueryInterface(__uuidof(IQXAEvent), logEvent.ReceiveVoid()))) {
        HRESULT hr = event->QueryInterface(__uuidof(IQXASystemEvent), systemEvent.ReceiveVoid());
        if (FAILED(hr)) return hr;
    }
    // Only the service's own events: what is fired here drives rules and their actions.
    ComPtr<IServiceEventObject> mark;
    if (FAILED(event->QueryInterface(IID_IServiceEventObject, mark.ReceiveVoid()))) return E_ACCESSDENIED;
    if (CurrentStatus() != ssInteractive) return E_FAIL;
    // The refreshes, the sinks inside the service and the actions of their rules are the
    // service's own, whatever call this thread serves (a client's Start fires what it brought).
    ServiceCall own;

    Variant type, kind;
    HRESULT result = logEvent ? logEvent->get_Type(type.Get()) : systemEvent->get_Type(type.Get());
    if (FAILED(result)) return result;
    const LONG k = SUCCEEDED(VariantChangeType(kind.Get(), type.Get(), 0, VT_I4)) ? V_I4(kind.Get()) : -1;
    const KindRoute* route = logEvent ? RouteOf(kLogRoutes, k) : RouteOf(kSystemRoutes, k);

    // The collections the event changed, without events of their own; a refresh that fails is
    // asked again once the link is back.
    switch (route ? route->refresh : Refresh::None) {
    case Refresh::None:
        break;
    case Refresh::AllZones:
        AskRefresh(AskedRefresh::Whole(kZonesEntry, false));
        break;
    case Refresh::ArmArea: {
        ComPtr<IQXAArmEvent> arm;
        Variant area;
        if (SUCCEEDED(event->QueryInterface(__uuidof(IQXAArmEvent), arm.ReceiveVoid()))) arm->get_Area(area.Get());
        RefreshElementOf(kAreasEntry, *area.Get());
        AskRefresh(AskedRefresh::Whole(kZonesEntry, false));
        break;
    }
    case Refresh::AllAreasAndZones:
        AskRefresh(AskedRefresh::Whole(kAreasEntry, true));
        AskRefresh(AskedRefresh::Whole(kZonesEntry, false));
        break;
    case Refresh::AllMessages:
        AskRefresh(AskedRefresh::Whole(kMessagesEntry, true));
        break;
    case Refresh::EventZone: {
        ComPtr<IQXASystemZoneEvent> zoneEvent;
        Variant zone;
        if (SUCCEEDED(event->QueryInterface(__uuidof(IQXASystemZoneEvent), zoneEvent.ReceiveVoid())))
            zoneEvent->get_Zone(zone.Get());
        RefreshElementOf(kZonesEntry, *zone.Get());
        break;
    }
    case Refresh::EventUnit: {
        ComPtr<IQXASystemUnitEvent> unitEvent;
        Variant unit;
        if (SUCCEEDED(event->QueryInterface(__uuidof(IQXASystemUnitEvent), unitEvent.ReceiveVoid())))
            unitEvent->get_Unit(unit.Get());
        RefreshElementOf(kUnitsEntry, *unit.Get());
        break;
    }
    case Refresh::ZonesAfterExit: {
        ComPtr<IQXASystemSecurityEvent> security;
        Variant delay;
        if (SUCCEEDED(event->QueryInterface(__uuidof(IQXASystemSecurityEvent), security.ReceiveVoid())) &&
            SUCCEEDED(security->get_ExitDelay(delay.Get())) && delay.Type() == VT_I4 && V_I4(delay.Get()) == 0)
            AskRefresh(AskedRefresh::Whole(kZonesEntry, false));
        break;
    }
    }

    // The generic callback and sink method, then the kind's own.
    VARIANT argument;
    V_VT(&argument) = VT_DISPATCH;
    V_DISPATCH(&argument) = event;
    InvokeCallback(logEvent ? kEventSlot : kSystemEventSlot, argument);
    if (route && route->slot >= 0) InvokeCallback(route->slot, argument);
    // The service's own sinks (the event manager's rules) run here; a client's calls wait in its
    // own queue, each holding the event.
    const ComPtr<IDispatch> held(event);
    const SinkMethod generic = logEvent ? &_DQXAServerEvents::OnEvent : &_DQXAServerEvents::OnSystemEvent;
    events_.Fire<_DQXAServerEvents>([held, generic](_DQXAServerEvents* sink) { return (sink->*generic)(held.Get()); });
    if (route && route->sink) {
        const SinkMethod specific = route->sink;
        events_.Fire<_DQXAServerEvents>(
            [held, specific](_DQXAServerEvents* sink) { return (sink->*specific)(held.Get()); });
    }
    return result;
}

void CQXAServer::FireWhenInteractive(IDispatch* event, std::function<void()> handedOn) {
    if (!event) return;
    DeferredEvent now{ComPtr<IDispatch>(event), std::move(handedOn)};
    bool kept = false;
    {
        // Checked and kept under one lock, and the start makes the object interactive before it
        // takes the kept ones: an event is either kept and fired by the start, or fired here.
        CritSecLock lock(deferLock_);
        if (CurrentStatus() != ssInteractive || firingDeferred_ || !deferred_.empty()) {
            // One that is told when it was handed on (a security log record) is never dropped.
            if (deferred_.size() >= kDeferredEventsLimit) {
                auto oldest = std::find_if(deferred_.begin(), deferred_.end(),
                                           [](const DeferredEvent& d) { return !d.handedOn; });
                if (oldest != deferred_.end()) deferred_.erase(oldest);
            }
            deferred_.push_back(std::move(now));
            kept = true;
        }
    }
    if (kept || HandOn(now)) return;
    {
        // A stop came between the look and the firing: it waits for the next start, ahead of
        // whatever was kept meanwhile.
        CritSecLock lock(deferLock_);
        deferred_.insert(deferred_.begin(), std::move(now));
    }
    // ... unless that start has come and gone already.
    if (CurrentStatus() == ssInteractive) FireDeferredEvents();
}

bool CQXAServer::HandOn(DeferredEvent& deferred) {
    if (FireOwnEvent(deferred.event.Get()) == E_FAIL && CurrentStatus() != ssInteractive) return false;
    if (deferred.handedOn) deferred.handedOn();
    return true;
}

void CQXAServer::FireDeferredEvents() {
    {
        CritSecLock lock(deferLock_);
        // One thread fires them, in order; it goes on to those kept meanwhile.
        if (firingDeferred_) return;
        firingDeferred_ = true;
    }
    for (;;) {
        std::vector<DeferredEvent> batch;
        {
            CritSecLock lock(deferLock_);
            if (deferred_.empty() || CurrentStatus() != ssInteractive) {
                firingDeferred_ = false;
                return;
            }
            // Events that come meanwhile queue behind these, so the order holds.
            batch.swap(deferred_);
        }
        for (auto it = batch.begin(); it != batch.end(); ++it) {
            if (HandOn(*it)) continue;
            // A stop: the rest waits for the next start, in order.
            CritSecLock lock(deferLock_);
            deferred_.insert(deferred_.begin(), std::make_move_iterator(it), std::make_move_iterator(batch.end()));
            firingDeferred_ = false;
            return;
        }
    }
}
