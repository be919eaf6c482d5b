// What the event manager's in-process tests share: the module started over this program (its
// type library is this program's resource, EventraRes.DLL and RULEINFO.DAT lie beside it), the
// tests' rule actions registered for the run, and small helpers.
#pragma once
#include "Eventra.h"
#include "EventraModule.h"
#include "EventraClasses.h"
#include "RuleFile.h"
#include "TestPaths.h"
#include "com/ComObject.h"

#include <gtest/gtest.h>

#include <sstream>
#include "com/Registrar.h"
#include <string>
#include <vector>

inline void StartEventraModule() {
    static bool started = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EventraModuleStart(GetModuleHandleW(nullptr));
        // The module's classes as the registry would give them (the rule-file loader creates
        // conditions by class identifier).
        static velmora::ClassObjectRegistration classes;
        classes.Register(EventraClassTable(), CLSCTX_INPROC_SERVER);
        return true;
    }();
    (void)started;
}

inline std::wstring RulePath() {
    std::wstring path;
    RuleFilePath(GetModuleHandleW(nullptr), &path);
    return path;
}

inline std::vector<BYTE> ReadAll(const std::wstring& path) {
    std::vector<BYTE> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    BYTE buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) bytes.insert(bytes.end(), buffer, buffer + got);
    CloseHandle(file);
    return bytes;
}

inline std::wstring BesideProgram(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

// The tests' rule actions, listed for the run of one program.
class TestActions {
public:
    TestActions() {
        module_ = LoadLibraryW(BinPath(L"eventaction\\TestEventAction.dll").c_str());
        if (auto reg = module_ ? reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(module_, "DllRegisterServer")) : nullptr)
            registered_ = SUCCEEDED(reg());
    }
    ~TestActions() {
        if (auto unreg = module_ ? reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(module_, "DllUnregisterServer")) : nullptr)
            unreg();
    }
    bool Registered() const { return registered_; }
    static std::wstring LogPath() { return BinPath(L"eventaction\\EventActionCalls.txt"); }
    static void ClearLog() { DeleteFileW(LogPath().c_str()); }
    static std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        const std::vector<BYTE> bytes = ReadAll(LogPath());
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Without the wall clock the recording action ends its lines with.
            if (line.rfind("CALL ", 0) == 0) line = line.substr(0, line.find_last_of('|'));
            lines.push_back(line);
        }
        return lines;
    }

private:
    HMODULE module_ = nullptr;
    bool registered_ = false;
};

inline velmora::Variant Text(const wchar_t* s) { return velmora::Variant(s); }
inline velmora::Variant Num(LONG n) { return velmora::Variant(n); }
inline velmora::Variant Missing() {
    velmora::Variant v;
    V_VT(v.Get()) = VT_ERROR;
    V_ERROR(v.Get()) = DISP_E_PARAMNOTFOUND;
    return v;
}
inline velmora::Variant Object(IUnknown* object) {
    velmora::Variant v;
    V_VT(v.Get()) = VT_DISPATCH;
    IDispatch* d = nullptr;
    object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
    V_DISPATCH(v.Get()) = d;
    return v;
}
inline velmora::Variant Date(double d) {
    velmora::Variant v;
    V_VT(v.Get()) = VT_DATE;
    V_DATE(v.Get()) = d;
    return v;
}
