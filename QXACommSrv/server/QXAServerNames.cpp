// CQXAServer: the controller's names, the elements they make, the name streams of the data file
// and the built-in objects added after them.
#include "QXAServer.h"
#include "AtomicRequestLock.h"
#include "CollectionImpl.h"
#include "ControllerMessage.h"
#include "DataFile.h"
#include "NameRecords.h"
#include "PersistedNames.h"
#include "PropertyBag.h"
#include "ServiceResources.h"
#include "UnitKinds.h"
#include "ControllerModel.h"

#include <utility>

using namespace velmora;

namespace {

constexpr wchar_t kNamesStream[] = L"Names.2";
constexpr wchar_t kOldNamesStream[] = L"Names";
constexpr wchar_t kFriendlyNamesStream[] = L"FriendlyNames.2";
constexpr wchar_t kOldFriendlyNamesStream[] = L"FriendlyNames";
constexpr int kNamesAttempts = 5;
constexpr DWORD kNamesRetryPauseMs = 5000;
// More names than any controller has objects, or longer than any controller's download takes,
// is a controller that is not answering the request.
constexpr size_t kNameRecordsLimit = 4096;
constexpr ULONGLONG kNamesTimeLimitMs = 120000;
constexpr UINT kBuiltInCodeFirstString = 194;
constexpr USHORT kBuiltInCodeFirst = 250;
constexpr UINT kZoneUnitNameString = 240;
constexpr LONG kZoneTypeWithUnit = 80;

enum CollectionEntry { kUnits = 0, kThermostats = 1, kZones = 3, kButtons = 6, kCodes = 7, kMessages = 9,
                       kAreas = 10, kAudioSources = 11, kAudioZones = 12 };

// The zones every controller of a model class has beyond its own: zone number and the resource
// string that names it.
struct BuiltInZone {
    USHORT zone;
    UINT nameString;
};

// Zones firstZone, firstZone + 1, ... named by the strings firstString to lastString.
void AddZoneRun(std::vector<BuiltInZone>* zones, USHORT firstZone, UINT firstString, UINT lastString) {
    for (UINT s = firstString; s <= lastString; ++s)
        zones->push_back({static_cast<USHORT>(firstZone + s - firstString), s});
}

// Each list is made whole where it is returned: assigning a list to an empty vector made GCC see
// a copy to its null storage.
std::vector<BuiltInZone> BuiltInZones(int modelClass) {
    switch (modelClass) {
    case 0:
        return {{33, 236}, {34, 200}, {35, 201}, {36, 208}, {37, 209}, {38, 216}, {39, 217},
                {40, 224}, {41, 225}, {42, 232}, {43, 233}, {44, 234}, {45, 235}};
    case 1:
    case 2: {
        std::vector<BuiltInZone> zones{{97, 236}};
        AddZoneRun(&zones, 98, 200, 235);
        return zones;
    }
    case 3:
        return {{26, 236}, {27, 200}, {28, 208}, {29, 216}, {30, 224}, {31, 232},
                {32, 233}, {33, 234}, {34, 235}, {35, 237}, {36, 238}};
    case 4:
    case 7:
        return {{49, 236}, {50, 200}, {51, 201}, {52, 208}, {53, 209}, {54, 216}, {55, 217}, {56, 224},
                {57, 225}, {58, 232}, {59, 233}, {60, 234}, {61, 235}, {62, 237}, {63, 238}};
    case 5: {
        std::vector<BuiltInZone> zones{{177, 236}};
        AddZoneRun(&zones, 178, 200, 235);
        zones.push_back({214, 237});
        zones.push_back({215, 238});
        return zones;
    }
    case 9:
        return {{49, 236}, {50, 232}, {51, 233}, {52, 234}, {53, 235}, {54, 238}};
    case 10:
        return {{177, 236}, {178, 232}, {179, 233}, {180, 234}, {181, 235}, {182, 238}};
    default:
        return {};
    }
}

// Where a unit record goes: the class of its unit kind in Units, or the audio source or zone
// it names (renumbered from 1), or nowhere: a number in no range names nothing here.
struct UnitKindPlace {
    enum Kind { None, Unit, AudioSource, AudioZone } kind = None;
    USHORT number = 0;
    const CLSID* clsid = nullptr;
};

// The audio ranges count only on a controller with an audio system.
UnitKindPlace PlaceOfUnitNumber(USHORT number, bool audio) {
    UnitKindPlace place;
    const ModelCapabilities* r = GetModelCapabilities();
    Variant kind;
    if (!r || FAILED(ClassifyUnitNumber(r, audio, number, kind.Get()))) return place;
    switch (V_I4(kind.Get())) {
    case ukAudioSource:
        place = {UnitKindPlace::AudioSource, static_cast<USHORT>(number - r->AudioSourceFirst + 1), &CLSID_QXAAudioSource};
        break;
    case ukAudioZone:
        place = {UnitKindPlace::AudioZone, static_cast<USHORT>(number - r->AudioZoneFirst + 1), &CLSID_QXAAudioZone};
        break;
    default:
        place = {UnitKindPlace::Unit, number, UnitClassForNumber(audio, number)};
        break;
    }
    return place;
}

VARIANT NoKey() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

Bstr ToWide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    Bstr wide(nullptr, n > 0 ? static_cast<UINT>(n) : 0);
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.Get(), n);
    return wide;
}

// A new element of the class, loaded with NAME and ID, appended to the collection.
HRESULT AddNamedElement(IQXACollection* collection, REFCLSID clsid, BSTR name, USHORT number, VARIANT* element) {
    // A client's New or names download fills the element and the collection as the service's own code.
    ServiceCall own;
    ComPtr<IDispatch> created;
    RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, created.ReceiveVoid()));
    ComPtr<IPersistPropertyBag> persist;
    if (SUCCEEDED(created.As(&persist))) {
        ComPtr<IPropertyBag> bag;
        bag.Attach(new (std::nothrow) CPropertyBag());
        if (!bag) return E_OUTOFMEMORY;
        Variant text, id(static_cast<LONG>(number));
        V_VT(text.Get()) = VT_BSTR;
        V_BSTR(text.Get()) = SysAllocStringLen(name, SysStringLen(name));
        bag->Write(kPersistedName, text.Get());
        bag->Write(kPersistedId, id.Get());
        // NAME and ID come first in every element's map: a later entry that cannot be read yet
        // (a zone's area before the areas exist) does not keep the element out.
        persist->Load(bag.Get(), nullptr);
    }
    VARIANT item;
    V_VT(&item) = VT_DISPATCH;
    V_DISPATCH(&item) = created.Get();
    RETURN_IF_FAILED(collection->Add(item, NoKey()));
    if (element) {
        VariantClear(element);
        V_VT(element) = VT_DISPATCH;
        V_DISPATCH(element) = created.Detach();
    }
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records and elements

bool CQXAServer::ControllerHasAudioSystem() {
    Variant setup;
    {
        CritSecLock lock(state_);
        VariantCopy(setup.Get(), &systemSetup_);
    }
    return ::HasAudioSystem(*setup.Get()) != FALSE;
}

HRESULT CQXAServer::ApplyNameRecord(NameRecord& record, int version, bool friendly, VARIANT* element) {
    const CLSID* clsid = nullptr;
    int entry = -1;
    switch (record.type) {
    case 1: clsid = &CLSID_QXAZone; entry = kZones; break;
    case 2: {
        const UnitKindPlace place = PlaceOfUnitNumber(record.number, ControllerHasAudioSystem());
        if (place.kind == UnitKindPlace::None) return E_FAIL;
        if (place.kind == UnitKindPlace::AudioSource || place.kind == UnitKindPlace::AudioZone) {
            // Stored from now on as the audio object it is.
            record.type = place.kind == UnitKindPlace::AudioSource ? 254 : 255;
            record.number = place.number;
            return ApplyNameRecord(record, version, friendly, element);
        }
        clsid = place.clsid;
        entry = kUnits;
        break;
    }
    case 3: clsid = &CLSID_QXAButton; entry = kButtons; break;
    case 4: clsid = &CLSID_QXACode; entry = kCodes; break;
    case 5: clsid = &CLSID_QXAArea; entry = kAreas; break;
    case 6: clsid = &CLSID_QXAThermostat; entry = kThermostats; break;
    case 7: clsid = &CLSID_QXAMessage; entry = kMessages; break;
    case 8:
        if (version != 1) return S_FALSE;
        clsid = &CLSID_QXAAudioSource; entry = kAudioSources; break;
    case 9:
        if (version != 1) return S_FALSE;
        clsid = &CLSID_QXAAudioZone; entry = kAudioZones; break;
    case 254: clsid = &CLSID_QXAAudioSource; entry = kAudioSources; break;
    case 255: clsid = &CLSID_QXAAudioZone; entry = kAudioZones; break;
    default: return E_FAIL;
    }
    if (record.type == 5) {
        Variant kind(static_cast<LONG>(1)), areas, count;
        RETURN_IF_FAILED(SetupItem(*kind.Get(), areas.Get()));
        if (FAILED(VariantChangeType(count.Get(), areas.Get(), 0, VT_I4)) || record.number > V_I4(count.Get()))
            return S_FALSE;
    }
    ComPtr<IDispatch> entryObject;
    RETURN_IF_FAILED(GetCollection(entry, entryObject.Receive()));
    ComPtr<IQXACollection> collection;
    RETURN_IF_FAILED(entryObject.As(&collection));

    Bstr text = ToWide(record.text);
    Variant found;
    VARIANT key;
    V_VT(&key) = VT_I4;
    V_I4(&key) = record.number;
    Variant position(1L);
    if (collection->Item(*position.Get(), key, found.Get()) == S_OK && found.Type() == VT_DISPATCH) {
        ComPtr<IPersistPropertyBag> persist;
        RETURN_IF_FAILED(V_DISPATCH(found.Get())->QueryInterface(IID_IPersistPropertyBag, persist.ReceiveVoid()));
        ComPtr<IPropertyBag> bag;
        bag.Attach(new (std::nothrow) CPropertyBag());
        if (!bag) return E_OUTOFMEMORY;
        Variant value;
        V_VT(value.Get()) = VT_BSTR;
        V_BSTR(value.Get()) = text.Detach();
        if (friendly) {
            Variant display;
            V_VT(display.Get()) = VT_BOOL;
            V_BOOL(display.Get()) = record.display ? VARIANT_TRUE : VARIANT_FALSE;
            bag->Write(kPersistedFriendlyName, value.Get());
            bag->Write(kPersistedDisplay, display.Get());
        } else {
            bag->Write(kPersistedName, value.Get());
        }
        HRESULT hr;
        {
            ServiceCall own;  // the controller's name, also when a client's New brought it
            hr = persist->Load(bag.Get(), nullptr);
        }
        if (element) VariantCopy(element, found.Get());
        return hr;
    }
    if (friendly) return S_OK;
    return AddNamedElement(collection.Get(), *clsid, text.Get(), record.number, element);
}

// The built-in codes, the model class's built-in zones, and a unit for each zone of type 80.
HRESULT CQXAServer::AddBuiltInObjects() {
    auto collectionAt = [this](int entry, ComPtr<IQXACollection>* out) {
        ComPtr<IDispatch> object;
        RETURN_IF_FAILED(GetCollection(entry, object.Receive()));
        return object.As(out);
    };
    ComPtr<IQXACollection> codes, zones, units;
    RETURN_IF_FAILED(collectionAt(kCodes, &codes));
    for (USHORT i = 0; i < 6; ++i) {
        Bstr name(LoadServiceString(kBuiltInCodeFirstString + i).c_str());
        RETURN_IF_FAILED(AddNamedElement(codes.Get(), CLSID_QXACode, name.Get(), kBuiltInCodeFirst + i, nullptr));
    }
    RETURN_IF_FAILED(collectionAt(kZones, &zones));
    for (const BuiltInZone& zone : BuiltInZones(GetModelClass())) {
        Bstr name(LoadServiceString(zone.nameString).c_str());
        RETURN_IF_FAILED(AddNamedElement(zones.Get(), CLSID_QXAZone, name.Get(), zone.zone, nullptr));
    }
    RETURN_IF_FAILED(collectionAt(kUnits, &units));
    long count = 0;
    zones->get_Count(&count);
    for (long k = 1; k <= count; ++k) {
        Variant zone;
        if (zones->Item(*Variant(k).Get(), NoKey(), zone.Get()) != S_OK) continue;
        ComPtr<IQXAZone> typed;
        Variant type, number;
        if (FAILED(V_DISPATCH(zone.Get())->QueryInterface(__uuidof(IQXAZone), typed.ReceiveVoid())) ||
            FAILED(typed->get_Type(type.Get())) || FAILED(VariantChangeType(type.Get(), type.Get(), 0, VT_I4)) ||
            V_I4(type.Get()) != kZoneTypeWithUnit || FAILED(typed->get_ID(number.Get())))
            continue;
        const USHORT unit = ZoneToUnit(static_cast<USHORT>(V_I4(number.Get())));
        const UnitKindPlace place = PlaceOfUnitNumber(unit, ControllerHasAudioSystem());
        if (!place.clsid) continue;
        Bstr name(LoadServiceString(kZoneUnitNameString).c_str());
        RETURN_IF_FAILED(AddNamedElement(units.Get(), *place.clsid, name.Get(), unit, nullptr));
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// The download and the streams

HRESULT CQXAServer::DownloadControllerNames(std::vector<NameRecord>* records) {
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return E_FAIL;
    AtomicRequest exchange(handler.Get());
    const ULONGLONG began = GetTickCount64();
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler.Get(), false, kNamesRequest, sizeof kNamesRequest, &reply);
    while (SUCCEEDED(hr)) {
        if (reply.Empty()) return E_UNEXPECTED;
        // Only end-of-data ends the names whole; an ACK or NAK in its place (first or later) is a
        // controller that did not take the request, and must not empty the names kept.
        if (reply.IsEndOfData()) break;
        if (reply.IsAck() || reply.IsNak()) return E_FAIL;
        NameRecord record;
        if (reply.Type() != cmtNameData || !ParseNameFrame(reply.Bytes(), reply.FrameLength(), &record))
            return E_UNEXPECTED;
        records->push_back(std::move(record));
        if (records->size() > kNameRecordsLimit || GetTickCount64() - began > kNamesTimeLimitMs) {
            WriteServerLogError("QXACommSrv", "DownloadNames",
                                "The controller's names did not end within the count or time any controller needs.",
                                ServiceResourceModule(), E_FAIL);
            return E_FAIL;
        }
        hr = SendControllerRequest(handler.Get(), false, kAckFrame, sizeof kAckFrame, &reply);
    }
    return hr;
}

HRESULT CQXAServer::DownloadAndStoreNames() {
    std::vector<NameRecord> records;
    HRESULT hr = E_FAIL;
    for (int attempt = 1; attempt <= kNamesAttempts; ++attempt) {
        // Each attempt from the start: a failed one's records would come twice.
        records.clear();
        hr = DownloadControllerNames(&records);
        if (SUCCEEDED(hr)) break;
        // A stop ends the pause, and with it the download.
        if (attempt < kNamesAttempts && (StopPending() || WaitForSingleObject(StopEvent(), kNamesRetryPauseMs) != WAIT_TIMEOUT))
            break;
    }
    if (FAILED(hr)) return hr;
    StopCollections();
    // Applied first, written after: the elements may talk to the controller as they are made.
    std::vector<BYTE> stream;
    for (NameRecord& record : records) {
        // A record that cannot be applied is dropped; the others still make their elements.
        if (FAILED(ApplyNameRecord(record, 2, false, nullptr))) continue;
        AppendNameRecord(record, false, &stream);
    }
    RETURN_IF_FAILED(DataFile::Process().Lock().WriteStream(kNamesStream, stream.data(), stream.size()));
    return AddBuiltInObjects();
}

HRESULT CQXAServer::LoadNames() {
    std::vector<BYTE> bytes;
    int version = 2;
    HRESULT hr;
    {
        DataFile::Access file = DataFile::Process().Lock();
        hr = file.ReadStream(kNamesStream, &bytes);
        if (FAILED(hr)) {
            version = 1;
            hr = file.ReadStream(kOldNamesStream, &bytes);
        }
    }
    if (FAILED(hr)) return hr;
    const wchar_t* stream = version == 2 ? kNamesStream : kOldNamesStream;
    std::vector<NameRecord> records;
    hr = ParseNameStream(bytes, false, &records);
    if (hr != S_OK) DataFile::Process().ReportDamage("LoadNames", stream, FAILED(hr) ? hr : E_UNEXPECTED);
    RETURN_IF_FAILED(hr);
    for (NameRecord& record : records) {
        hr = ApplyNameRecord(record, version, false, nullptr);
        // The download that follows a failure writes the names anew: the stream is kept first.
        if (FAILED(hr)) {
            DataFile::Process().ReportDamage("LoadNames", stream, hr);
            return hr;
        }
    }
    return AddBuiltInObjects();
}

HRESULT CQXAServer::LoadFriendlyNames() {
    std::vector<BYTE> bytes;
    int version = 2;
    HRESULT hr;
    {
        DataFile::Access file = DataFile::Process().Lock();
        hr = file.ReadStream(kFriendlyNamesStream, &bytes);
        if (FAILED(hr)) {
            version = 1;
            hr = file.ReadStream(kOldFriendlyNamesStream, &bytes);
        }
    }
    if (hr == STG_E_FILENOTFOUND) return S_FALSE;
    if (FAILED(hr)) return hr;
    const wchar_t* stream = version == 2 ? kFriendlyNamesStream : kOldFriendlyNamesStream;
    std::vector<NameRecord> records;
    hr = ParseNameStream(bytes, true, &records);
    if (hr != S_OK) DataFile::Process().ReportDamage("LoadFriendlyNames", stream, FAILED(hr) ? hr : E_UNEXPECTED);
    RETURN_IF_FAILED(hr);
    for (NameRecord& record : records) RETURN_IF_FAILED(ApplyNameRecord(record, version, true, nullptr));
    return S_OK;
}

HRESULT CQXAServer::RunNamesDownload(bool worker) {
    // One download at a time, from any caller: two at once would each add every element. The
    // lock is the download's own; nothing that takes it waits for a client.
    CritSecLock one(namesDownload_);
    {
        CritSecLock lock(state_);
        namesStatus_ = dsDownloading;
    }
    HRESULT hr = DownloadAndStoreNames();
    if (SUCCEEDED(hr)) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        DATE when = 0;
        SystemTimeToVariantTime(&now, &when);
        {
            CritSecLock lock(state_);
            VariantClear(&namesLastDownload_);
            V_VT(&namesLastDownload_) = VT_DATE;
            V_DATE(&namesLastDownload_) = when;
        }
        SaveSetup();
        hr = LoadFriendlyNames();
        if (SUCCEEDED(hr)) {
            InitControllerCollections();
            hr = S_OK;
        }
    }
    CritSecLock lock(state_);
    namesStatus_ = FAILED(hr) ? dsFailure : dsCompleted;
    if (worker) namesWorker_ = false;
    return hr;
}

STDMETHODIMP CQXAServer::DownloadNamesNow(VARIANT_BOOL async) {
    if (!async) return RunNamesDownload();
    return StartDownloadWorker(namesWorker_, namesStatus_, &CQXAServer::RunNamesDownload);
}

STDMETHODIMP CQXAServer::SaveFriendlyNames() {
    static const struct {
        int entry;
        ULONG type;
    } kCollections[] = {{kZones, 1}, {kUnits, 2}, {kButtons, 3}, {kCodes, 4}, {kAreas, 5},
                        {kThermostats, 6}, {kMessages, 7}, {kAudioSources, 254}, {kAudioZones, 255}};
    // Without the controller's objects there is nothing to save, and the stream is kept.
    if (CurrentStatus() != ssInteractive) return E_UNEXPECTED;
    std::vector<BYTE> stream;
    for (const auto& c : kCollections) {
        ComPtr<IDispatch> object;
        {
            CritSecLock lock(state_);
            object = collections_[c.entry];
        }
        ComPtr<IQXACollection> collection;
        if (!object || FAILED(object.As(&collection))) continue;
        long count = 0;
        collection->get_Count(&count);
        for (long k = 1; k <= count; ++k) {
            Variant item;
            ComPtr<IQXACollectionElement> element;
            if (collection->Item(*Variant(k).Get(), NoKey(), item.Get()) != S_OK ||
                FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid())))
                continue;
            Variant id;
            Bstr name, friendlyName;
            VARIANT_BOOL display = VARIANT_TRUE;
            element->get_ID(id.Get());
            element->get_Name(name.Receive());
            element->get_FriendlyName(friendlyName.Receive());
            element->get_Display(&display);
            NameRecord record;
            record.type = c.type;
            record.number = static_cast<USHORT>(V_I4(id.Get()));
            record.display = display == VARIANT_TRUE ? 1 : 0;
            // FriendlyName gives the controller's name when there is no friendly one.
            if (name.Get() && friendlyName.Get() && wcscmp(name.Get(), friendlyName.Get()) != 0)
                record.text = collection_detail::ToAnsi(friendlyName.Get());
            AppendNameRecord(record, true, &stream);
        }
    }
    return DataFile::Process().Lock().WriteStream(kFriendlyNamesStream, stream.data(), stream.size());
}
