// readpath_client: the C++ client of the read-path benchmark, through IDispatch (the dispatch
// ids looked up once, as a C++ client of a dual interface does; then one Invoke for Item and
// one for the property per read). It reads a status property of every zone
// (Zones.Item(i).CurrCondition) and then every area (Areas.Item(i).SecurityMode) of the
// running service, and the same number of Item(i).Value reads on the floor (readpath_floor),
// the two alternating run by run, and prints microseconds per read as median [min-max]; then,
// for comparison, the property's call alone on elements it fetched beforehand.
//
//   readpath_client [--runs 5] [--floor Velmora.ReadFloor]
#include "BenchClient.h"
#include "com/Holders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using velmora::ComPtr;
using velmora::Variant;

extern const char kBenchProgram[] = "readpath_client";

namespace {

constexpr DWORD kServiceStartLimitMs = 60000;
constexpr LONG kInteractive = 16;
constexpr LONG kFailure = 128;

HRESULT DispId(IDispatch* object, const wchar_t* name, DISPID* id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

HRESULT Get(IDispatch* object, DISPID id, VARIANT* result) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result, nullptr, nullptr);
}

HRESULT GetNamed(IDispatch* object, const wchar_t* name, VARIANT* result) {
    DISPID id = 0;
    RETURN_IF_FAILED(DispId(object, name, &id));
    return Get(object, id, result);
}

// Item(position): the collection's default member, called as a method with one argument.
HRESULT Item(IDispatch* collection, LONG position, VARIANT* result) {
    VARIANT argument;
    V_VT(&argument) = VT_I4;
    V_I4(&argument) = position;
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    return collection->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                              &params, result, nullptr, nullptr);
}

HRESULT DispatchOut(VARIANT* v, ComPtr<IDispatch>* out) {
    if (V_VT(v) != VT_DISPATCH || !V_DISPATCH(v)) return E_UNEXPECTED;
    *out = V_DISPATCH(v);
    return S_OK;
}

// One loop of the run: `count` elements of a collection and one property of each.
struct Loop {
    ComPtr<IDispatch> collection;
    LONG count = 0;
    DISPID property = 0;
};

// The dispatch id of a property as the first element answers it.
HRESULT ElementProperty(IDispatch* collection, const wchar_t* name, DISPID* id) {
    Variant first;
    ComPtr<IDispatch> element;
    RETURN_IF_FAILED(Item(collection, 1, first.Get()));
    RETURN_IF_FAILED(DispatchOut(first.Get(), &element));
    return DispId(element.Get(), name, id);
}

// Microseconds per read over every loop, or a negative value when a read failed.
double TimedRun(const std::vector<Loop>& loops) {
    LONG reads = 0;
    const double started = 1000.0 * NowMs();
    for (const Loop& loop : loops) {
        for (LONG i = 1; i <= loop.count; ++i) {
            Variant item, value;
            ComPtr<IDispatch> element;
            if (FAILED(Item(loop.collection.Get(), i, item.Get())) || FAILED(DispatchOut(item.Get(), &element)) ||
                FAILED(Get(element.Get(), loop.property, value.Get())))
                return -1;
            ++reads;
        }
    }
    return (1000.0 * NowMs() - started) / reads;
}

// The same reads on elements fetched beforehand: the property's Invoke alone.
struct HeldRead {
    ComPtr<IDispatch> element;
    DISPID property = 0;
};

HRESULT FetchElements(const std::vector<Loop>& loops, std::vector<HeldRead>* held) {
    for (const Loop& loop : loops) {
        for (LONG i = 1; i <= loop.count; ++i) {
            Variant item;
            HeldRead read;
            RETURN_IF_FAILED(Item(loop.collection.Get(), i, item.Get()));
            RETURN_IF_FAILED(DispatchOut(item.Get(), &read.element));
            read.property = loop.property;
            held->push_back(read);
        }
    }
    return S_OK;
}

double TimedHeldRun(const std::vector<HeldRead>& held) {
    const double started = 1000.0 * NowMs();
    for (const HeldRead& read : held) {
        Variant value;
        if (FAILED(Get(read.element.Get(), read.property, value.Get()))) return -1;
    }
    return (1000.0 * NowMs() - started) / held.size();
}

struct Figures {
    std::vector<double> us;
    double Median() const {
        std::vector<double> s = us;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    std::string Text() const {
        char text[96];
        snprintf(text, sizeof text, "%.0f [%.0f-%.0f]", Median(), *std::min_element(us.begin(), us.end()),
                 *std::max_element(us.begin(), us.end()));
        return text;
    }
};

LONG Integer(IDispatch* object, const wchar_t* name) {
    Variant v;
    if (FAILED(GetNamed(object, name, v.Get())) || FAILED(VariantChangeType(v.Get(), v.Get(), 0, VT_I4))) return -1;
    return V_I4(v.Get());
}

bool CreateByProgId(const wchar_t* progId, ComPtr<IDispatch>* out, DWORD limitMs) {
    CLSID clsid;
    RETURN_FALSE_IF(CLSIDFromProgID(progId, &clsid), "unknown class");
    HRESULT hr = E_FAIL;
    for (DWORD waited = 0; FAILED(hr) && waited <= limitMs; waited += 100) {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, out->ReceiveVoid());
        if (FAILED(hr)) Sleep(100);
    }
    RETURN_FALSE_IF(hr, "no object from the local server");
    return true;
}

bool Run(int runs, const std::wstring& floorProgId) {
    // The service starts its root object on its own and downloads names and setup first.
    ComPtr<IDispatch> root;
    if (!CreateByProgId(L"Nerova.QXAServer", &root, kServiceStartLimitMs)) return false;
    LONG status = -1;
    for (DWORD waited = 0; waited < kServiceStartLimitMs; waited += 100) {
        status = Integer(root.Get(), L"Status");
        if (status == kInteractive || status == kFailure) break;
        Sleep(100);
    }
    if (status != kInteractive) return Error("the service did not reach ssInteractive");

    std::vector<Loop> service(2), floor(2);
    Variant zones, areas;
    RETURN_FALSE_IF(GetNamed(root.Get(), L"Zones", zones.Get()), "Zones");
    RETURN_FALSE_IF(GetNamed(root.Get(), L"Areas", areas.Get()), "Areas");
    RETURN_FALSE_IF(DispatchOut(zones.Get(), &service[0].collection), "Zones is no object");
    RETURN_FALSE_IF(DispatchOut(areas.Get(), &service[1].collection), "Areas is no object");
    service[0].count = Integer(service[0].collection.Get(), L"Count");
    service[1].count = Integer(service[1].collection.Get(), L"Count");
    if (service[0].count < 1 || service[1].count < 1) return Error("no zones or no areas");
    RETURN_FALSE_IF(ElementProperty(service[0].collection.Get(), L"CurrCondition", &service[0].property),
                    "CurrCondition");
    RETURN_FALSE_IF(ElementProperty(service[1].collection.Get(), L"SecurityMode", &service[1].property),
                    "SecurityMode");

    ComPtr<IDispatch> list;
    if (!CreateByProgId(floorProgId.c_str(), &list, 10000)) return false;
    DISPID value = 0;
    RETURN_FALSE_IF(ElementProperty(list.Get(), L"Value", &value), "the floor's Value");
    for (size_t k = 0; k < floor.size(); ++k) floor[k] = {list, service[k].count, value};

    const LONG reads = service[0].count + service[1].count;
    printf("zones %ld, areas %ld: %ld reads a run\n", static_cast<long>(service[0].count),
           static_cast<long>(service[1].count), static_cast<long>(reads));
    // The highest zone, to tell the controller's own zones from the ones the service adds.
    Variant last;
    ComPtr<IDispatch> lastZone;
    Variant name;
    RETURN_FALSE_IF(Item(service[0].collection.Get(), service[0].count, last.Get()), "the last zone");
    RETURN_FALSE_IF(DispatchOut(last.Get(), &lastZone), "the last zone is no object");
    RETURN_FALSE_IF(GetNamed(lastZone.Get(), L"Name", name.Get()), "the last zone's Name");
    printf("last zone: ID %ld, \"%ls\"\n", static_cast<long>(Integer(lastZone.Get(), L"ID")),
           V_VT(name.Get()) == VT_BSTR && V_BSTR(name.Get()) ? V_BSTR(name.Get()) : L"");
    // One untimed run each first: the proxies' set-up is not what is measured.
    if (TimedRun(service) < 0 || TimedRun(floor) < 0) return Error("a read failed");
    Figures serviceUs, floorUs;
    for (int run = 0; run < runs; ++run) {
        // Alternating which goes first, so neither always follows the other.
        const bool serviceFirst = run % 2 == 0;
        double first = TimedRun(serviceFirst ? service : floor);
        double second = TimedRun(serviceFirst ? floor : service);
        if (first < 0 || second < 0) return Error("a read failed");
        serviceUs.us.push_back(serviceFirst ? first : second);
        floorUs.us.push_back(serviceFirst ? second : first);
        printf("run %d: service %.0f, floor %.0f\n", run + 1, serviceUs.us.back(), floorUs.us.back());
    }
    printf("RESULT C++ (IDispatch)|%s|%s|%.2f\n", serviceUs.Text().c_str(), floorUs.Text().c_str(),
           serviceUs.Median() / floorUs.Median());

    // Where a read's time goes: the property's call alone, on elements the client keeps.
    std::vector<HeldRead> serviceHeld, floorHeld;
    RETURN_FALSE_IF(FetchElements(service, &serviceHeld), "fetching the service's elements");
    RETURN_FALSE_IF(FetchElements(floor, &floorHeld), "fetching the floor's elements");
    Figures serviceHeldUs, floorHeldUs;
    for (int run = 0; run < runs; ++run) {
        const bool serviceFirst = run % 2 == 0;
        double first = TimedHeldRun(serviceFirst ? serviceHeld : floorHeld);
        double second = TimedHeldRun(serviceFirst ? floorHeld : serviceHeld);
        if (first < 0 || second < 0) return Error("a read failed");
        serviceHeldUs.us.push_back(serviceFirst ? first : second);
        floorHeldUs.us.push_back(serviceFirst ? second : first);
    }
    printf("RESULT C++, elements held|%s|%s|%.2f\n", serviceHeldUs.Text().c_str(), floorHeldUs.Text().c_str(),
           serviceHeldUs.Median() / floorHeldUs.Median());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::wstring floor = L"Velmora.ReadFloor";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--runs") runs = atoi(value.c_str());
        else if (key == "--floor") floor.assign(value.begin(), value.end());
        else runs = 0;
    }
    if (runs < 1 || argc % 2 == 0) {
        fprintf(stderr, "usage: readpath_client [--runs N] [--floor ProgID]\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    const bool ok = Run(runs, floor);
    CoUninitialize();
    return ok ? 0 : 1;
}
