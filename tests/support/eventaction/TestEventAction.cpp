/*
 * Builds the in-process COM server for the two test rule actions: one template class, instantiated
 * once as the recording action and once as the failing action. The caller invokes InvokeHandler
 * with a rule and an event, and each call appends one line to the log file beside the DLL. That
 * line holds the rule's name and the event's code, and for the recording action also the rule's
 * last occurrence and the wall clock. The persistence methods write and accept only a four-byte
 * version word. The class table feeds DllGetClassObject, and registration runs the registry script
 * resource with both class ids put in for its placeholders.
 */
#include "TestEventAction.h"
#include "Eventra.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "com/Registrar.h"

#include <cstdio>
#include <string>

using namespace velmora;

namespace {

// A function-local static, so the lock exists before the first append from any thread; it
// serializes appends within this process.
CritSec& LogLock() {
    static CritSec cs;
    return cs;
}

// Opens the log again for each line with append access and every share mode, so a test can read or
// delete the log between calls; if the open fails the line is dropped without an error. Each wide
// character becomes one byte, and CRLF ends the line.
void AppendLine(const std::wstring& line) {
    std::wstring path = ModulePath(ComModule::Instance());
    // Keeps the module's directory with its trailing backslash; with no backslash, find_last_of
    // gives npos and npos + 1 wraps to 0, leaving only the file name.
    path = path.substr(0, path.find_last_of(L'\\') + 1) + kTestActionLogName;
    CritSecLock lock(LogLock());
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string narrow(line.begin(), line.end());
    narrow += "\r\n";
    DWORD written = 0;
    WriteFile(file, narrow.data(), static_cast<DWORD>(narrow.size()), &written, nullptr);
    CloseHandle(file);
}

// A null rule, a failed call or a null name all give an empty string, so the log line still forms.
std::wstring RuleName(IEventRule* rule) {
    BSTR name = nullptr;
    if (!rule || FAILED(rule->get_Name(&name)) || !name) return L"";
    std::wstring text(name);
    SysFreeString(name);
    return text;
}

// An event that is not a system event, or whose code does not convert to a 32-bit integer, is
// logged as "-".
std::wstring EventCode(IUnknown* event) {
    ComPtr<IQXASystemEvent> systemEvent;
    if (!event || FAILED(event->QueryInterface(IID_IQXASystemEvent, systemEvent.ReceiveVoid()))) return L"-";
    Variant code;
    if (FAILED(systemEvent->get_Code(code.Get())) ||
        FAILED(VariantChangeType(code.Get(), code.Get(), 0, VT_I4)))
        return L"-";
    return std::to_wstring(V_I4(code.Get()));
}

// Failing picks the behavior at compile time. When true, InvokeHandler logs FAIL and returns
// E_FAIL, and Save refuses. When false, InvokeHandler logs CALL with both timestamps.
template <bool Failing>
class CTestAction : public ComObjectRoot, public DispatchImpl<IEventHandler>, public IPersistStreamInit {
public:
    BEGIN_COM_MAP(CTestAction)
        COM_INTERFACE(IEventHandler)
        COM_INTERFACE2(IDispatch, IEventHandler)
        COM_INTERFACE(IPersistStreamInit)
        COM_INTERFACE_IID(IID_IPersistStream, IPersistStreamInit)
        COM_INTERFACE_IID(IID_IPersist, IPersistStreamInit)
    END_COM_MAP()

    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocString(Failing ? L"Test Failing Action" : L"Test Action");
        return S_OK;
    }
    // Creates a fresh object of the same instantiation, so a failing action clones into a failing
    // action.
    STDMETHODIMP CreateNew(IDispatch** handler) override {
        return ComObject<CTestAction>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(handler));
    }
    STDMETHODIMP InvokeHandler(IEventRule* rule, IUnknown* event) override {
        if (Failing) {
            AppendLine(L"FAIL " + RuleName(rule) + L"|" + EventCode(event));
            return E_FAIL;
        }
        Variant last;
        std::wstring when = L"-";
        // LastOccurred is logged as the raw VT_DATE number with six decimals, so 45000.5 prints as
        // 45000.500000; any other type or a failed call leaves "-".
        if (rule && SUCCEEDED(rule->get_LastOccurred(last.Get())) && last.Type() == VT_DATE) {
            wchar_t text[40];
            swprintf(text, 40, L"%.6f", V_DATE(last.Get()));
            when = text;
        }
        // The wall clock last, in seconds since 1970 (the benchmark's clock).
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        // FILETIME counts 100-nanosecond units, so dividing the shifted count by 1e7 gives seconds
        // with a fraction; a difference of 15000000 units prints as 1.500000.
        const ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        wchar_t clock[40];
        swprintf(clock, 40, L"%.6f", (ticks - 116444736000000000ULL) / 1e7);
        AppendLine(L"CALL " + RuleName(rule) + L"|" + EventCode(event) + L"|" + when + L"|" + clock);
        return S_OK;
    }

    // The stream is the version word alone.
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = Failing ? CLSID_TestFailingAction : CLSID_TestEventAction;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    // Accepts only a stream whose first four bytes are the version word Save writes; a short read
    // or any other value fails the load.
    STDMETHODIMP Load(IStream* stream) override {
        DWORD version = 0;
        ULONG got = 0;
        if (FAILED(stream->Read(&version, sizeof version, &got)) || got != sizeof version) return E_FAIL;
        return version == 0x900 ? S_OK : E_FAIL;
    }
    STDMETHODIMP Save(IStream* stream, BOOL) override {
        // Refusing the save makes any container that saves this action fail too.
        if (Failing) return STG_E_CANTSAVE;
        const DWORD version = 0x900;
        ULONG written = 0;
        return stream->Write(&version, sizeof version, &written);
    }
    // Four bytes, the size of the DWORD version word.
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        if (!size) return E_POINTER;
        size->QuadPart = 4;
        return S_OK;
    }
    STDMETHODIMP InitNew() override { return S_OK; }
};

// The null pair ends the table for the class lookup.
const ClassEntry kClasses[] = {
    CLASS_ENTRY(CLSID_TestEventAction, CTestAction<false>),
    CLASS_ENTRY(CLSID_TestFailingAction, CTestAction<true>),
    {nullptr, nullptr},
};

// Each placeholder name in the registry script resource is replaced by the text form of its class
// id.
std::vector<Replacement> Replacements() {
    return {{L"CLSID_ACTION", GuidString(CLSID_TestEventAction)}, {L"CLSID_FAILING", GuidString(CLSID_TestFailingAction)}};
}

}  // namespace

// The instance handle is stored at attach, before any export runs, because both the log path and
// registration need it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ComModule::SetInstance(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return GetClassObjectFromTable(kClasses, clsid, riid, ppv); }
// Unloading is allowed only while the module's lock count is zero.
STDAPI DllCanUnloadNow() { return ComModule::LockCount() == 0 ? S_OK : S_FALSE; }
STDAPI DllRegisterServer() { return RunRegistryScript(ComModule::Instance(), 101, true, Replacements()); }
STDAPI DllUnregisterServer() { return RunRegistryScript(ComModule::Instance(), 101, false, Replacements()); }
