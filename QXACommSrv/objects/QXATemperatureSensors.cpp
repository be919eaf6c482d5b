#include "QXATemperatureSensors.h"
#include "ElementCommands.h"
#include "QXATemperatureSensor.h"

using velmora::ComPtr;

namespace {

// The zone at a position of the collection when it is a temperature sensor's.
ComPtr<IDispatch> SensorZoneAt(IQXACollection* zones, LONG position) {
    velmora::Variant at(position), zone, type;
    if (zones->Item(*at.Get(), NoKey(), zone.Get()) != S_OK || zone.Type() != VT_DISPATCH || !V_DISPATCH(zone.Get()))
        return {};
    ComPtr<IQXAZone> asZone;
    if (FAILED(V_DISPATCH(zone.Get())->QueryInterface(__uuidof(IQXAZone), asZone.ReceiveVoid())) ||
        FAILED(asZone->get_Type(type.Get())) || FAILED(VariantChangeType(type.Get(), type.Get(), 0, VT_I4)))
        return {};
    const LONG value = V_I4(type.Get());
    if (value < kFirstTemperatureSensorZoneType || value > kLastTemperatureSensorZoneType) return {};
    return V_DISPATCH(zone.Get());
}

// The sensor takes every value of its map that the zone's map has too (ID, Name, FriendlyName,
// Display, Status); its Type cannot be set. A load passes nothing back to the zone.
void CopyZoneIntoSensor(IDispatch* zone, IDispatch* sensor) {
    ComPtr<IPersistPropertyBag> from, to;
    if (FAILED(zone->QueryInterface(IID_IPersistPropertyBag, from.ReceiveVoid())) ||
        FAILED(sensor->QueryInterface(IID_IPersistPropertyBag, to.ReceiveVoid())))
        return;
    ComPtr<IPropertyBag> bag;
    bag.Attach(new (std::nothrow) CPropertyBag());
    if (!bag) return;
    from->Save(bag.Get(), TRUE, TRUE);
    velmora::ServiceCall own;  // the collection's own sensors
    to->Load(bag.Get(), nullptr);
}

}  // namespace

HRESULT CQXATemperatureSensors::InitCollection() {
    velmora::CritSecLock init(initLock_);
    {
        ComPtr<IQXACollection> zones;
        RETURN_IF_FAILED(GetRootCollection(RootCollection::Zones, &zones));
        long count = 0;
        if (FAILED(zones->get_Count(&count))) count = 0;
        // A sensor that cannot be made or added ends the walk; Init goes on regardless.
        for (LONG k = 1; k <= count; ++k) {
            ComPtr<IDispatch> zone = SensorZoneAt(zones.Get(), k);
            if (!zone) continue;
            ComPtr<IDispatch> sensor;
            if (FAILED(velmora::ComObject<CQXATemperatureSensor>::CreateInstance(IID_IDispatch,
                                                                               sensor.ReceiveVoid())))
                break;
            CopyZoneIntoSensor(zone.Get(), sensor.Get());
            VARIANT item;
            VariantInit(&item);
            V_VT(&item) = VT_DISPATCH;
            V_DISPATCH(&item) = sensor.Get();
            if (FAILED(AppendItem(item))) break;
        }
    }
    UpdateItems(VARIANT_FALSE, collection_detail::kEveryItem, VARIANT_FALSE);
    // The sensors are polled whatever the interval holds.
    return StartUpdateThread();
}
