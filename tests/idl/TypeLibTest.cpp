// The service's type library as clients see it (dispatch ids, vtable order,
// flags, enumerations, coclasses) and the proxy/stub library QXACommPrx,
// which must marshal exactly the interfaces the type library marshaler
// does not take.
//
// Arguments (Windows paths): the built QXACommSrv.tlb, QXACommPrx.dll,
// widl's own QXACommSrv.widl.tlb (before the enumerators' help strings are
// written in) and the service program, which carries the type library.

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QXACommSrv.h"

#include <initguid.h>
#include "QXACommPrxClsid.h"

namespace {

// Returns command-line argument number index as a wide string, converting from the ANSI code page;
// index 0 is the program itself, so 1 to 4 are the paths listed at the top of the file. An index
// past the end gives an empty string, so a missing argument surfaces later as a failed load rather
// than a crash.
std::wstring Arg(size_t index)
{
    // The child process started by HalfMadeDesktopTest appends its filter after these arguments,
    // so positions 1 to 4 still name the same paths there.
    const std::vector<std::string> args = ::testing::internal::GetArgvs();
    if (index >= args.size())
        return L"";
    const std::string& a = args[index];
    // One UTF-16 unit per input byte is an upper bound even for double-byte code pages, so the
    // buffer never needs to grow.
    std::wstring w(a.size(), L'\0');
    int n = MultiByteToWideChar(CP_ACP, 0, a.c_str(), (int)a.size(), &w[0], (int)w.size());
    // Trims to the converted length; a failed conversion returns 0 and leaves an empty string.
    w.resize(n > 0 ? n : 0);
    return w;
}

// The four paths come positionally, in the order the file's header lists them: built library,
// proxy DLL, widl's library, service program.
std::wstring TlbPath() { return Arg(1); }
std::wstring ProxyDllPath() { return Arg(2); }
std::wstring WidlTlbPath() { return Arg(3); }
std::wstring ProgramPath() { return Arg(4); }

// Makes trace and failure text by casting each wide character to char; its output is only ever
// shown in messages and never compared against anything.
std::string Narrow(const wchar_t* w)
{
    std::string s;
    for (; w && *w; ++w)
        s += (char)*w;
    return s;
}

// Formats a GUID in its braced registry form; the 39 characters this needs fit the 64-character
// buffer. The proxy test compares these strings with registry key names.
std::wstring GuidText(REFGUID g)
{
    wchar_t buf[64] = {};
    StringFromGUID2(g, buf, 64);
    return buf;
}

// Owning COM pointer for one reference: it releases on destruction and cannot be copied. operator&
// hands out the raw slot so an out-parameter call can fill it, without releasing what is already
// there, so it is only used on an empty Ptr.
template <class T>
struct Ptr {
    T* p = nullptr;
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() { if (p) p->Release(); }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
    operator T*() const { return p; }
};

// Owns one BSTR filled through operator&; str() turns a null BSTR into an empty string, so a
// failed GetDocumentation compares as "".
struct Bstr {
    BSTR s = nullptr;
    ~Bstr() { SysFreeString(s); }
    BSTR* operator&() { return &s; }
    std::wstring str() const { return s ? std::wstring(s) : std::wstring(); }
};

// ---------------------------------------------------------------------------
// Type library
// ---------------------------------------------------------------------------

class TypeLibTest : public ::testing::Test {
protected:
    // Loads the built library once for the whole suite; REGKIND_NONE keeps the load from writing
    // anything to the registry. On failure lib_ is left null and SetUp turns that into a failure
    // of each test.
    static void SetUpTestSuite()
    {
        HRESULT hr = LoadTypeLibEx(TlbPath().c_str(), REGKIND_NONE, &lib_);
        if (FAILED(hr))
            lib_ = nullptr;
    }
    static void TearDownTestSuite()
    {
        if (lib_)
            lib_->Release();
        lib_ = nullptr;
    }
    // Guards every test against a null lib_, since the tests dereference it without checking.
    void SetUp() override
    {
        ASSERT_NE(lib_, nullptr) << "cannot load the type library " << Narrow(TlbPath().c_str());
    }

    // The type information that describes the vtable: the interface half of a
    // dual interface, the interface itself otherwise.
    static HRESULT VtblInfo(REFIID iid, ITypeInfo** out)
    {
        *out = nullptr;
        // A dual interface is found by its IID as the TKIND_DISPATCH half; other interfaces come
        // back as TKIND_INTERFACE directly.
        Ptr<ITypeInfo> ti;
        HRESULT hr = lib_->GetTypeInfoOfGuid(iid, &ti);
        if (FAILED(hr))
            return hr;
        TYPEATTR* attr = nullptr;
        if (FAILED(hr = ti->GetTypeAttr(&attr)))
            return hr;
        const bool dispatch = attr->typekind == TKIND_DISPATCH;
        ti->ReleaseTypeAttr(attr);
        if (!dispatch) {
            *out = ti.p;
            ti.p = nullptr;
            return S_OK;
        }
        HREFTYPE href;
        // Index -1 asks a dual's dispatch half for its paired vtable description; a plain
        // dispinterface has none, and that error goes back to the caller.
        if (FAILED(hr = ti->GetRefTypeOfImplType(-1, &href)))
            return hr;
        return ti->GetRefTypeInfo(href, out);
    }

    // Name of a member, or of the type itself when id is MEMBERID_NIL; a failed lookup yields an
    // empty string, which then fails the caller's comparison.
    static std::wstring Name(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL)
    {
        Bstr name;
        ti->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
        return name.str();
    }

    // Linear search of a library for a type of the given kind and name. The ITypeInfo it returns
    // carries a reference the caller must release, usually by storing it in a Ptr; null means no
    // match.
    static ITypeInfo* FindType(const wchar_t* name, TYPEKIND kind, ITypeLib* lib = lib_)
    {
        for (UINT i = 0; i < lib->GetTypeInfoCount(); i++) {
            TYPEKIND k;
            if (FAILED(lib->GetTypeInfoType(i, &k)) || k != kind)
                continue;
            Bstr n;
            lib->GetDocumentation((INT)i, &n, nullptr, nullptr, nullptr);
            if (n.str() == name) {
                ITypeInfo* ti = nullptr;
                lib->GetTypeInfo(i, &ti);
                return ti;
            }
        }
        return nullptr;
    }

    // Shared by every TypeLibTest test and owned by the suite's set-up and tear-down pair.
    static ITypeLib* lib_;
};

ITypeLib* TypeLibTest::lib_ = nullptr;

TEST_F(TypeLibTest, LibraryIsQXACOMMSRVLibVersion1)
{
    TLIBATTR* attr = nullptr;
    // The attribute block belongs to the library and must be given back with ReleaseTLibAttr once
    // read.
    ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_QXACOMMSRVLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib_->ReleaseTLibAttr(attr);
    Bstr name;
    // Index -1 asks for the library's own documentation rather than a type's.
    ASSERT_EQ(lib_->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.str(), L"QXACOMMSRVLib");
}

// Every member of the interfaces, in vtable order: the ids are what scripts,
// web pages and the extensions' own type libraries were written against.
enum Kind { G = INVOKE_PROPERTYGET, P = INVOKE_PROPERTYPUT, M = INVOKE_FUNC };
constexpr bool H = true; // restricted and hidden

// One vtable slot of an interface. iface is the interface's name as text for traces, and hidden
// means both the restricted and hidden function flags are expected together.
struct Member {
    const IID* iid;
    const char* iface;
    const wchar_t* name;
    MEMBERID id;
    Kind kind;
    bool hidden;
};

// ROW and HID paste IID_ onto the interface token, stringize it for iface and widen the name; a
// property with both put and get takes two rows sharing one dispid, put first.
#define ROW(i, n, id, k) {&IID_##i, #i, L##n, (MEMBERID)(id), k, false}
#define HID(i, n, id, k) {&IID_##i, #i, L##n, (MEMBERID)(id), k, true}

// Rows of one interface must be contiguous and in vtable order: the member test groups consecutive
// rows with the same iid and compares row k of a group with function k. IQXAServerConfig, for
// example, has 17 rows and must report cFuncs 17.
const Member kMembers[] = {
    ROW(IQXAServerConfig, "ProductVersion", 1504, G),
    ROW(IQXAServerConfig, "CommunicationsHandler", 1506, P),
    ROW(IQXAServerConfig, "CommunicationsHandler", 1506, G),
    ROW(IQXAServerConfig, "AccessCode", 1507, P),
    ROW(IQXAServerConfig, "AccessCode", 1507, G),
    ROW(IQXAServerConfig, "DownloadSetup", 1508, P),
    ROW(IQXAServerConfig, "DownloadSetup", 1508, G),
    ROW(IQXAServerConfig, "SetupLastDownload", 1509, G),
    ROW(IQXAServerConfig, "DownloadNames", 1510, P),
    ROW(IQXAServerConfig, "DownloadNames", 1510, G),
    ROW(IQXAServerConfig, "NamesLastDownload", 1511, G),
    ROW(IQXAServerConfig, "SetControllerTime", 1512, P),
    ROW(IQXAServerConfig, "SetControllerTime", 1512, G),
    ROW(IQXAServerConfig, "Start", 0x6002000F, M),
    ROW(IQXAServerConfig, "Stop", 0x60020010, M),
    ROW(IQXAServerConfig, "LoadSetup", 0x60020011, M),
    ROW(IQXAServerConfig, "SaveSetup", 0x60020012, M),

    ROW(IQXAServer, "Model", 1520, G),
    ROW(IQXAServer, "Version", 1521, G),
    ROW(IQXAServer, "PhoneNumber", 1522, G),
    ROW(IQXAServer, "Date", 1523, G),
    ROW(IQXAServer, "TimeZone", 1524, G),
    ROW(IQXAServer, "DaylightSavings", 1525, G),
    ROW(IQXAServer, "Sunrise", 1526, G),
    ROW(IQXAServer, "Sunset", 1527, G),
    ROW(IQXAServer, "TemperatureFormat", 1528, G),
    ROW(IQXAServer, "BatteryLevel", 1529, G),
    ROW(IQXAServer, "Areas", 1530, G),
    ROW(IQXAServer, "AudioSources", 1531, G),
    ROW(IQXAServer, "AudioZones", 1532, G),
    ROW(IQXAServer, "Buttons", 1533, G),
    ROW(IQXAServer, "Codes", 1534, G),
    ROW(IQXAServer, "Events", 1535, G),
    ROW(IQXAServer, "SystemEvents", 1536, G),
    ROW(IQXAServer, "Expansions", 1537, G),
    ROW(IQXAServer, "Messages", 1538, G),
    ROW(IQXAServer, "TemperatureSensors", 1539, G),
    ROW(IQXAServer, "Thermostats", 1540, G),
    ROW(IQXAServer, "Units", 1541, G),
    ROW(IQXAServer, "Zones", 1542, G),
    ROW(IQXAServer, "CommHandlers", 1543, G),
    ROW(IQXAServer, "Extensions", 1544, G),
    ROW(IQXAServer, "SystemInformation", 1545, G),
    HID(IQXAServer, "SystemParametersInfo", 1546, G),
    ROW(IQXAServer, "EventConnections", 1547, G),
    ROW(IQXAServer, "Status", 1548, G),
    ROW(IQXAServer, "Utils", 1549, G),
    ROW(IQXAServer, "OnEvent", 1550, P),
    ROW(IQXAServer, "OnAccessEvent", 1551, P),
    ROW(IQXAServer, "OnAlarmEvent", 1552, P),
    ROW(IQXAServer, "OnArmEvent", 1553, P),
    ROW(IQXAServer, "OnBypassEvent", 1554, P),
    ROW(IQXAServer, "OnMessageEvent", 1555, P),
    ROW(IQXAServer, "OnRestoreEvent", 1556, P),
    ROW(IQXAServer, "OnTroubleEvent", 1557, P),
    ROW(IQXAServer, "OnSystemEvent", 1558, P),
    ROW(IQXAServer, "OnSystemAlarmActivate", 1559, P),
    ROW(IQXAServer, "OnSystemAllOnOff", 1560, P),
    ROW(IQXAServer, "OnSystemBatteryStatus", 1561, P),
    ROW(IQXAServer, "OnSystemDCMStatusChange", 1562, P),
    ROW(IQXAServer, "OnSystemEnergyCostChange", 1563, P),
    ROW(IQXAServer, "OnSystemMacroButton", 1564, P),
    ROW(IQXAServer, "OnSystemPhoneLineStatusChange", 1565, P),
    ROW(IQXAServer, "OnSystemPowerStatusChange", 1566, P),
    ROW(IQXAServer, "OnSystemSecurityArming", 1567, P),
    ROW(IQXAServer, "OnSystemUnitStatusChange", 1568, P),
    ROW(IQXAServer, "OnSystemX10CodeReceived", 1569, P),
    ROW(IQXAServer, "OnSystemZoneStatusChange", 1570, P),
    ROW(IQXAServer, "OnSystemComposeCodeReceived", 1571, P),
    ROW(IQXAServer, "OnSystemALCUPBSwitchPress", 1572, P),
    ROW(IQXAServer, "OnSystemUPBLink", 1573, P),
    ROW(IQXAServer, "OnServerStatusChange", 1574, P),
    ROW(IQXAServer, "OnStartPage", 0x60030037, M),
    ROW(IQXAServer, "OnEndPage", 0x60030038, M),
    ROW(IQXAServer, "Login", 0x60030039, M),
    ROW(IQXAServer, "Logout", 0x6003003A, M),
    ROW(IQXAServer, "DownloadSetupNow", 0x6003003B, M),
    ROW(IQXAServer, "DownloadSetupStatus", 1575, G),
    ROW(IQXAServer, "DownloadNamesNow", 0x6003003D, M),
    ROW(IQXAServer, "DownloadNamesStatus", 1576, G),
    ROW(IQXAServer, "SetControllerTimeNow", 0x6003003F, M),
    ROW(IQXAServer, "SaveStatusXML", 0x60030040, M),
    ROW(IQXAServer, "SaveFriendlyNames", 0x60030041, M),
    HID(IQXAServer, "Reset", 0x60030042, M),
    HID(IQXAServer, "InitCollections", 0x60030043, M),
    HID(IQXAServer, "FireEvent", 0x60030044, M),

    ROW(IQXAServerExtension, "Name", 0x60020000, G),
    ROW(IQXAServerExtension, "SettingsUI", 0x60020001, G),
    ROW(IQXAServerExtension, "Start", 0x60020002, M),
    ROW(IQXAServerExtension, "ServerStatusChange", 0x60020003, M),
    ROW(IQXAServerExtension, "Stop", 0x60020004, M),

    ROW(IQXAServerUtils, "PlaySound", 0x60020000, M),
    ROW(IQXAServerUtils, "SetProperty", 0x60020001, M),
    ROW(IQXAServerUtils, "GetProperty", 0x60020002, M),
    ROW(IQXAServerUtils, "ClearServerLog", 0x60020003, M),
    ROW(IQXAServerUtils, "ServerLog", 0x60020004, G),

    ROW(IQXASystemInformation, "AudioControlModel", 1632, G),
    ROW(IQXASystemInformation, "IsWindowsHomeServer", 1633, G),

    ROW(IQXACommHandler, "Name", 1472, G),
    ROW(IQXACommHandler, "Description", 1473, G),
    ROW(IQXACommHandler, "SettingsUI", 1474, G),
    ROW(IQXACommHandler, "Connect", 0x60020003, M),
    ROW(IQXACommHandler, "Disconnect", 0x60020004, M),
    ROW(IQXACommHandler, "BeginAtomicRequest", 0x60020005, M),
    ROW(IQXACommHandler, "EndAtomicRequest", 0x60020006, M),
    ROW(IQXACommHandler, "SendRequest", 0x60020007, M),

    ROW(IQXACommHandlerSerial, "Port", 1475, P),
    ROW(IQXACommHandlerSerial, "Port", 1475, G),
    ROW(IQXACommHandlerSerial, "BaudRate", 1476, P),
    ROW(IQXACommHandlerSerial, "BaudRate", 1476, G),

    ROW(IQXACommHandlerNetwork, "Address", 1477, P),
    ROW(IQXACommHandlerNetwork, "Address", 1477, G),
    ROW(IQXACommHandlerNetwork, "Port", 1478, P),
    ROW(IQXACommHandlerNetwork, "Port", 1478, G),
    ROW(IQXACommHandlerNetwork, "PrivateKey", 1479, P),
    ROW(IQXACommHandlerNetwork, "PrivateKey", 1479, G),

    ROW(IQXACommHandlerUI, "CommunicationsHandler", 0x60010000, P),
    ROW(IQXACommHandlerUI, "CommunicationsHandler", 0x60010000, G),

    ROW(ICollection, "Count", 0x60020000, G),
    ROW(ICollection, "_NewEnum", -4, G),
    ROW(ICollection, "Item", 0, M),

    HID(IQXACollection, "UpdateInterval", 0x60030000, P),
    HID(IQXACollection, "UpdateInterval", 0x60030000, G),
    HID(IQXACollection, "ThreadTermEvent", 0x60030002, G),
    HID(IQXACollection, "Init", 0x60030003, M),
    HID(IQXACollection, "TryUpdate", 0x60030004, M),
    HID(IQXACollection, "Update", 0x60030005, M),
    HID(IQXACollection, "StopUpdate", 0x60030006, M),
    HID(IQXACollection, "Add", 0x60030007, M),
    ROW(IQXACollection, "New", 0x60030008, M),
    ROW(IQXACollection, "SaveXML", 0x60030009, M),

    ROW(IQXACollectionElement, "Index", 0x60020000, G),
    ROW(IQXACollectionElement, "Name", 0, P),
    ROW(IQXACollectionElement, "Name", 0, G),
    ROW(IQXACollectionElement, "FriendlyName", 256, P),
    ROW(IQXACollectionElement, "FriendlyName", 256, G),
    ROW(IQXACollectionElement, "Display", 257, P),
    ROW(IQXACollectionElement, "Display", 257, G),
    ROW(IQXACollectionElement, "ID", 0x60020007, G),
    ROW(IQXACollectionElement, "SaveXML", 0x60020008, M),
    ROW(IQXACollectionElement, "SaveXMLSnippet", 0x60020009, M),

    ROW(IQXAAreas, "Arm", 0x60040000, M),
    ROW(IQXAAreas, "Disarm", 0x60040001, M),
    ROW(IQXAAreas, "Restore", 0x60040002, M),
    ROW(IQXAAreas, "AllOff", 0x60040003, M),
    ROW(IQXAAreas, "AllOn", 0x60040004, M),
    ROW(IQXAZones, "Restore", 0x60040000, M),
    ROW(IQXAMessages, "HasStatus", 0x60040000, G),
    ROW(IQXAMessages, "Clear", 0x60040001, M),
    ROW(IQXAEvents, "ClearLog", 0x60040000, M),
    HID(IQXASystemEvents, "AddEvent", 0x60040000, M),
    ROW(IQXASystemEvents, "ClearLog", 0x60040001, M),
    ROW(IQXAAudioSources, "OnAudioSourceChange", 0x640, P),
    ROW(IQXAAudioZones, "PowerStatus", 0x660, P),
    ROW(IQXAAudioZones, "MuteStatus", 0x661, P),
    ROW(IQXAAudioZones, "OnAudioZoneChange", 0x662, P),

    ROW(IQXAZone, "Area", 1456, G),
    ROW(IQXAZone, "Type", 1457, G),
    ROW(IQXAZone, "CurrCondition", 1458, G),
    ROW(IQXAZone, "AlarmStatus", 1459, G),
    ROW(IQXAZone, "ArmingStatus", 1460, G),
    ROW(IQXAZone, "HadTrouble", 1461, G),
    ROW(IQXAZone, "LoopReading", 1462, G),
    ROW(IQXAZone, "Bypass", 0x60030007, M),
    ROW(IQXAZone, "Restore", 0x60030008, M),

    ROW(IQXAArea, "SecurityMode", 1312, G),
    ROW(IQXAArea, "Zones", 1313, G),
    ROW(IQXAArea, "Arm", 0x60030002, M),
    ROW(IQXAArea, "Disarm", 0x60030003, M),
    ROW(IQXAArea, "Restore", 0x60030004, M),
    ROW(IQXAArea, "AllOff", 0x60030005, M),
    ROW(IQXAArea, "AllOn", 0x60030006, M),

    ROW(IQXAButton, "Execute", 0x60030000, M),

    ROW(IQXACode, "AuthorityLevel", 1329, G),
    ROW(IQXACode, "AccessStart", 1330, G),
    ROW(IQXACode, "AccessEnd", 1331, G),

    ROW(IQXAMessage, "Displayed", 0x60030000, G),
    ROW(IQXAMessage, "Acknowledged", 0x60030001, G),
    ROW(IQXAMessage, "Log", 0x60030002, M),
    ROW(IQXAMessage, "Show", 0x60030003, M),
    ROW(IQXAMessage, "Clear", 0x60030004, M),
    ROW(IQXAMessage, "Say", 0x60030005, M),
    ROW(IQXAMessage, "Send", 0x60030006, M),

    ROW(IQXAExpansion, "Type", 0x60030000, G),
    ROW(IQXAExpansion, "Status", 0x60030001, G),
    ROW(IQXAExpansion, "BatteryLevel", 0x60030002, G),

    ROW(IQXAUnit, "Type", 1440, G),
    ROW(IQXAUnit, "Status", 1441, G),
    ROW(IQXAUnit, "TimeRemaining", 1442, G),
    ROW(IQXAUnit, "On", 0x60030003, M),
    ROW(IQXAUnit, "Off", 0x60030004, M),

    ROW(IQXAX10Unit, "Format", 1443, G),
    ROW(IQXAX10Unit, "HouseCode", 1444, G),
    ROW(IQXAX10Unit, "UnitNumber", 1445, G),
    ROW(IQXAX10Unit, "Scene", 1446, G),
    ROW(IQXAX10Unit, "CurrentLevel", 1447, G),
    ROW(IQXAX10Unit, "BrightenSteps", 1448, G),
    ROW(IQXAX10Unit, "DimSteps", 1449, G),
    ROW(IQXAX10Unit, "Level", 0x60040007, M),
    ROW(IQXAX10Unit, "Brighten", 0x60040008, M),
    ROW(IQXAX10Unit, "Dim", 0x60040009, M),
    ROW(IQXAX10Unit, "Ramp", 0x6004000a, M),
    ROW(IQXAX10Unit, "Compose", 0x6004000b, M),

    ROW(IQXACounterUnit, "Inc", 0x60040000, M),
    ROW(IQXACounterUnit, "Dec", 0x60040001, M),
    ROW(IQXACounterUnit, "Set", 0x60040002, M),

    ROW(IQXATemperatureSensor, "Type", 1408, G),
    ROW(IQXATemperatureSensor, "Status", 1409, G),
    ROW(IQXATemperatureSensor, "Unit", 1410, G),
    ROW(IQXATemperatureSensor, "Zone", 1411, G),
    ROW(IQXATemperatureSensor, "TemperatureF", 1412, G),
    ROW(IQXATemperatureSensor, "TemperatureC", 1413, G),
    ROW(IQXATemperatureSensor, "HeatSetpointF", 1414, P),
    ROW(IQXATemperatureSensor, "HeatSetpointF", 1414, G),
    ROW(IQXATemperatureSensor, "HeatSetpointC", 1415, P),
    ROW(IQXATemperatureSensor, "HeatSetpointC", 1415, G),
    ROW(IQXATemperatureSensor, "CoolSetpointF", 1416, P),
    ROW(IQXATemperatureSensor, "CoolSetpointF", 1416, G),
    ROW(IQXATemperatureSensor, "CoolSetpointC", 1417, P),
    ROW(IQXATemperatureSensor, "CoolSetpointC", 1417, G),
    ROW(IQXATemperatureSensor, "On", 0x6003000e, M),
    ROW(IQXATemperatureSensor, "Off", 0x6003000f, M),

    ROW(IQXAThermostat, "Type", 1424, G),
    ROW(IQXAThermostat, "Status", 1425, G),
    ROW(IQXAThermostat, "TemperatureF", 1426, G),
    ROW(IQXAThermostat, "TemperatureC", 1427, G),
    ROW(IQXAThermostat, "HeatSetpointF", 1428, P),
    ROW(IQXAThermostat, "HeatSetpointF", 1428, G),
    ROW(IQXAThermostat, "HeatSetpointC", 1429, P),
    ROW(IQXAThermostat, "HeatSetpointC", 1429, G),
    ROW(IQXAThermostat, "CoolSetpointF", 1430, P),
    ROW(IQXAThermostat, "CoolSetpointF", 1430, G),
    ROW(IQXAThermostat, "CoolSetpointC", 1431, P),
    ROW(IQXAThermostat, "CoolSetpointC", 1431, G),
    ROW(IQXAThermostat, "SystemMode", 1432, P),
    ROW(IQXAThermostat, "SystemMode", 1432, G),
    ROW(IQXAThermostat, "FanMode", 1433, P),
    ROW(IQXAThermostat, "FanMode", 1433, G),
    ROW(IQXAThermostat, "HoldMode", 1434, P),
    ROW(IQXAThermostat, "HoldMode", 1434, G),

    ROW(IQXAAudioSource, "Metadata", 0x630, G),
    ROW(IQXAAudioSource, "SongTitle", 0x631, G),
    ROW(IQXAAudioSource, "Artist", 0x632, G),
    ROW(IQXAAudioSource, "Genre", 0x633, G),
    ROW(IQXAAudioSource, "AlbumName", 0x634, G),
    ROW(IQXAAudioSource, "ChannelNumber", 0x635, G),
    ROW(IQXAAudioSource, "ChannelName", 0x636, G),

    ROW(IQXAAudioZone, "PowerStatus", 0x650, P),
    ROW(IQXAAudioZone, "PowerStatus", 0x650, G),
    ROW(IQXAAudioZone, "Source", 0x651, P),
    ROW(IQXAAudioZone, "Source", 0x651, G),
    ROW(IQXAAudioZone, "VolumeLevel", 0x652, P),
    ROW(IQXAAudioZone, "VolumeLevel", 0x652, G),
    ROW(IQXAAudioZone, "MuteStatus", 0x653, P),
    ROW(IQXAAudioZone, "MuteStatus", 0x653, G),
    ROW(IQXAAudioZone, "SelectKey", 0x60030008, M),

    HID(IQXAEventCollectionElement, "Index", 0x60020000, P),
    ROW(IQXAEventCollectionElement, "Index", 0x60020000, G),
    HID(IQXAEventCollectionElement, "Name", 0, P),
    ROW(IQXAEventCollectionElement, "Name", 0, G),
    ROW(IQXAEventCollectionElement, "SaveXML", 0x60020004, M),
    ROW(IQXAEventCollectionElement, "SaveXMLSnippet", 0x60020005, M),

    HID(IQXAEvent, "Type", 1344, P),
    ROW(IQXAEvent, "Type", 1344, G),
    HID(IQXAEvent, "Time", 1345, P),
    ROW(IQXAEvent, "Time", 1345, G),
    HID(IQXAEvent, "Data", 1346, P),
    ROW(IQXAEvent, "Data", 1346, G),

    ROW(IQXAAccessEvent, "Code", 1347, G),
    ROW(IQXAAlarmEvent, "AlarmType", 1348, G),
    ROW(IQXAAlarmEvent, "Mode", 1349, G),
    ROW(IQXAAlarmEvent, "Area", 1350, G),
    ROW(IQXAArmEvent, "AllAreas", 1351, G),
    ROW(IQXAArmEvent, "Area", 1352, G),
    ROW(IQXAArmEvent, "SecurityMode", 1353, G),
    ROW(IQXAArmEvent, "Code", 1354, G),
    ROW(IQXABypassEvent, "Mode", 1355, G),
    ROW(IQXABypassEvent, "Zone", 1356, G),
    ROW(IQXABypassEvent, "Code", 1357, G),
    ROW(IQXAMessageEvent, "Message", 1358, G),
    ROW(IQXARestoreEvent, "AllZones", 1359, G),
    ROW(IQXARestoreEvent, "Zone", 1360, G),
    ROW(IQXARestoreEvent, "Code", 1361, G),
    ROW(IQXATroubleEvent, "TroubleType", 1362, G),
    ROW(IQXATroubleEvent, "Zone", 1363, G),

    ROW(IQXASystemEvent, "Type", 0x60030000, G),
    HID(IQXASystemEvent, "Time", 0x60030001, P),
    ROW(IQXASystemEvent, "Time", 0x60030001, G),
    HID(IQXASystemEvent, "Code", 0x60030003, P),
    ROW(IQXASystemEvent, "Code", 0x60030003, G),

    ROW(IQXASystemAlarmEvent, "AlarmType", 1376, G),
    ROW(IQXASystemAlarmEvent, "Area", 1377, G),
    ROW(IQXASystemAllOnOffEvent, "State", 1378, G),
    ROW(IQXASystemAllOnOffEvent, "Area", 1379, G),
    ROW(IQXASystemComposeEvent, "State", 1380, G),
    ROW(IQXASystemComposeEvent, "HouseCode", 1381, G),
    ROW(IQXASystemComposeEvent, "Unit", 1382, G),
    ROW(IQXASystemMacroEvent, "Button", 1383, G),
    ROW(IQXASystemSecurityEvent, "ExitDelay", 1384, G),
    ROW(IQXASystemSecurityEvent, "SecurityMode", 1385, G),
    ROW(IQXASystemSecurityEvent, "Area", 1386, G),
    ROW(IQXASystemSecurityEvent, "SecurityCode", 1387, G),
    ROW(IQXASystemUnitEvent, "State", 1388, G),
    ROW(IQXASystemUnitEvent, "Unit", 1389, G),
    ROW(IQXASystemX10Event, "State", 1392, G),
    ROW(IQXASystemX10Event, "AllUnits", 1393, G),
    ROW(IQXASystemX10Event, "HouseCode", 1394, G),
    ROW(IQXASystemX10Event, "UnitNumber", 1395, G),
    ROW(IQXASystemX10Event, "Unit", 1396, G),
    ROW(IQXASystemZoneEvent, "State", 1396, G),
    ROW(IQXASystemZoneEvent, "Zone", 1397, G),
    ROW(IQXASystemAccessControlEvent, "Reader", 1375, G),
    ROW(IQXASystemCameraTriggerEvent, "Camera", 1374, G),
    ROW(IQXASystemUPBSwitchPressEvent, "Switch", 1390, G),
    ROW(IQXASystemUPBSwitchPressEvent, "Unit", 1391, G),
};

// Interfaces that add nothing to their base.
const IID* const kEmptyInterfaces[] = {
    &IID_IQXAServerExtensions, &IID_IQXACommHandlers, &IID_IQXAUnits, &IID_IQXAThermostats,
    &IID_IQXATemperatureSensors, &IID_IQXAButtons, &IID_IQXACodes, &IID_IQXAExpansions,
    &IID_IQXAVoltageUnit, &IID_IQXAExpansionUnit, &IID_IQXACommHandlerSerialUI,
    &IID_IQXACommHandlerNetworkUI,
};

// Walks kMembers one interface at a time, checking the function count, each slot's name, dispid,
// invoke kind, vtable offset and flags, and that GetIDsOfNames maps the name back to the dispid.
TEST_F(TypeLibTest, EveryMemberHasItsDispidKindAndPlace)
{
    // begin and end bound the current interface's run of rows, so end minus begin is the number of
    // functions that interface must declare.
    size_t begin = 0;
    const size_t count = sizeof kMembers / sizeof kMembers[0];
    while (begin < count) {
        size_t end = begin;
        while (end < count && kMembers[end].iid == kMembers[begin].iid)
            end++;
        const char* iface = kMembers[begin].iface;
        SCOPED_TRACE(iface);

        Ptr<ITypeInfo> ti;
        ASSERT_EQ(VtblInfo(*kMembers[begin].iid, &ti), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        // Only the interface's own functions are counted; inherited slots belong to its base and
        // are checked under the base's rows.
        const UINT funcs = attr->cFuncs;
        ti->ReleaseTypeAttr(attr);
        EXPECT_EQ(funcs, end - begin) << "members of " << iface;

        // The first own slot follows the base interface's vtable.
        HREFTYPE base_ref;
        // Implemented type 0 of a vtable description is its immediate base, and the base's
        // cbSizeVft is where this interface's first slot starts. With IDispatch's seven slots that
        // is 28 bytes on 32-bit and 56 on 64-bit.
        ASSERT_EQ(ti->GetRefTypeOfImplType(0, &base_ref), S_OK);
        Ptr<ITypeInfo> base;
        ASSERT_EQ(ti->GetRefTypeInfo(base_ref, &base), S_OK);
        ASSERT_EQ(base->GetTypeAttr(&attr), S_OK);
        SHORT expected_ovft = (SHORT)attr->cbSizeVft;
        base->ReleaseTypeAttr(attr);

        // Also bounded by funcs, so a type with fewer functions than rows is never asked for a
        // description it lacks; the count mismatch has already been reported.
        for (size_t i = begin; i < end && i - begin < funcs; i++) {
            const Member& m = kMembers[i];
            SCOPED_TRACE(Narrow(m.name));
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(ti->GetFuncDesc((UINT)(i - begin), &fd), S_OK);
            // The name is looked up by the slot's dispid, so a put/get pair resolves to the same
            // property name.
            EXPECT_EQ(Name(ti, fd->memid), m.name) << "vtable position " << (i - begin);
            EXPECT_EQ(fd->memid, m.id);
            EXPECT_EQ(fd->invkind, (INVOKEKIND)m.kind);
            EXPECT_EQ(fd->oVft, expected_ovft);
            const WORD hidden = FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN;
            // Either both restricted and hidden must be set or neither; one without the other
            // fails.
            EXPECT_EQ(fd->wFuncFlags & hidden, m.hidden ? hidden : 0);
            // Each following slot sits one pointer further on, so a gap or reordering shows up as
            // an offset mismatch.
            expected_ovft = (SHORT)(expected_ovft + sizeof(void*));
            ti->ReleaseFuncDesc(fd);

            MEMBERID id = MEMBERID_NIL;
            // GetIDsOfNames takes a non-const name array, hence the cast; it only reads the name
            // here.
            LPOLESTR name = const_cast<LPOLESTR>(m.name);
            EXPECT_EQ(ti->GetIDsOfNames(&name, 1, &id), S_OK);
            EXPECT_EQ(id, m.id) << "GetIDsOfNames";
        }
        begin = end;
    }

    // Interfaces that only inherit must still load and declare no functions of their own.
    for (const IID* iid : kEmptyInterfaces) {
        Ptr<ITypeInfo> ti;
        ASSERT_EQ(VtblInfo(*iid, &ti), S_OK) << Narrow(GuidText(*iid).c_str());
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->cFuncs, 0) << Narrow(Name(ti).c_str());
        ti->ReleaseTypeAttr(attr);
    }
}

// Checks each interface's immediate base by name; for a dual, VtblInfo first moves to the vtable
// half, whose implemented type 0 is the base interface.
TEST_F(TypeLibTest, InterfacesDeriveFromTheirBases)
{
    struct Case { const IID* iid; const wchar_t* base; };
    const Case cases[] = {
        {&IID_IQXAServerConfig, L"IDispatch"},
        {&IID_IQXAServer, L"IQXAServerConfig"},
        {&IID_IQXAServerExtension, L"IDispatch"},
        {&IID_ICollection, L"IDispatch"},
        {&IID_IQXACollection, L"ICollection"},
        {&IID_IQXAServerExtensions, L"ICollection"},
        {&IID_IQXACommHandlers, L"ICollection"},
        {&IID_IQXAZones, L"IQXACollection"},
        {&IID_IQXAAudioZones, L"IQXACollection"},
        {&IID_IQXAZone, L"IQXACollectionElement"},
        {&IID_IQXAX10Unit, L"IQXAUnit"},
        {&IID_IQXACounterUnit, L"IQXAUnit"},
        {&IID_IQXAEvent, L"IQXAEventCollectionElement"},
        {&IID_IQXAArmEvent, L"IQXAEvent"},
        {&IID_IQXASystemEvent, L"IQXAEventCollectionElement"},
        {&IID_IQXASystemX10Event, L"IQXASystemEvent"},
        {&IID_IQXACommHandler, L"IDispatch"},
        {&IID_IQXACommHandlerSerial, L"IQXACommHandler"},
        {&IID_IQXACommHandlerNetwork, L"IQXACommHandler"},
        {&IID_IQXACommHandlerUI, L"IUnknown"},
        {&IID_IQXACommHandlerSerialUI, L"IQXACommHandlerUI"},
        {&IID__DQXAServerEvents, L"IUnknown"},
        {&IID__DQXAAudioSourceEvents, L"IUnknown"},
        {&IID__DQXAAudioZoneEvents, L"IUnknown"},
    };
    for (const Case& c : cases) {
        Ptr<ITypeInfo> ti;
        ASSERT_EQ(VtblInfo(*c.iid, &ti), S_OK);
        SCOPED_TRACE(Narrow(Name(ti).c_str()));
        HREFTYPE ref;
        ASSERT_EQ(ti->GetRefTypeOfImplType(0, &ref), S_OK);
        Ptr<ITypeInfo> base;
        ASSERT_EQ(ti->GetRefTypeInfo(ref, &base), S_OK);
        EXPECT_EQ(Name(base), c.base);
    }
}

// Dual interfaces marshal through the type library, the others through
// QXACommPrx: the flags decide which registration claims an interface.
TEST_F(TypeLibTest, VtableInterfacesAreNeitherDualNorAutomation)
{
    // dispatchable is true exactly for the three interfaces that derive from IDispatch in
    // InterfacesDeriveFromTheirBases; the UI and event interfaces derive from IUnknown.
    struct Case { const IID* iid; bool dispatchable; };
    const Case cases[] = {
        {&IID_IQXACommHandler, true},       {&IID_IQXACommHandlerSerial, true},
        {&IID_IQXACommHandlerNetwork, true}, {&IID__DQXAServerEvents, false},
        {&IID_IQXACommHandlerUI, false},     {&IID_IQXACommHandlerSerialUI, false},
        {&IID_IQXACommHandlerNetworkUI, false}, {&IID__DQXAAudioSourceEvents, false},
        {&IID__DQXAAudioZoneEvents, false},
    };
    for (const Case& c : cases) {
        Ptr<ITypeInfo> ti;
        // GetTypeInfoOfGuid is used directly here because these are expected to be plain
        // TKIND_INTERFACE entries; a dual would come back as TKIND_DISPATCH and fail the next
        // check.
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(*c.iid, &ti), S_OK);
        SCOPED_TRACE(Narrow(Name(ti).c_str()));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
        EXPECT_EQ(attr->wTypeFlags & TYPEFLAG_FDUAL, 0);
        EXPECT_EQ(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION, 0);
        EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FDISPATCHABLE) != 0, c.dispatchable);
        ti->ReleaseTypeAttr(attr);
    }
}

// Every TKIND_DISPATCH entry of the library must be the dispatch half of a dual. The count of 59
// is the same number of interface keys the proxy test expects RegisterTypeLib to point at the type
// library marshaler.
TEST_F(TypeLibTest, EveryOtherInterfaceIsDual)
{
    int duals = 0;
    for (UINT i = 0; i < lib_->GetTypeInfoCount(); i++) {
        TYPEKIND kind;
        ASSERT_EQ(lib_->GetTypeInfoType(i, &kind), S_OK);
        if (kind != TKIND_DISPATCH)
            continue;
        Ptr<ITypeInfo> ti;
        ASSERT_EQ(lib_->GetTypeInfo(i, &ti), S_OK);
        SCOPED_TRACE(Narrow(Name(ti).c_str()));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FDUAL, 0);
        const IID iid = attr->guid;
        ti->ReleaseTypeAttr(attr);
        // The vtable half carries the automation flag RegisterTypeLib looks at.
        Ptr<ITypeInfo> vtbl;
        ASSERT_EQ(VtblInfo(iid, &vtbl), S_OK);
        ASSERT_EQ(vtbl->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
        EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION, 0);
        EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FDUAL, 0);
        vtbl->ReleaseTypeAttr(attr);
        duals++;
    }
    // If an interface is added or removed, this count and the 59 in
    // ProxyAndTypeLibraryRegisterDisjointInterfaces change together.
    EXPECT_EQ(duals, 59);
}

// The page's objects are the web server's: the library declares none of them, so registering it
// never takes over the platform's registration of those interfaces.
TEST_F(TypeLibTest, DeclaresNoPageObjectInterface)
{
    // FindName with count set to 1 looks for at most one match; S_OK with count reset to 0 means
    // the name is declared nowhere in the library.
    for (const wchar_t* name : {L"IResponse", L"IScriptingContext", L"IRequest", L"IServer"}) {
        SCOPED_TRACE(Narrow(name));
        ITypeInfo* found[1] = {};
        MEMBERID ids[1] = {};
        USHORT count = 1;
        // FindName takes a writable buffer, so the literal is copied into a string first.
        std::wstring text = name;
        ASSERT_EQ(lib_->FindName(&text[0], 0, found, ids, &count), S_OK);
        EXPECT_EQ(count, 0);
        // A match hands out a reference, released here so that a failing run does not leak it.
        if (count && found[0]) found[0]->Release();
    }
}

// Sinks implement _DQXAServerEvents by position.
TEST_F(TypeLibTest, ServerEventsMethodsInSinkOrder)
{
    // The sink's order, which is not IQXAServer's property order: OnSystemALCUPBSwitchPress is
    // eleventh here but follows OnSystemComposeCodeReceived in kMembers. ServerSink numbers its
    // methods in this order.
    const wchar_t* const kOrder[] = {
        L"OnEvent", L"OnAccessEvent", L"OnAlarmEvent", L"OnArmEvent", L"OnBypassEvent",
        L"OnMessageEvent", L"OnRestoreEvent", L"OnTroubleEvent", L"OnSystemEvent",
        L"OnSystemAlarmActivate", L"OnSystemALCUPBSwitchPress", L"OnSystemAllOnOff",
        L"OnSystemBatteryStatus", L"OnSystemComposeCodeReceived", L"OnSystemDCMStatusChange",
        L"OnSystemEnergyCostChange", L"OnSystemMacroButton", L"OnSystemPhoneLineStatusChange",
        L"OnSystemPowerStatusChange", L"OnSystemSecurityArming", L"OnSystemUnitStatusChange",
        L"OnSystemUPBLink", L"OnSystemX10CodeReceived", L"OnSystemZoneStatusChange",
        L"OnServerStatusChange",
    };
    Ptr<ITypeInfo> ti;
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(IID__DQXAServerEvents, &ti), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    ASSERT_EQ(attr->cFuncs, 25);
    ti->ReleaseTypeAttr(attr);

    for (UINT i = 0; i < 25; i++) {
        SCOPED_TRACE(Narrow(kOrder[i]));
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(ti->GetFuncDesc(i, &fd), S_OK);
        EXPECT_EQ(Name(ti, fd->memid), kOrder[i]);
        // Slots start after IUnknown's three, so method i lies at (3 + i) pointers: OnEvent at 12
        // bytes on 32-bit, OnServerStatusChange at 27 pointers.
        EXPECT_EQ(fd->oVft, (SHORT)((3 + i) * sizeof(void*)));
        EXPECT_EQ(fd->invkind, INVOKE_FUNC);
        EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
        ASSERT_EQ(fd->cParams, 1);
        const TYPEDESC& arg = fd->lprgelemdescParam[0].tdesc;
        // The first 24 methods take an event object as IDispatch*; only the last takes the
        // ServerStatus enumeration, which must resolve by name.
        if (i < 24) {
            EXPECT_EQ(arg.vt, VT_DISPATCH);
        } else {
            ASSERT_EQ(arg.vt, VT_USERDEFINED);
            Ptr<ITypeInfo> status;
            ASSERT_EQ(ti->GetRefTypeInfo(arg.hreftype, &status), S_OK);
            EXPECT_EQ(Name(status), L"ServerStatus");
        }
        ti->ReleaseFuncDesc(fd);
    }
}

// Checks enumerator values, the size of each whole enumeration, and that no enumeration keeps a
// name beginning with "tag".
TEST_F(TypeLibTest, EnumerationsAreNamedAndValued)
{
    struct Value { const wchar_t* enumName; const wchar_t* name; LONG value; };
    const Value values[] = {
        {L"ServerStatus", L"ssUnknown", 0},
        {L"ServerStatus", L"ssStarting", 1},
        {L"ServerStatus", L"ssLoadingSetup", 2},
        {L"ServerStatus", L"ssLoadingNames", 3},
        {L"ServerStatus", L"ssLoadingExtensions", 4},
        {L"ServerStatus", L"ssInitializing", 5},
        {L"ServerStatus", L"ssInteractive", 16},
        {L"ServerStatus", L"ssStopping", 17},
        {L"ServerStatus", L"ssStopped", 18},
        {L"ServerStatus", L"ssFailure", 128},
        {L"DownloadStatus", L"dsUnknown", 0},
        {L"DownloadStatus", L"dsDownloading", 1},
        {L"DownloadStatus", L"dsCompleted", 2},
        {L"DownloadStatus", L"dsFailure", 128},
        {L"AudioControlModel", L"acmNone", 0},
        {L"AudioControlModel", L"acmNuVo", 1},
        {L"AudioControlModel", L"acmRussound", 2},
        {L"AudioControlModel", L"acmQXAHiFi", 3},
        {L"AudioControlModel", L"acmNuVoGrandConcerto", 4},
        {L"AudioControlModel", L"acmNuVoEssentiaSimplese", 5},
        {L"AudioControlModel", L"acmXantech", 6},
        {L"AudioControlModel", L"acmSpeakerCraft", 7},
        {L"AudioControlModel", L"acmProficient", 8},
        {L"AudioControlModel", L"acmRussoundESeries", 9},
        {L"AudioControlModel", L"acmUnknown", 255},
        {L"PowerStatus", L"psAny", -1},
        {L"PowerStatus", L"psOff", 0},
        {L"PowerStatus", L"psOn", 1},
        {L"PowerStatus", L"psUnknown", 255},
        {L"MuteStatus", L"msAny", -1},
        {L"MuteStatus", L"msOff", 0},
        {L"MuteStatus", L"msOn", 1},
        {L"MuteStatus", L"msUnknown", 255},
    };
    // Whole enumerations are checked for their size; AudioZoneKey by samples.
    struct Size { const wchar_t* enumName; UINT count; };
    // AudioZoneKey is checked by samples only, so its count of 60 is the one guard on the
    // enumerators not listed.
    const Size sizes[] = {
        {L"ServerStatus", 10}, {L"DownloadStatus", 4}, {L"AudioControlModel", 11},
        {L"PowerStatus", 4},   {L"MuteStatus", 4},     {L"AudioZoneKey", 60},
    };
    const Value keys[] = {
        {L"AudioZoneKey", L"azkAny", -1},       {L"AudioZoneKey", L"azkPower", 1},
        {L"AudioZoneKey", L"azkChannelUp", 14}, {L"AudioZoneKey", L"askChannelDown", 15},
        {L"AudioZoneKey", L"azkZero", 16},      {L"AudioZoneKey", L"azkSelect", 39},
        {L"AudioZoneKey", L"azkDisc", 49},      {L"AudioZoneKey", L"azkHotKey0", 50},
        {L"AudioZoneKey", L"azkHotKey9", 59},
    };

    for (const Size& s : sizes) {
        Ptr<ITypeInfo> ti;
        // FindType already holds a reference for the caller, so it is stored straight into the Ptr
        // instead of through operator&.
        ti.p = FindType(s.enumName, TKIND_ENUM);
        ASSERT_NE(ti.p, nullptr) << "no enum named " << Narrow(s.enumName);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->cVars, s.count) << Narrow(s.enumName);
        ti->ReleaseTypeAttr(attr);
    }

    // Listed values and AudioZoneKey samples go through the same lookup.
    std::vector<Value> all(std::begin(values), std::end(values));
    all.insert(all.end(), std::begin(keys), std::end(keys));
    for (const Value& v : all) {
        SCOPED_TRACE(Narrow(v.name));
        Ptr<ITypeInfo> ti;
        ti.p = FindType(v.enumName, TKIND_ENUM);
        ASSERT_NE(ti.p, nullptr);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        const UINT vars = attr->cVars;
        ti->ReleaseTypeAttr(attr);
        bool found = false;
        // Stops at the first enumerator with the wanted name; each description is released whether
        // it matched or not.
        for (UINT i = 0; i < vars && !found; i++) {
            VARDESC* vd = nullptr;
            ASSERT_EQ(ti->GetVarDesc(i, &vd), S_OK);
            if (Name(ti, vd->memid) == v.name) {
                found = true;
                // Enumerators must be stored as 4-byte integer constants; any other variant type
                // fails before the value is read.
                ASSERT_EQ(V_VT(vd->lpvarValue), VT_I4);
                EXPECT_EQ(V_I4(vd->lpvarValue), v.value);
            }
            ti->ReleaseVarDesc(vd);
        }
        EXPECT_TRUE(found) << Narrow(v.enumName) << " lacks " << Narrow(v.name);
    }

    // No enum is left under a tag name.
    for (UINT i = 0; i < lib_->GetTypeInfoCount(); i++) {
        TYPEKIND kind;
        ASSERT_EQ(lib_->GetTypeInfoType(i, &kind), S_OK);
        Bstr name;
        lib_->GetDocumentation((INT)i, &name, nullptr, nullptr, nullptr);
        // compare(0, 3, L"tag") is zero only when the name begins with "tag"; shorter names
        // compare unequal and pass.
        EXPECT_NE(name.str().compare(0, 3, L"tag"), 0) << Narrow(name.s);
    }
}

// Properties of enum type refer to the named enumerations.
TEST_F(TypeLibTest, StatusPropertiesUseTheEnumerations)
{
    // On the vtable half, a getter returns HRESULT and hands its value back through its single
    // [out, retval] parameter, a VT_PTR to the user-defined enumeration, which must resolve to the
    // named type.
    struct Case { const IID* iid; const wchar_t* member; const wchar_t* type; };
    const Case cases[] = {
        {&IID_IQXAServer, L"Status", L"ServerStatus"},
        {&IID_IQXAServer, L"DownloadSetupStatus", L"DownloadStatus"},
        {&IID_IQXAServer, L"DownloadNamesStatus", L"DownloadStatus"},
        {&IID_IQXASystemInformation, L"AudioControlModel", L"AudioControlModel"},
        {&IID_IQXAAudioZone, L"PowerStatus", L"PowerStatus"},
        {&IID_IQXAAudioZone, L"MuteStatus", L"MuteStatus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.member));
        Ptr<ITypeInfo> ti;
        ASSERT_EQ(VtblInfo(*c.iid, &ti), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        const UINT funcs = attr->cFuncs;
        ti->ReleaseTypeAttr(attr);
        bool found = false;
        for (UINT i = 0; i < funcs; i++) {
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(ti->GetFuncDesc(i, &fd), S_OK);
            // Matches the getter by invoke kind, so the same-named put of AudioZone's PowerStatus
            // and MuteStatus is skipped.
            if (fd->invkind == INVOKE_PROPERTYGET && Name(ti, fd->memid) == c.member) {
                found = true;
                ASSERT_EQ(fd->cParams, 1);
                const TYPEDESC& out = fd->lprgelemdescParam[0].tdesc;
                ASSERT_EQ(out.vt, VT_PTR);
                ASSERT_EQ(out.lptdesc->vt, VT_USERDEFINED);
                Ptr<ITypeInfo> type;
                ASSERT_EQ(ti->GetRefTypeInfo(out.lptdesc->hreftype, &type), S_OK);
                EXPECT_EQ(Name(type), c.type);
            }
            ti->ReleaseFuncDesc(fd);
        }
        EXPECT_TRUE(found);
    }
}

// For each coclass, exactly one default incoming interface must be the expected one, and the
// default source interface must match, or be absent when source is null.
TEST_F(TypeLibTest, CoclassesNameTheirDefaultAndSourceInterfaces)
{
    struct Case { const CLSID* clsid; const IID* def; const IID* source; };
    const Case cases[] = {
        {&CLSID_QXAServer, &IID_IQXAServer, &IID__DQXAServerEvents},
        {&CLSID_QXACommHandlerSerial, &IID_IQXACommHandlerSerial, nullptr},
        {&CLSID_QXACommHandlerNetwork, &IID_IQXACommHandlerNetwork, nullptr},
        {&CLSID_QXACommHandlers, &IID_IQXACommHandlers, nullptr},
        {&CLSID_QXAServerExtensions, &IID_IQXAServerExtensions, nullptr},
        {&CLSID_QXAServerUtils, &IID_IQXAServerUtils, nullptr},
        {&CLSID_QXASystemInformation, &IID_IQXASystemInformation, nullptr},
        {&CLSID_QXACommHandlerSerialUI, &IID_IQXACommHandlerSerialUI, nullptr},
        {&CLSID_QXACommHandlerNetworkUI, &IID_IQXACommHandlerNetworkUI, nullptr},
        {&CLSID_QXAAudioSources, &IID_IQXAAudioSources, &IID__DQXAAudioSourceEvents},
        {&CLSID_QXAAudioZones, &IID_IQXAAudioZones, &IID__DQXAAudioZoneEvents},
        {&CLSID_QXAEvents, &IID_IQXAEvents, nullptr},
        {&CLSID_QXASystemEvents, &IID_IQXASystemEvents, nullptr},
        {&CLSID_QXACollectionElement, &IID_IQXACollectionElement, nullptr},
        {&CLSID_QXAX10Unit, &IID_IQXAX10Unit, nullptr},
        {&CLSID_QXAArmEvent, &IID_IQXAArmEvent, nullptr},
        {&CLSID_QXASystemComposeEvent, &IID_IQXASystemComposeEvent, nullptr},
        {&CLSID_QXASystemUPBSwitchPressEvent, &IID_IQXASystemUPBSwitchPressEvent, nullptr},
    };
    for (const Case& c : cases) {
        Ptr<ITypeInfo> ti;
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(*c.clsid, &ti), S_OK) << Narrow(GuidText(*c.clsid).c_str());
        SCOPED_TRACE(Narrow(Name(ti).c_str()));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
        ASSERT_EQ(attr->typekind, TKIND_COCLASS);
        const UINT impls = attr->cImplTypes;
        ti->ReleaseTypeAttr(attr);
        const IID* found_def = nullptr;
        const IID* found_source = nullptr;
        for (UINT i = 0; i < impls; i++) {
            INT flags = 0;
            HREFTYPE ref;
            ASSERT_EQ(ti->GetImplTypeFlags(i, &flags), S_OK);
            ASSERT_EQ(ti->GetRefTypeOfImplType(i, &ref), S_OK);
            Ptr<ITypeInfo> itf;
            ASSERT_EQ(ti->GetRefTypeInfo(ref, &itf), S_OK);
            TYPEATTR* ia = nullptr;
            ASSERT_EQ(itf->GetTypeAttr(&ia), S_OK);
            const IID iid = ia->guid;
            itf->ReleaseTypeAttr(ia);
            // A default interface that is not a source is the coclass's default interface; a
            // second one fails the uniqueness check.
            if ((flags & IMPLTYPEFLAG_FDEFAULT) && !(flags & IMPLTYPEFLAG_FSOURCE)) {
                EXPECT_EQ(found_def, nullptr) << "two default interfaces";
                // A wrong interface becomes &IID_NULL rather than null, so the pointer comparison
                // after the loop fails instead of reading as "none found".
                found_def = IsEqualIID(iid, *c.def) ? c.def : &IID_NULL;
            }
            // A default source interface that is not expected, including one present where source
            // is null, also becomes &IID_NULL and fails.
            if ((flags & IMPLTYPEFLAG_FDEFAULT) && (flags & IMPLTYPEFLAG_FSOURCE))
                found_source = (c.source && IsEqualIID(iid, *c.source)) ? c.source : &IID_NULL;
        }
        EXPECT_EQ(found_def, c.def);
        EXPECT_EQ(found_source, c.source);
    }
}

// widl takes no help string on an enumerator; a build step writes these into
// the compiled library.
struct EnumHelp { const wchar_t* enumName; const wchar_t* name; const wchar_t* help; };
// Help text for every enumerator the build step writes; PowerStatus, MuteStatus and AudioZoneKey
// have no rows here and are expected to keep widl's text. Each row must be met in the layout
// comparison test.
const EnumHelp kEnumHelp[] = {
    {L"ServerStatus", L"ssUnknown", L"Unknown"},
    {L"ServerStatus", L"ssStarting", L"Starting"},
    {L"ServerStatus", L"ssLoadingSetup", L"Loading setup"},
    {L"ServerStatus", L"ssLoadingNames", L"Loading names"},
    {L"ServerStatus", L"ssLoadingExtensions", L"Loading extensions"},
    {L"ServerStatus", L"ssInitializing", L"Initializing"},
    {L"ServerStatus", L"ssInteractive", L"Interactive"},
    {L"ServerStatus", L"ssStopping", L"Stopping"},
    {L"ServerStatus", L"ssStopped", L"Stopped"},
    {L"ServerStatus", L"ssFailure", L"Failure"},
    {L"DownloadStatus", L"dsUnknown", L"Unknown"},
    {L"DownloadStatus", L"dsDownloading", L"Downloading"},
    {L"DownloadStatus", L"dsCompleted", L"Completed"},
    {L"DownloadStatus", L"dsFailure", L"Failure"},
    {L"AudioControlModel", L"acmNone", L"None"},
    {L"AudioControlModel", L"acmNuVo", L"NuVo"},
    {L"AudioControlModel", L"acmRussound", L"Russound"},
    {L"AudioControlModel", L"acmQXAHiFi", L"QXA HiFi"},
    {L"AudioControlModel", L"acmNuVoGrandConcerto", L"NuVo Grand Concerto"},
    {L"AudioControlModel", L"acmNuVoEssentiaSimplese", L"NuVo Essentia/Simplese"},
    {L"AudioControlModel", L"acmXantech", L"Xantech"},
    {L"AudioControlModel", L"acmSpeakerCraft", L"SpeakerCraft"},
    {L"AudioControlModel", L"acmProficient", L"Proficient"},
    {L"AudioControlModel", L"acmRussoundESeries", L"Russound E-Series"},
    {L"AudioControlModel", L"acmUnknown", L"Unknown"},
};

// Returns the expected help string for an enumerator, or null when it should keep the text widl
// gave it.
const wchar_t* EnumHelpOf(const std::wstring& enumName, const std::wstring& name)
{
    for (const EnumHelp& h : kEnumHelp)
        if (enumName == h.enumName && name == h.name)
            return h.help;
    return nullptr;
}

// Whole file as bytes, or an empty vector if it cannot be opened or read, which callers treat as
// failure.
std::vector<BYTE> FileBytes(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(GetFileSize(file, nullptr));
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), (DWORD)bytes.size(), &read, nullptr))
        read = 0;
    // Shrinks to the bytes actually read, so a short read cannot leave trailing zeros that would
    // compare equal by chance.
    bytes.resize(read);
    CloseHandle(file);
    return bytes;
}

// Clients read the library from the program (resource 1), so it must be the
// built file with the help strings, not an older one.
TEST_F(TypeLibTest, ProgramCarriesTheBuiltLibrary)
{
    // The built library and the program's embedded copy must match byte for byte.
    const std::vector<BYTE> built = FileBytes(TlbPath());
    ASSERT_FALSE(built.empty()) << Narrow(TlbPath().c_str());
    // Loading as a data file maps resources without running any of the program's code.
    HMODULE program = LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(program, nullptr) << Narrow(ProgramPath().c_str()) << " error " << GetLastError();
    std::vector<BYTE> embedded;
    // Type library resource number 1 of type "TYPELIB" is the one clients read; its absence leaves
    // embedded empty and fails the size check.
    if (HRSRC res = FindResourceW(program, MAKEINTRESOURCEW(1), L"TYPELIB")) {
        const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(program, res)));
        if (p)
            embedded.assign(p, p + SizeofResource(program, res));
    }
    FreeLibrary(program);
    // Sizes are compared first so that a mismatch gives a short message instead of a dump of two
    // large vectors.
    ASSERT_EQ(embedded.size(), built.size());
    EXPECT_TRUE(embedded == built) << "the program carries another type library than the built one";
}

// The same help strings must appear both in the built file and in the copy that LoadTypeLibEx
// reads from the program's resources.
TEST_F(TypeLibTest, EnumeratorsCarryTheirHelpStrings)
{
    Ptr<ITypeLib> program;
    ASSERT_EQ(LoadTypeLibEx(ProgramPath().c_str(), REGKIND_NONE, &program), S_OK)
        << Narrow(ProgramPath().c_str());
    for (ITypeLib* lib : {lib_, program.p}) {
        SCOPED_TRACE(lib == lib_ ? "built library" : "library in the program");
        for (const EnumHelp& h : kEnumHelp) {
            SCOPED_TRACE(Narrow(h.name));
            Ptr<ITypeInfo> ti;
            ti.p = FindType(h.enumName, TKIND_ENUM, lib);
            ASSERT_NE(ti.p, nullptr) << Narrow(h.enumName);
            MEMBERID id = MEMBERID_NIL;
            LPOLESTR name = const_cast<LPOLESTR>(h.name);
            // An enumerator's member id is found by its name, then its help string is read by that
            // id.
            ASSERT_EQ(ti->GetIDsOfNames(&name, 1, &id), S_OK);
            Bstr doc;
            ASSERT_EQ(ti->GetDocumentation(id, nullptr, &doc, nullptr, nullptr), S_OK);
            EXPECT_EQ(doc.str(), h.help);
        }
    }
}

// Name, help string, help context and help file of a type (MEMBERID_NIL) or member.
struct Docs {
    // rest packs the HRESULT, help context and help file into one string so they are compared
    // together.
    std::wstring name, doc, rest;
};

// Reads all four documentation parts at once; the HRESULT is kept in rest, so a call that fails in
// both libraries still compares equal.
Docs DocsOf(ITypeInfo* ti, MEMBERID id)
{
    Bstr name, doc, file;
    DWORD context = 0;
    HRESULT hr = ti->GetDocumentation(id, &name, &doc, &context, &file);
    return {name.str(), doc.str(),
            std::to_wstring(hr) + L" " + std::to_wstring(context) + L" " + file.str()};
}

// Flattens a type's attributes into one line so that a single comparison reports every difference.
// Implemented types are given by flags and base name, so only what a client reads is compared.
std::wstring TypeText(ITypeInfo* ti)
{
    TYPEATTR* a = nullptr;
    if (FAILED(ti->GetTypeAttr(&a)))
        return L"no TYPEATTR";
    std::wstring s = GuidText(a->guid);
    for (long v : {(long)a->typekind, (long)a->cFuncs, (long)a->cVars, (long)a->cImplTypes,
                   (long)a->cbSizeVft, (long)a->cbSizeInstance, (long)a->cbAlignment,
                   (long)a->wTypeFlags, (long)a->wMajorVerNum, (long)a->wMinorVerNum,
                   (long)a->tdescAlias.vt, (long)a->memidConstructor, (long)a->lcid})
        s += L" " + std::to_wstring(v);
    // The implemented-type count is copied before the attribute block is released.
    const UINT impls = a->cImplTypes;
    ti->ReleaseTypeAttr(a);
    for (UINT i = 0; i < impls; i++) {
        INT flags = 0;
        HREFTYPE ref = 0;
        Ptr<ITypeInfo> base;
        ti->GetImplTypeFlags(i, &flags);
        if (SUCCEEDED(ti->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(ti->GetRefTypeInfo(ref, &base)))
            s += L" implements " + std::to_wstring(flags) + L" " + DocsOf(base, MEMBERID_NIL).name;
    }
    return s;
}

// Flattens one function: dispid, kinds, calling convention, parameter counts, offset, flags,
// return type, each parameter's type and flags, then its name and parameter names and its
// documentation.
std::wstring FuncText(ITypeInfo* ti, UINT index)
{
    FUNCDESC* f = nullptr;
    if (FAILED(ti->GetFuncDesc(index, &f)))
        return L"no FUNCDESC";
    std::wstring s;
    for (long v : {(long)f->memid, (long)f->funckind, (long)f->invkind, (long)f->callconv,
                   (long)f->cParams, (long)f->cParamsOpt, (long)f->oVft, (long)f->wFuncFlags,
                   (long)f->elemdescFunc.tdesc.vt})
        s += std::to_wstring(v) + L" ";
    for (SHORT i = 0; i < f->cParams; i++)
        s += L"(" + std::to_wstring(f->lprgelemdescParam[i].tdesc.vt) + L" " +
             std::to_wstring(f->lprgelemdescParam[i].paramdesc.wParamFlags) + L")";
    // GetNames fills at most 32 names, one for the function and one per parameter; each BSTR is
    // freed after use.
    BSTR names[32] = {};
    UINT count = 0;
    ti->GetNames(f->memid, names, 32, &count);
    for (UINT i = 0; i < count; i++) {
        s += L" " + std::wstring(names[i] ? names[i] : L"");
        SysFreeString(names[i]);
    }
    const Docs d = DocsOf(ti, f->memid);
    s += L" | " + d.name + L" \"" + d.doc + L"\" " + d.rest;
    ti->ReleaseFuncDesc(f);
    return s;
}

// The build step lays the file out anew: everything but the enumerators' help
// strings must read as widl wrote it.
TEST_F(TypeLibTest, OnlyTheEnumeratorHelpStringsDifferFromWidlsLibrary)
{
    // Compares the built library with widl's own, entry by entry, allowing only the listed
    // enumerator help strings to differ, and requires each listed one to be met.
    Ptr<ITypeLib> widl;
    ASSERT_EQ(LoadTypeLibEx(WidlTlbPath().c_str(), REGKIND_NONE, &widl), S_OK)
        << Narrow(WidlTlbPath().c_str());
    TLIBATTR *a = nullptr, *b = nullptr;
    ASSERT_EQ(widl->GetLibAttr(&a), S_OK);
    ASSERT_EQ(lib_->GetLibAttr(&b), S_OK);
    EXPECT_TRUE(IsEqualGUID(a->guid, b->guid));
    EXPECT_EQ(a->lcid, b->lcid);
    EXPECT_EQ(a->syskind, b->syskind);
    EXPECT_EQ(a->wMajorVerNum, b->wMajorVerNum);
    EXPECT_EQ(a->wMinorVerNum, b->wMinorVerNum);
    EXPECT_EQ(a->wLibFlags, b->wLibFlags);
    widl->ReleaseTLibAttr(a);
    lib_->ReleaseTLibAttr(b);
    // Equal counts allow types to be matched by index in the loops that follow.
    ASSERT_EQ(lib_->GetTypeInfoCount(), widl->GetTypeInfoCount());
    // The library's own documentation (-1), then each type's as the library gives it.
    for (INT i = -1; i < (INT)widl->GetTypeInfoCount(); i++) {
        // Flattens a library entry's documentation, including the HRESULT, so index -1 checks the
        // library's own name and help too.
        auto docs = [i](ITypeLib* lib) {
            Bstr name, doc, file;
            DWORD context = 0;
            HRESULT hr = lib->GetDocumentation(i, &name, &doc, &context, &file);
            return Narrow((std::to_wstring(hr) + L" " + name.str() + L" \"" + doc.str() + L"\" " +
                           std::to_wstring(context) + L" " + file.str()).c_str());
        };
        EXPECT_EQ(docs(lib_), docs(widl)) << "library entry " << i;
    }

    std::set<std::wstring> helped;
    for (UINT t = 0; t < widl->GetTypeInfoCount(); t++) {
        Ptr<ITypeInfo> was, is;
        ASSERT_EQ(widl->GetTypeInfo(t, &was), S_OK);
        ASSERT_EQ(lib_->GetTypeInfo(t, &is), S_OK);
        const std::wstring typeName = Name(was);
        SCOPED_TRACE(Narrow(typeName.c_str()));
        const Docs wasDocs = DocsOf(was, MEMBERID_NIL), isDocs = DocsOf(is, MEMBERID_NIL);
        EXPECT_EQ(Narrow((isDocs.name + L"|" + isDocs.doc + L"|" + isDocs.rest).c_str()),
                  Narrow((wasDocs.name + L"|" + wasDocs.doc + L"|" + wasDocs.rest).c_str()));
        const std::wstring typeText = TypeText(was);
        // ASSERT rather than EXPECT: a mismatched type stops here, so functions and variables are
        // never compared across different types.
        ASSERT_EQ(Narrow(TypeText(is).c_str()), Narrow(typeText.c_str()));

        TYPEATTR* attr = nullptr;
        ASSERT_EQ(was->GetTypeAttr(&attr), S_OK);
        // Counts come from widl's type; equal counts are already guaranteed by the TypeText
        // comparison.
        const UINT funcs = attr->cFuncs, vars = attr->cVars;
        was->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < funcs; i++)
            EXPECT_EQ(Narrow(FuncText(is, i).c_str()), Narrow(FuncText(was, i).c_str())) << "function " << i;

        for (UINT i = 0; i < vars; i++) {
            VARDESC *v1 = nullptr, *v2 = nullptr;
            ASSERT_EQ(was->GetVarDesc(i, &v1), S_OK);
            ASSERT_EQ(is->GetVarDesc(i, &v2), S_OK);
            EXPECT_EQ(v2->memid, v1->memid);
            EXPECT_EQ(v2->varkind, v1->varkind);
            EXPECT_EQ(v2->wVarFlags, v1->wVarFlags);
            EXPECT_EQ(v2->elemdescVar.tdesc.vt, v1->elemdescVar.tdesc.vt);
            if (v1->varkind == VAR_CONST && v2->varkind == VAR_CONST) {
                EXPECT_EQ(V_VT(v2->lpvarValue), V_VT(v1->lpvarValue));
                // Constant values are compared with VarCmp as well as by type, so an enumerator
                // changed to another number of the same type still fails.
                EXPECT_EQ(VarCmp(v2->lpvarValue, v1->lpvarValue, LOCALE_USER_DEFAULT, 0), (HRESULT)VARCMP_EQ);
            }
            const Docs d1 = DocsOf(was, v1->memid), d2 = DocsOf(is, v2->memid);
            SCOPED_TRACE(Narrow(d1.name.c_str()));
            EXPECT_EQ(d2.name, d1.name);
            EXPECT_EQ(d2.rest, d1.rest);
            // A listed enumerator must have no help in widl's file and the table's text in the
            // built one; any other variable must keep widl's help text unchanged.
            if (const wchar_t* help = EnumHelpOf(typeName, d1.name)) {
                EXPECT_EQ(d1.doc, L"") << "widl wrote a help string after all";
                EXPECT_EQ(d2.doc, help);
                // Records each listed enumerator met, so the closing loop finds rows whose
                // enumerator no longer exists.
                helped.insert(typeName + L"." + d1.name);
            } else {
                EXPECT_EQ(Narrow(d2.doc.c_str()), Narrow(d1.doc.c_str()));
            }
            was->ReleaseVarDesc(v1);
            is->ReleaseVarDesc(v2);
        }
    }
    for (const EnumHelp& h : kEnumHelp)
        EXPECT_EQ(helped.count(std::wstring(h.enumName) + L"." + h.name), 1u) << Narrow(h.name);
}

// ---------------------------------------------------------------------------
// Proxy/stub library
// ---------------------------------------------------------------------------

typedef HRESULT(WINAPI* DllGetClassObjectFn)(REFCLSID, REFIID, void**);
// Signature of DllRegisterServer and DllUnregisterServer, both taken from the proxy DLL through
// Export.
typedef HRESULT(WINAPI* DllVoidFn)(void);

// The nine interfaces that are not automation interfaces, as in
// VtableInterfacesAreNeitherDualNorAutomation. The proxy DLL must register exactly these, and
// RegisterProxyStub registers a proxy class for each.
const IID* const kVtableInterfaces[] = {
    &IID__DQXAServerEvents,       &IID_IQXACommHandler,        &IID_IQXACommHandlerSerial,
    &IID_IQXACommHandlerNetwork,  &IID_IQXACommHandlerUI,      &IID_IQXACommHandlerSerialUI,
    &IID_IQXACommHandlerNetworkUI, &IID__DQXAAudioSourceEvents, &IID__DQXAAudioZoneEvents,
};

// Loads the proxy DLL afresh for each test and frees it afterwards, so each test starts with a
// newly loaded DLL.
class ProxyDllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_ = LoadLibraryW(ProxyDllPath().c_str());
        ASSERT_NE(module_, nullptr) << "cannot load " << Narrow(ProxyDllPath().c_str())
                                    << " error " << GetLastError();
    }
    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
    }
    template <class F>
    F Export(const char* name)
    {
        // GetProcAddress returns a generic function pointer; going through void* converts it to
        // the wanted signature. A missing export gives null.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    HMODULE module_ = nullptr;
};

// A proxy/stub library must export the four standard entry points, hand out an IPSFactoryBuffer
// for its own class, and refuse any other class with CLASS_E_CLASSNOTAVAILABLE.
TEST_F(ProxyDllTest, ExportsTheEntryPointsOfAProxyStubLibrary)
{
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                             "DllUnregisterServer"})
        EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;

    auto get = Export<DllGetClassObjectFn>("DllGetClassObject");
    ASSERT_NE(get, nullptr);
    Ptr<IPSFactoryBuffer> factory;
    EXPECT_EQ(get(CLSID_QXACommPrx, IID_IPSFactoryBuffer, (void**)&factory), S_OK);
    EXPECT_NE(factory.p, nullptr);
    Ptr<IUnknown> other;
    EXPECT_EQ(get(CLSID_QXAServer, IID_IUnknown, (void**)&other), CLASS_E_CLASSNOTAVAILABLE);
}

// Registration into a scratch key that stands in for HKCR; the process's own,
// so that copies of the program in one prefix do not delete each other's.
class ScratchClassesRoot {
public:
    // The key name carries the process id, so runs in separate processes use separate keys.
    ScratchClassesRoot()
        : key_(L"Software\\Velmora-Tests\\ClassesRoot-" + std::to_wstring(GetCurrentProcessId()))
    {
        // Clears anything left under this name by an earlier process that had the same id.
        RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
        // RegOverridePredefKey makes HKEY_CLASSES_ROOT in this process resolve to the scratch key,
        // so registration writes land there; overridden stays false if either step fails, and the
        // test asserts on it.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &root, nullptr) == ERROR_SUCCESS)
            overridden = RegOverridePredefKey(HKEY_CLASSES_ROOT, root) == ERROR_SUCCESS;
    }
    // The override is undone before the key is closed and deleted, so HKCR is never left pointing
    // at a deleted key.
    ~ScratchClassesRoot()
    {
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        if (root)
            RegCloseKey(root);
        RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
    }

    // Interface key -> its ProxyStubClsid32.
    std::map<std::wstring, std::wstring> Interfaces() const
    {
        // Maps each braced IID under Interface to its ProxyStubClsid32 default value; an interface
        // without that subkey maps to an empty string.
        std::map<std::wstring, std::wstring> result;
        HKEY interfaces = nullptr;
        if (RegOpenKeyExW(root, L"Interface", 0, KEY_READ, &interfaces) != ERROR_SUCCESS)
            return result;
        // 64 characters hold a braced GUID of 38 characters plus the terminator.
        wchar_t name[64];
        for (DWORD i = 0;; i++) {
            DWORD len = 64;
            // Enumeration ends at the first error, normally when no more subkeys remain.
            if (RegEnumKeyExW(interfaces, i, name, &len, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            wchar_t value[64] = {};
            DWORD size = sizeof value;
            RegGetValueW(interfaces, (std::wstring(name) + L"\\ProxyStubClsid32").c_str(), nullptr,
                         RRF_RT_REG_SZ, nullptr, value, &size);
            result[name] = value;
        }
        RegCloseKey(interfaces);
        return result;
    }

    HKEY root = nullptr;
    bool overridden = false;

private:
    const std::wstring key_;
};

// DllRegisterServer claims exactly the interfaces that are not automation
// interfaces; RegisterTypeLib claims the dual ones for the type library
// marshaler; neither touches the other's, in either order of registration.
TEST_F(ProxyDllTest, ProxyAndTypeLibraryRegisterDisjointInterfaces)
{
    // Registers the proxy, then the type library, unregisters the proxy, then the library, taking
    // a snapshot of the Interface keys after each step.
    auto reg = Export<DllVoidFn>("DllRegisterServer");
    auto unreg = Export<DllVoidFn>("DllUnregisterServer");
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(unreg, nullptr);
    Ptr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibEx(TlbPath().c_str(), REGKIND_NONE, &lib), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    // The attributes are copied before release because UnRegisterTypeLib needs their fields later.
    const TLIBATTR lib_attr = *attr;
    lib->ReleaseTLibAttr(attr);

    const std::wstring proxy = GuidText(CLSID_QXACommPrx);
    // Stated as a literal so that the test checks the exact value RegisterTypeLib writes for
    // duals.
    const std::wstring typelib_marshaler = L"{00020424-0000-0000-C000-000000000046}";
    std::map<std::wstring, std::wstring> expected_proxy;
    for (const IID* iid : kVtableInterfaces)
        expected_proxy[GuidText(*iid)] = proxy;

    std::map<std::wstring, std::wstring> proxy_only, both, typelib_only, after_unregister;
    HRESULT hr_reg, hr_unreg, hr_tlb, hr_untlb;
    {
        ScratchClassesRoot hkcr;
        ASSERT_TRUE(hkcr.overridden);
        hr_reg = reg();
        proxy_only = hkcr.Interfaces();
        hr_tlb = RegisterTypeLib(lib, const_cast<LPOLESTR>(TlbPath().c_str()), nullptr);
        both = hkcr.Interfaces();
        hr_unreg = unreg();
        typelib_only = hkcr.Interfaces();
        hr_untlb = UnRegisterTypeLib(lib_attr.guid, lib_attr.wMajorVerNum, lib_attr.wMinorVerNum,
                                     lib_attr.lcid, lib_attr.syskind);
        after_unregister = hkcr.Interfaces();
    }

    EXPECT_EQ(hr_reg, S_OK);
    EXPECT_EQ(hr_tlb, S_OK);
    EXPECT_EQ(hr_unreg, S_OK);
    EXPECT_EQ(hr_untlb, S_OK);
    // The proxy alone must write exactly its nine interfaces and nothing else.
    EXPECT_EQ(proxy_only, expected_proxy);
    // After the proxy is unregistered, only the 59 duals remain, each pointing at the type library
    // marshaler and none of them one of the proxy's interfaces.
    EXPECT_EQ(typelib_only.size(), 59u);
    for (const auto& entry : typelib_only) {
        EXPECT_EQ(entry.second, typelib_marshaler) << Narrow(entry.first.c_str());
        EXPECT_EQ(expected_proxy.count(entry.first), 0u) << Narrow(entry.first.c_str());
        EXPECT_EQ(both[entry.first], typelib_marshaler);
    }
    for (const auto& entry : expected_proxy)
        EXPECT_EQ(both[entry.first], proxy) << Narrow(entry.first.c_str());
    // 59 plus 9 keys with both registered means neither registration overwrote or removed a key of
    // the other.
    EXPECT_EQ(both.size(), typelib_only.size() + expected_proxy.size());
    // Unregistering both must leave no interface keys at all.
    EXPECT_TRUE(after_unregister.empty());
}

// ---------------------------------------------------------------------------
// Marshalling through the proxy/stub between apartments
// ---------------------------------------------------------------------------

class UnknownImpl {
public:
    // Virtual so that ReleaseImpl's delete destroys the full derived object.
    virtual ~UnknownImpl() = default;
    // Interlocked because the test's references and the stub's references may be counted from
    // different threads.
    ULONG AddRefImpl() { return InterlockedIncrement(&refs_); }
    ULONG ReleaseImpl()
    {
        LONG r = InterlockedDecrement(&refs_);
        if (r == 0)
            delete this;
        return r;
    }

private:
    // Starts at 1: the creator holds the first reference and gives it up with Release.
    LONG refs_ = 1;
};

// Answers for IUnknown and the listed IIDs with this pointer. This works because each class's COM
// interface is its first base and every listed IID lies on that one inheritance chain, so the same
// pointer serves all of them.
#define IMPLEMENT_UNKNOWN(...)                                                    \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override     \
    {                                                                             \
        const IID* ids[] = {&IID_IUnknown, __VA_ARGS__};                          \
        for (const IID* id : ids)                                                 \
            if (IsEqualIID(iid, *id)) {                                           \
                *out = this;                                                      \
                AddRef();                                                         \
                return S_OK;                                                      \
            }                                                                     \
        *out = nullptr;                                                           \
        return E_NOINTERFACE;                                                     \
    }                                                                             \
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }            \
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

// Records which vtable slot each call reached and with what.
struct Call {
    // slot is the method's position in the sink or interface order, object whether a non-null
    // interface pointer arrived, and value any scalar argument.
    int slot;
    bool object;
    LONG value;
};

// Records each event call with its position in the sink order of ServerEventsMethodsInSinkOrder,
// so a proxy that sends a call to the wrong slot shows up as a wrong number.
class ServerSink : public _DQXAServerEvents, public UnknownImpl {
public:
    IMPLEMENT_UNKNOWN(&IID__DQXAServerEvents)
    std::vector<Call> calls;

#define SINK(n, name) \
    HRESULT STDMETHODCALLTYPE name(IDispatch* e) override { calls.push_back({n, e != nullptr, 0}); return S_OK; }
    SINK(0, OnEvent)
    SINK(1, OnAccessEvent)
    SINK(2, OnAlarmEvent)
    SINK(3, OnArmEvent)
    SINK(4, OnBypassEvent)
    SINK(5, OnMessageEvent)
    SINK(6, OnRestoreEvent)
    SINK(7, OnTroubleEvent)
    SINK(8, OnSystemEvent)
    SINK(9, OnSystemAlarmActivate)
    SINK(10, OnSystemALCUPBSwitchPress)
    SINK(11, OnSystemAllOnOff)
    SINK(12, OnSystemBatteryStatus)
    SINK(13, OnSystemComposeCodeReceived)
    SINK(14, OnSystemDCMStatusChange)
    SINK(15, OnSystemEnergyCostChange)
    SINK(16, OnSystemMacroButton)
    SINK(17, OnSystemPhoneLineStatusChange)
    SINK(18, OnSystemPowerStatusChange)
    SINK(19, OnSystemSecurityArming)
    SINK(20, OnSystemUnitStatusChange)
    SINK(21, OnSystemUPBLink)
    SINK(22, OnSystemX10CodeReceived)
    SINK(23, OnSystemZoneStatusChange)
#undef SINK
    HRESULT STDMETHODCALLTYPE OnServerStatusChange(ServerStatus s) override
    {
        // The status argument is stored as value so the test can check that the enumeration
        // crossed intact.
        calls.push_back({24, false, (LONG)s});
        return S_OK;
    }
};

// Records audio zone events: slot 0 keeps its dispid argument, and slots 1 to 4 record whether a
// zone object arrived.
class ZoneSink : public _DQXAAudioZoneEvents, public UnknownImpl {
public:
    IMPLEMENT_UNKNOWN(&IID__DQXAAudioZoneEvents)
    std::vector<Call> calls;
    HRESULT STDMETHODCALLTYPE OnAudioZoneChange(long dispid, IDispatch* z) override
    {
        calls.push_back({0, z != nullptr, dispid});
        return S_OK;
    }
#define SINK(n, name) \
    HRESULT STDMETHODCALLTYPE name(IDispatch* z) override { calls.push_back({n, z != nullptr, 0}); return S_OK; }
    SINK(1, OnAudioZonePowerStatusChange)
    SINK(2, OnAudioZoneSourceChange)
    SINK(3, OnAudioZoneVolumeLevelChange)
    SINK(4, OnAudioZoneMuteStatusChange)
#undef SINK
};

// Serial handler that stores what the proxy delivers so the test can read it back; its IDispatch
// part reports zero type infos and implements nothing else.
class FakeSerialHandler : public IQXACommHandlerSerial, public UnknownImpl {
public:
    IMPLEMENT_UNKNOWN(&IID_IDispatch, &IID_IQXACommHandler, &IID_IQXACommHandlerSerial)
    FakeSerialHandler() { VariantInit(&port); VariantInit(&baud); }
    ~FakeSerialHandler() override { VariantClear(&port); VariantClear(&baud); }

    VARIANT port, baud;
    std::vector<BYTE> request;
    int connects = 0;

    // Reports zero type infos, so a caller that gets 0 back knows the call reached this object.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override { *name = SysAllocString(L"Serial"); return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SettingsUI(GUID* clsid) override
    {
        *clsid = CLSID_QXACommHandlerSerialUI;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect() override { connects++; return S_OK; }
    HRESULT STDMETHODCALLTYPE Disconnect() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE BeginAtomicRequest() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EndAtomicRequest() override { return S_OK; }
    // Copies the request bytes as delivered, then fails with a null result so the test can see
    // that the out-parameter was sent back as null.
    HRESULT STDMETHODCALLTYPE SendRequest(BYTE* pb, ULONG cb, BYTE** result) override
    {
        request.assign(pb, pb + cb);
        *result = nullptr;
        return E_FAIL;
    }
    // Each put keeps its own copy of the variant; each get initialises the caller's variant before
    // copying into it.
    HRESULT STDMETHODCALLTYPE put_Port(VARIANT v) override { return VariantCopy(&port, &v); }
    HRESULT STDMETHODCALLTYPE get_Port(VARIANT* v) override { VariantInit(v); return VariantCopy(v, &port); }
    HRESULT STDMETHODCALLTYPE put_BaudRate(VARIANT v) override { return VariantCopy(&baud, &v); }
    HRESULT STDMETHODCALLTYPE get_BaudRate(VARIANT* v) override { VariantInit(v); return VariantCopy(v, &baud); }
};

// Settings page that holds one handler reference, so a handler passed in from another apartment
// can be handed back.
class FakeSerialPage : public IQXACommHandlerSerialUI, public UnknownImpl {
public:
    IMPLEMENT_UNKNOWN(&IID_IQXACommHandlerUI, &IID_IQXACommHandlerSerialUI)
    ~FakeSerialPage() override { if (handler) handler->Release(); }
    IDispatch* handler = nullptr;
    HRESULT STDMETHODCALLTYPE put_CommunicationsHandler(IDispatch* h) override
    {
        // AddRef comes before releasing the old pointer, so setting the same handler again never
        // frees it in between.
        if (h)
            h->AddRef();
        if (handler)
            handler->Release();
        handler = h;
        return S_OK;
    }
    // With no handler stored, null goes out along with E_UNEXPECTED, which the test checks from
    // the other apartment.
    HRESULT STDMETHODCALLTYPE get_CommunicationsHandler(IDispatch** h) override
    {
        *h = handler;
        if (!handler)
            return E_UNEXPECTED;
        handler->AddRef();
        return S_OK;
    }
};

// The apartment threads' desktop: one of this program's own, on a window
// station that is not the interactive one. On the prefix's shared desktop an
// apartment's window depends on the desktop process that other programs start
// and stop: a thread that first asks while that process is half started is
// told there is no message-window parent and keeps that answer, Wine makes no
// window for the apartment and goes on as if it had, and every call into the
// apartment then waits for ever. Here the desktop's windows exist from the
// first request and no desktop process is involved.
HDESK ApartmentDesktop()
{
    // Made once per process and shared by every apartment thread: a window station named after the
    // process id, and a desktop on it.
    static const HDESK desktop = []() -> HDESK {
        const std::wstring station =
            L"velmora-apartments-" + std::to_wstring(GetCurrentProcessId());
        HWINSTA ws = CreateWindowStationW(station.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
        // The desktop can only be created on the process's own window station, hence the switch
        // first; on failure null is returned, SetThreadDesktop then fails and the server reports
        // the error as started.
        if (!ws || !SetProcessWindowStation(ws))
            return nullptr;
        return CreateDesktopW(L"apartments", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    }();
    return desktop;
}

// Whether the calling thread's apartment has the window that calls from other
// apartments are posted to. Wine goes on without it when it cannot be made.
bool HasApartmentWindow()
{
    // Looks among message-only windows first, then among top-level ones, for the apartment window
    // class belonging to this thread.
    for (HWND parent : {HWND_MESSAGE, HWND(nullptr)})
        for (HWND w = nullptr; (w = FindWindowExW(parent, w, L"OleMainThreadWndClass", nullptr));)
            if (GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId())
                return true;
    return false;
}

// An apartment of its own for the objects: calls into it from the test's
// multithreaded apartment go through proxy and stub.
class StaServer {
public:
    // Starts the apartment thread and waits until it has marshalled its objects or failed; if no
    // thread could be made, started stays E_FAIL and the object pointers stay null.
    StaServer(IPSFactoryBuffer* factory) : factory_(factory)
    {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &StaServer::Main, this, 0, &thread_id_);
        // The thread signals on every path; a time limit here would let the
        // test read a half-made server on a slow machine.
        if (thread_)
            WaitForSingleObject(ready_, INFINITE);
    }
    ~StaServer()
    {
        // The queue exists before the thread signals ready, so the quit is
        // never lost; the thread releases what nobody took in its own
        // apartment, so ending needs no call across apartments.
        if (thread_) {
            PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        CloseHandle(ready_);
    }

    // Created and owned by the apartment thread. The test reads their records after its
    // synchronous calls have returned, and must not use them after the server is destroyed.
    ServerSink* sink = nullptr;
    ZoneSink* zoneSink = nullptr;
    FakeSerialHandler* handler = nullptr;
    FakeSerialPage* page = nullptr;

    // Unmarshals object number i into the calling apartment.
    template <class T>
    HRESULT Get(size_t i, REFIID iid, T** out)
    {
        // The stream is swapped out under the lock, so each object can be taken once; a second Get
        // for the same index returns E_UNEXPECTED.
        IStream* s = nullptr;
        {
            std::lock_guard<std::mutex> hold(streams_lock_);
            if (i >= streams_.size())
                return E_UNEXPECTED;
            std::swap(s, streams_[i]);
        }
        // CoGetInterfaceAndReleaseStream releases the stream whether or not unmarshalling
        // succeeds, so nothing more is owned here.
        return s ? CoGetInterfaceAndReleaseStream(s, iid, (void**)out) : E_UNEXPECTED;
    }
    // Written by the apartment thread before it signals ready, and read by the waiting
    // constructor's caller only after that.
    HRESULT started = E_FAIL;

private:
    static DWORD WINAPI Main(void* p) { return static_cast<StaServer*>(p)->Run(); }

    DWORD Run()
    {
        MSG msg;
        HRESULT moved = S_OK;
        // The thread must join its desktop before it creates any window, including the one COM
        // makes for the apartment.
        if (!SetThreadDesktop(ApartmentDesktop()))
            moved = GetLastError() ? HRESULT_FROM_WIN32(GetLastError()) : E_FAIL;
        // Creates the message queue before ready is signalled, so the quit posted by the
        // destructor always has a queue to land in.
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        DWORD cookie = 0;
        // The stub side in this apartment needs the proxy class as well; a failure to move to the
        // desktop skips registration and keeps its error.
        started = SUCCEEDED(moved) ? RegisterProxyStub(factory_, &cookie) : moved;
        sink = new ServerSink;
        zoneSink = new ZoneSink;
        handler = new FakeSerialHandler;
        page = new FakeSerialPage;
        // The order here fixes the indexes Get uses: 0 server sink, 1 zone sink, 2 serial handler,
        // 3 settings page.
        const std::pair<IUnknown*, const IID*> objects[] = {
            {static_cast<_DQXAServerEvents*>(sink), &IID__DQXAServerEvents},
            {static_cast<_DQXAAudioZoneEvents*>(zoneSink), &IID__DQXAAudioZoneEvents},
            {static_cast<IQXACommHandlerSerial*>(handler), &IID_IQXACommHandlerSerial},
            {static_cast<IQXACommHandlerSerialUI*>(page), &IID_IQXACommHandlerSerialUI},
        };
        {
            std::lock_guard<std::mutex> hold(streams_lock_);
            for (const auto& o : objects) {
                IStream* s = nullptr;
                // After the first failure no further object is marshalled; its stream stays null
                // and Get for it returns E_UNEXPECTED.
                if (SUCCEEDED(started))
                    started = CoMarshalInterThreadInterfaceInStream(*o.second, o.first, &s);
                streams_.push_back(s);
            }
        }
        // E_HANDLE reports an apartment without its window, in which calls from other apartments
        // would never be delivered.
        if (SUCCEEDED(started) && !HasApartmentWindow())
            started = E_HANDLE;
        SetEvent(ready_);
        // Calls from the test's apartment arrive as messages to the apartment window, so this loop
        // is what runs them, until WM_QUIT.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Marshalled references nobody took still hold their objects.
        {
            std::lock_guard<std::mutex> hold(streams_lock_);
            for (IStream*& s : streams_) {
                if (!s)
                    continue;
                // Releases the references held by marshalled data that Get never took, before the
                // objects' own references go.
                CoReleaseMarshalData(s);
                s->Release();
                s = nullptr;
            }
        }
        // Drops the creator references from new; objects still held by proxies live on until those
        // are released.
        for (const auto& o : objects)
            o.first->Release();
        if (cookie)
            CoRevokeClassObject(cookie);
        CoUninitialize();
        return 0;
    }

public:
    // Makes the proxy/stub library known to the calling apartment without
    // touching the registry.
    static HRESULT RegisterProxyStub(IPSFactoryBuffer* factory, DWORD* cookie)
    {
        HRESULT hr = CoRegisterClassObject(CLSID_QXACommPrx, factory, CLSCTX_INPROC_SERVER,
                                           REGCLS_MULTIPLEUSE, cookie);
        for (const IID* iid : kVtableInterfaces)
            if (SUCCEEDED(hr))
                hr = CoRegisterPSClsid(*iid, CLSID_QXACommPrx);
        return hr;
    }

private:
    IPSFactoryBuffer* factory_;
    HANDLE ready_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD thread_id_ = 0;
    std::mutex streams_lock_;
    std::vector<IStream*> streams_;
};

class MarshalTest : public ProxyDllTest {
protected:
    // The test thread joins the multithreaded apartment and registers the proxy there as well,
    // since each side of a call needs the proxy/stub class.
    void SetUp() override
    {
        ProxyDllTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        auto get = Export<DllGetClassObjectFn>("DllGetClassObject");
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(CLSID_QXACommPrx, IID_IPSFactoryBuffer, (void**)&factory_), S_OK);
        ASSERT_EQ(StaServer::RegisterProxyStub(factory_, &cookie_), S_OK);
        server_ = new StaServer(factory_);
        // A nonzero started means the apartment never came up; the tests would otherwise wait on
        // calls nobody serves.
        ASSERT_EQ(server_->started, S_OK) << "E_HANDLE: the apartment has no window to take calls";
    }
    void TearDown() override
    {
        // The server goes first so its thread releases its objects while the factory and the DLL's
        // code are still there; the DLL is freed last.
        delete server_;
        if (cookie_)
            CoRevokeClassObject(cookie_);
        if (factory_)
            factory_->Release();
        CoUninitialize();
        ProxyDllTest::TearDown();
    }
    IPSFactoryBuffer* factory_ = nullptr;
    DWORD cookie_ = 0;
    StaServer* server_ = nullptr;
};

TEST_F(MarshalTest, ServerEventsReachTheSinkSlotBySlot)
{
    Ptr<_DQXAServerEvents> proxy;
    ASSERT_EQ(server_->Get(0, IID__DQXAServerEvents, &proxy), S_OK);
    // A pointer equal to the sink itself would mean no proxy was made and the call never crossed
    // apartments.
    ASSERT_NE((void*)proxy.p, (void*)static_cast<_DQXAServerEvents*>(server_->sink));

    // Method pointers in sink order let one loop call every slot through the proxy.
    typedef HRESULT (STDMETHODCALLTYPE _DQXAServerEvents::*Method)(IDispatch*);
    const Method methods[] = {
        &_DQXAServerEvents::OnEvent, &_DQXAServerEvents::OnAccessEvent,
        &_DQXAServerEvents::OnAlarmEvent, &_DQXAServerEvents::OnArmEvent,
        &_DQXAServerEvents::OnBypassEvent, &_DQXAServerEvents::OnMessageEvent,
        &_DQXAServerEvents::OnRestoreEvent, &_DQXAServerEvents::OnTroubleEvent,
        &_DQXAServerEvents::OnSystemEvent, &_DQXAServerEvents::OnSystemAlarmActivate,
        &_DQXAServerEvents::OnSystemALCUPBSwitchPress, &_DQXAServerEvents::OnSystemAllOnOff,
        &_DQXAServerEvents::OnSystemBatteryStatus, &_DQXAServerEvents::OnSystemComposeCodeReceived,
        &_DQXAServerEvents::OnSystemDCMStatusChange, &_DQXAServerEvents::OnSystemEnergyCostChange,
        &_DQXAServerEvents::OnSystemMacroButton, &_DQXAServerEvents::OnSystemPhoneLineStatusChange,
        &_DQXAServerEvents::OnSystemPowerStatusChange, &_DQXAServerEvents::OnSystemSecurityArming,
        &_DQXAServerEvents::OnSystemUnitStatusChange, &_DQXAServerEvents::OnSystemUPBLink,
        &_DQXAServerEvents::OnSystemX10CodeReceived, &_DQXAServerEvents::OnSystemZoneStatusChange,
    };
    // An event object crosses as an interface pointer; any dispatch object serves.
    FakeSerialHandler* event = new FakeSerialHandler;
    // Odd slots get an event object and even ones null, so the object flag recorded in each call
    // shows that both cases crossed.
    for (size_t i = 0; i < 24; i++)
        EXPECT_EQ((proxy.p->*methods[i])(i % 2 ? static_cast<IDispatch*>(event) : nullptr), S_OK) << i;
    EXPECT_EQ(proxy->OnServerStatusChange(ssFailure), S_OK);
    event->Release();

    const std::vector<Call>& calls = server_->sink->calls;
    // Twenty-four IDispatch calls plus the status call; all of them are synchronous, so the sink
    // has recorded them by now.
    ASSERT_EQ(calls.size(), 25u);
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(calls[i].slot, i);
        EXPECT_EQ(calls[i].object, i % 2 == 1) << i;
    }
    EXPECT_EQ(calls[24].slot, 24);
    EXPECT_EQ(calls[24].value, (LONG)ssFailure);
}

TEST_F(MarshalTest, AudioZoneEventsCarryDispidAndZone)
{
    Ptr<_DQXAAudioZoneEvents> proxy;
    ASSERT_EQ(server_->Get(1, IID__DQXAAudioZoneEvents, &proxy), S_OK);
    // 0x652 is VolumeLevel's dispid in kMembers; the test checks that the long argument arrives
    // unchanged.
    EXPECT_EQ(proxy->OnAudioZoneChange(0x652, nullptr), S_OK);
    EXPECT_EQ(proxy->OnAudioZoneVolumeLevelChange(nullptr), S_OK);
    EXPECT_EQ(proxy->OnAudioZoneMuteStatusChange(nullptr), S_OK);
    const std::vector<Call>& calls = server_->zoneSink->calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].slot, 0);
    EXPECT_EQ(calls[0].value, 0x652);
    // Slots 3 and 4 prove that the later methods are not shifted by the first one's extra
    // argument.
    EXPECT_EQ(calls[1].slot, 3);
    EXPECT_EQ(calls[2].slot, 4);
}

TEST_F(MarshalTest, HandlerSettingsAndFramesCrossApartments)
{
    Ptr<IQXACommHandlerSerial> proxy;
    ASSERT_EQ(server_->Get(2, IID_IQXACommHandlerSerial, &proxy), S_OK);

    VARIANT v;
    VariantInit(&v);
    // The variant types are chosen so that the round trip shows both the type and the value
    // surviving, not only a number.
    V_VT(&v) = VT_UI1;
    V_UI1(&v) = 3;
    EXPECT_EQ(proxy->put_Port(v), S_OK);
    V_VT(&v) = VT_UI4;
    V_UI4(&v) = 9600;
    EXPECT_EQ(proxy->put_BaudRate(v), S_OK);

    VARIANT port, baud;
    VariantInit(&port);
    VariantInit(&baud);
    EXPECT_EQ(proxy->get_Port(&port), S_OK);
    EXPECT_EQ(proxy->get_BaudRate(&baud), S_OK);
    EXPECT_EQ(V_VT(&port), VT_UI1);
    EXPECT_EQ(V_UI1(&port), 3);
    EXPECT_EQ(V_VT(&baud), VT_UI4);
    EXPECT_EQ(V_UI4(&baud), 9600u);

    Bstr name;
    EXPECT_EQ(proxy->get_Name(&name), S_OK);
    EXPECT_EQ(name.str(), L"Serial");
    GUID page = GUID_NULL;
    EXPECT_EQ(proxy->get_SettingsUI(&page), S_OK);
    EXPECT_TRUE(IsEqualGUID(page, CLSID_QXACommHandlerSerialUI));
    EXPECT_EQ(proxy->Connect(), S_OK);
    // S_FALSE must come back as it is, not be turned into S_OK.
    EXPECT_EQ(proxy->Disconnect(), S_FALSE);
    EXPECT_EQ(server_->handler->connects, 1);

    BYTE frame[] = {0x5A, 0x01, 0x05, 0xC1, 0x93};
    // A non-null starting value shows whether the null result was actually sent back.
    BYTE* reply = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(proxy->SendRequest(frame, sizeof frame, &reply), E_FAIL);
    EXPECT_EQ(reply, nullptr);
    // The stub must pass the exact bytes and count the caller gave.
    EXPECT_EQ(server_->handler->request, std::vector<BYTE>(frame, frame + sizeof frame));

    // Scripts reach the handler through IDispatch, which the system marshals.
    Ptr<IDispatch> dispatch;
    ASSERT_EQ(proxy->QueryInterface(IID_IDispatch, (void**)&dispatch), S_OK);
    // Starting at 99 shows the call really wrote its output across the apartment.
    UINT count = 99;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(MarshalTest, SettingsPageTakesAndReturnsItsHandler)
{
    Ptr<IQXACommHandlerSerialUI> proxy;
    ASSERT_EQ(server_->Get(3, IID_IQXACommHandlerSerialUI, &proxy), S_OK);

    Ptr<IDispatch> none;
    // The failure code and the null out pointer must both cross back.
    EXPECT_EQ(proxy->get_CommunicationsHandler(&none), E_UNEXPECTED);
    EXPECT_EQ(none.p, nullptr);

    FakeSerialHandler* handler = new FakeSerialHandler;
    // The handler goes to the page's apartment as a proxy it keeps.
    EXPECT_EQ(proxy->put_CommunicationsHandler(handler), S_OK);
    Ptr<IDispatch> back;
    EXPECT_EQ(proxy->get_CommunicationsHandler(&back), S_OK);
    ASSERT_NE(back.p, nullptr);
    // It comes back to this apartment as the object itself.
    Ptr<IUnknown> a, b;
    // Identity is checked through IUnknown, since interface pointers of the same object may
    // differ.
    back->QueryInterface(IID_IUnknown, (void**)&a);
    handler->QueryInterface(IID_IUnknown, (void**)&b);
    EXPECT_EQ(a.p, b.p);
    // Makes the page drop its reference before the test releases its own.
    EXPECT_EQ(proxy->put_CommunicationsHandler(nullptr), S_OK);
    handler->Release();
}

// ---------------------------------------------------------------------------
// The apartments while the prefix's desktop is half made
// ---------------------------------------------------------------------------

// A desktop of the interactive window station held at the moment of a desktop
// process's start: its desktop window exists, its message-window parent never
// comes. A thread of ours makes the desktop window the way that process does
// and stays on the desktop, as that process would, so that the desktop keeps
// its name while others join and leave it.
class HalfMadeDesktop {
public:
    // Switches the process to the interactive window station just long enough to create the
    // desktop and start the thread that joins it, then switches back.
    HalfMadeDesktop() : name(L"velmora-half-made-" + std::to_wstring(GetCurrentProcessId()))
    {
        made_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Both inheritable: Wine gives a new process the desktop handle it
        // inherits as the one for all its threads (the name in the start-up
        // information moves its first thread only).
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HWINSTA previous = GetProcessWindowStation();
        interactive_ = OpenWindowStationW(L"WinSta0", TRUE, WINSTA_ALL_ACCESS);
        // A desktop is made on, and a thread joins one of, the process's station.
        if (!interactive_ || !SetProcessWindowStation(interactive_))
            return;
        // Only created when the switch succeeded; on any failure made stays false and the test
        // stops at its assertion.
        desktop_ = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, &inherit);
        if (desktop_)
            maker_ = CreateThread(nullptr, 0, &HalfMadeDesktop::Make, this, 0, nullptr);
        // Waits only if the thread exists; the thread signals made_ on every path.
        if (maker_)
            WaitForSingleObject(made_, INFINITE);
        SetProcessWindowStation(previous);
    }
    ~HalfMadeDesktop()
    {
        // Ends the thread's message loop before the desktop and station handles are closed.
        SetEvent(done_);
        if (maker_) {
            WaitForSingleObject(maker_, INFINITE);
            CloseHandle(maker_);
        }
        if (desktop_)
            CloseDesktop(desktop_);
        if (interactive_)
            CloseWindowStation(interactive_);
        CloseHandle(done_);
        CloseHandle(made_);
    }

    const std::wstring name;
    bool made = false;

private:
    static DWORD WINAPI Make(void* p)
    {
        auto* self = static_cast<HalfMadeDesktop*>(p);
        // The window is created from the class atom after the thread joins the desktop, so it
        // becomes that desktop's window.
        if (SetThreadDesktop(self->desktop_))
            self->made = CreateWindowExW(0, MAKEINTATOM(32769), nullptr,
                                         WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 0, 0,
                                         nullptr, nullptr, nullptr, nullptr) != nullptr;
        // Signalled even when joining or creating failed, so the constructor never waits for ever;
        // made tells the test the outcome.
        SetEvent(self->made_);
        // Answers what others send to the desktop window, as that process would.
        while (MsgWaitForMultipleObjects(1, &self->done_, FALSE, INFINITE, QS_ALLINPUT) ==
               WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }
        return 0;
    }

    HWINSTA interactive_ = nullptr;
    HDESK desktop_ = nullptr;
    HANDLE maker_ = nullptr;
    HANDLE made_ = nullptr;
    HANDLE done_ = nullptr;
};

// The marshalling cases again, in a process of their own that starts on such
// a desktop: its apartment threads must neither wait for the desktop nor be
// left without their windows.
TEST(HalfMadeDesktopTest, MarshallingPassesInAProcessStartedOnIt)
{
    HalfMadeDesktop desktop;
    ASSERT_TRUE(desktop.made);

    // Re-runs this same program with its own arguments, so the four paths keep their positions,
    // and adds a filter for the marshalling tests only.
    std::wstring command = GetCommandLineW();
    command += L" --gtest_filter=MarshalTest.*";
    std::wstring where = L"WinSta0\\" + desktop.name;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.lpDesktop = &where[0];
    PROCESS_INFORMATION pi = {};
    // Handles are inherited, and lpDesktop names the desktop on the interactive station.
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi))
        << GetLastError();
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts at 1 so that a failed exit-code read counts as failure; 0 means every MarshalTest
    // passed in the child.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
}

} // namespace
