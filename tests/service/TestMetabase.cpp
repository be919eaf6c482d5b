// A stand-in for the web server's admin objects (metabase and web application manager),
// registered by the service tests under their class identifiers. It keeps no metabase:
// every call is written as one line to the file named by VELMORA_METABASE_LOG (environment,
// else the value of that name under HKLM SOFTWARE\Corvella\Velmora\Test), and succeeds.
#include "com/ComObject.h"
#include "com/Registrar.h"

#include <initguid.h>
#include <iadmw.h>
#include <iwamreg.h>

#include <map>
#include <string>

using namespace velmora;

namespace {

// Looked up again on every Record call, so a test can change the environment variable or the
// registry value between calls. An empty result turns logging off.
std::string LogPath() {
    char buf[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableA("VELMORA_METABASE_LOG", buf, sizeof buf);
    // GetEnvironmentVariableA returns the length without the terminator on success, and the needed
    // size when the buffer is too small. So an unset variable (n == 0) and a value too long for
    // buf (n >= sizeof buf) both fall through to the registry.
    if (n > 0 && n < sizeof buf) return std::string(buf, n);
    DWORD size = sizeof buf;
    // RRF_RT_REG_SZ accepts only string values. A missing value, a value of another type or one
    // too long for buf makes the call fail, and the path stays empty.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvella\\Velmora\\Test", "VELMORA_METABASE_LOG", RRF_RT_REG_SZ,
                     nullptr, buf, &size) == ERROR_SUCCESS)
        return buf;
    return {};
}

// Converts a wide string to UTF-8 for the log, and logs a null pointer as the literal "(null)".
// The first call returns the size including the terminator; for example, L"W3SVC" gives n = 6, so
// out holds 5 bytes, and the second call writes its terminator into the string's own trailing
// null.
std::string Utf8(const wchar_t* s) {
    if (!s) return "(null)";
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    // If the size query fails (n = 0), the result is an empty string.
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Opens, appends and closes the file for each line, so nothing is held in a buffer between calls.
// If no path is set or the file cannot be opened, the line is dropped without an error.
void Record(const std::string& line) {
    std::string path = LogPath();
    if (path.empty()) return;
    // FILE_APPEND_DATA without write access puts every write at the end of the file. OPEN_ALWAYS
    // creates the file on first use. The share flags let a test read the log while this process
    // still writes it.
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

// Hands out handles from next_ and maps each one to the full path it was opened on, so every later
// call can log an absolute key path.
class CTestMetabase : public ComObjectRoot, public IMSAdminBaseW {
public:
    BEGIN_COM_MAP(CTestMetabase)
        COM_INTERFACE_IID(IID_IMSAdminBase_W, IMSAdminBaseW)
    END_COM_MAP()

    STDMETHODIMP OpenKey(METADATA_HANDLE parent, LPCWSTR path, DWORD access, DWORD timeout,
                         PMETADATA_HANDLE handle) override {
        // Only a null handle pointer fails. Any path and any access flags are accepted and logged
        // as given.
        if (!handle) return E_POINTER;
        std::string full = Join(parent, path);
        *handle = next_++;
        keys_[*handle] = full;
        Record("OpenKey " + full + " " + std::to_string(access) + " " + std::to_string(timeout));
        return S_OK;
    }
    STDMETHODIMP CloseKey(METADATA_HANDLE handle) override {
        // An unknown handle logs an empty path, because operator[] inserts an empty entry; the
        // erase that follows removes it again.
        Record("CloseKey " + keys_[handle]);
        keys_.erase(handle);
        return S_OK;
    }
    STDMETHODIMP AddKey(METADATA_HANDLE handle, LPCWSTR path) override {
        Record("AddKey " + Join(handle, path));
        return S_OK;
    }
    STDMETHODIMP DeleteKey(METADATA_HANDLE handle, LPCWSTR path) override {
        Record("DeleteKey " + Join(handle, path));
        return S_OK;
    }
    // Only string values and 4-byte DWORD values are written out in full. Any other value logs
    // just its length; for example, a 12-byte binary value logs "value=(12 bytes)".
    STDMETHODIMP SetData(METADATA_HANDLE handle, LPCWSTR path, PMETADATA_RECORD r) override {
        if (!r) return E_POINTER;
        std::string value;
        if (r->dwMDDataType == STRING_METADATA)
            value = Utf8(reinterpret_cast<const wchar_t*>(r->pbMDData));
        else if (r->dwMDDataType == DWORD_METADATA && r->dwMDDataLen == sizeof(DWORD))
            value = std::to_string(*reinterpret_cast<const DWORD*>(r->pbMDData));
        else
            value = "(" + std::to_string(r->dwMDDataLen) + " bytes)";
        Record("SetData " + Join(handle, path) + " id=" + std::to_string(r->dwMDIdentifier) +
               " attributes=" + std::to_string(r->dwMDAttributes) + " usertype=" + std::to_string(r->dwMDUserType) +
               " type=" + std::to_string(r->dwMDDataType) + " value=" + value);
        return S_OK;
    }
    STDMETHODIMP SaveData() override {
        Record("SaveData");
        return S_OK;
    }

    // Methods the code under test is not expected to call log an "Unexpected" line and return
    // E_NOTIMPL, so a test can spot calls it did not plan for.
    STDMETHODIMP DeleteChildKeys(METADATA_HANDLE, LPCWSTR) override { return Unexpected("DeleteChildKeys"); }
    STDMETHODIMP EnumKeys(METADATA_HANDLE, LPCWSTR, LPWSTR, DWORD) override { return Unexpected("EnumKeys"); }
    STDMETHODIMP CopyKey(METADATA_HANDLE, LPCWSTR, METADATA_HANDLE, LPCWSTR, WINBOOL, WINBOOL) override {
        return Unexpected("CopyKey");
    }
    STDMETHODIMP RenameKey(METADATA_HANDLE, LPCWSTR, LPCWSTR) override { return Unexpected("RenameKey"); }
    STDMETHODIMP GetData(METADATA_HANDLE, LPCWSTR, PMETADATA_RECORD, DWORD*) override { return Unexpected("GetData"); }
    STDMETHODIMP DeleteData(METADATA_HANDLE, LPCWSTR, DWORD, DWORD) override { return Unexpected("DeleteData"); }
    STDMETHODIMP EnumData(METADATA_HANDLE, LPCWSTR, PMETADATA_RECORD, DWORD, DWORD*) override {
        return Unexpected("EnumData");
    }
    STDMETHODIMP GetAllData(METADATA_HANDLE, LPCWSTR, DWORD, DWORD, DWORD, DWORD*, DWORD*, DWORD, unsigned char*,
                            DWORD*) override {
        return Unexpected("GetAllData");
    }
    STDMETHODIMP DeleteAllData(METADATA_HANDLE, LPCWSTR, DWORD, DWORD) override { return Unexpected("DeleteAllData"); }
    STDMETHODIMP CopyData(METADATA_HANDLE, LPCWSTR, METADATA_HANDLE, LPCWSTR, DWORD, DWORD, DWORD, WINBOOL) override {
        return Unexpected("CopyData");
    }
    STDMETHODIMP GetDataPaths(METADATA_HANDLE, LPCWSTR, DWORD, DWORD, DWORD, WCHAR*, DWORD*) override {
        return Unexpected("GetDataPaths");
    }
    STDMETHODIMP ChangePermissions(METADATA_HANDLE, DWORD, DWORD) override { return Unexpected("ChangePermissions"); }
    STDMETHODIMP GetHandleInfo(METADATA_HANDLE, PMETADATA_HANDLE_INFO) override { return Unexpected("GetHandleInfo"); }
    STDMETHODIMP GetSystemChangeNumber(DWORD*) override { return Unexpected("GetSystemChangeNumber"); }
    STDMETHODIMP GetDataSetNumber(METADATA_HANDLE, LPCWSTR, DWORD*) override { return Unexpected("GetDataSetNumber"); }
    STDMETHODIMP SetLastChangeTime(METADATA_HANDLE, LPCWSTR, PFILETIME, WINBOOL) override {
        return Unexpected("SetLastChangeTime");
    }
    STDMETHODIMP GetLastChangeTime(METADATA_HANDLE, LPCWSTR, PFILETIME, WINBOOL) override {
        return Unexpected("GetLastChangeTime");
    }
    STDMETHODIMP KeyExchangePhase1() override { return Unexpected("KeyExchangePhase1"); }
    STDMETHODIMP KeyExchangePhase2() override { return Unexpected("KeyExchangePhase2"); }
    STDMETHODIMP Backup(LPCWSTR, DWORD, DWORD) override { return Unexpected("Backup"); }
    STDMETHODIMP Restore(LPCWSTR, DWORD, DWORD) override { return Unexpected("Restore"); }
    STDMETHODIMP EnumBackups(LPWSTR, DWORD*, PFILETIME, DWORD) override { return Unexpected("EnumBackups"); }
    STDMETHODIMP DeleteBackup(LPCWSTR, DWORD) override { return Unexpected("DeleteBackup"); }
    STDMETHODIMP UnmarshalInterface(IMSAdminBaseW**) override { return Unexpected("UnmarshalInterface"); }
    STDMETHODIMP GetServerGuid() override { return Unexpected("GetServerGuid"); }

private:
    // Builds the path that a handle-relative call refers to. The master root handle adds no
    // prefix. For example, handle 100 opened on "/LM/W3SVC", plus "1/Root", gives
    // "/LM/W3SVC/1/Root". A relative path that starts with '/' is appended without adding another
    // separator.
    std::string Join(METADATA_HANDLE handle, LPCWSTR path) {
        std::string base = handle == METADATA_MASTER_ROOT_HANDLE ? "" : keys_[handle];
        std::string rel = Utf8(path ? path : L"");
        if (rel.empty()) return base;
        if (rel[0] == '/' || base.empty()) return base + rel;
        return base + "/" + rel;
    }
    static HRESULT Unexpected(const char* name) {
        Record(std::string("Unexpected ") + name);
        return E_NOTIMPL;
    }

    std::map<METADATA_HANDLE, std::string> keys_;
    // Handles count up from here and are never reused, even after CloseKey.
    METADATA_HANDLE next_ = 100;
};

// Only AppDeleteRecoverable is logged as an ordinary call; each other method is logged as
// Unexpected.
class CTestWamAdmin : public ComObjectRoot, public IWamAdmin {
public:
    BEGIN_COM_MAP(CTestWamAdmin)
        COM_INTERFACE_IID(IID_IWamAdmin, IWamAdmin)
    END_COM_MAP()

    STDMETHODIMP AppDeleteRecoverable(LPCWSTR path, WINBOOL recursive) override {
        // The recursive flag is logged as a number, so TRUE appears as 1.
        Record("AppDeleteRecoverable " + Utf8(path) + " " + std::to_string(recursive));
        return S_OK;
    }
    STDMETHODIMP AppCreate(LPCWSTR, WINBOOL) override { return Unexpected("AppCreate"); }
    STDMETHODIMP AppDelete(LPCWSTR, WINBOOL) override { return Unexpected("AppDelete"); }
    STDMETHODIMP AppUnLoad(LPCWSTR, WINBOOL) override { return Unexpected("AppUnLoad"); }
    STDMETHODIMP AppGetStatus(LPCWSTR, DWORD*) override { return Unexpected("AppGetStatus"); }
    STDMETHODIMP AppRecover(LPCWSTR, WINBOOL) override { return Unexpected("AppRecover"); }

private:
    static HRESULT Unexpected(const char* name) {
        Record(std::string("Unexpected ") + name);
        return E_NOTIMPL;
    }
};

// Maps each class identifier the tests register to the class that is created for it; the table
// closes with a pair of nulls.
const ClassEntry kClasses[] = {
    CLASS_ENTRY(CLSID_MSAdminBase_W, CTestMetabase),
    CLASS_ENTRY(CLSID_WamAdmin, CTestWamAdmin),
    {nullptr, nullptr},
};

}  // namespace

// Class objects come only from kClasses, through the shared table lookup.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return GetClassObjectFromTable(kClasses, clsid, riid, ppv);
}

// Unloading is allowed only while ComModule reports a lock count of zero.
STDAPI DllCanUnloadNow() { return ComModule::LockCount() == 0 ? S_OK : S_FALSE; }
