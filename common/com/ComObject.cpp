/*
 * Keeps the process-wide module lock count and instance handle behind ComModule. It walks a class
 * table ended by a null row, either to hand out one class object or to register each one with COM.
 * Unlock runs the last-unlock callback on the thread that brings the count to zero. ObjectCreated
 * and ObjectDestroyed change the count only while live objects are set to lock the module.
 */
#include "ComObject.h"

namespace velmora {
namespace {
std::atomic<LONG> g_lockCount{0};
std::atomic<void (*)()> g_onLastUnlock{nullptr};
HINSTANCE g_instance = nullptr;
// True by default, so each live object holds the module until SetObjectsLockModule(false).
std::atomic<bool> g_objectsLock{true};
}  // namespace

LONG ComModule::Lock() { return ++g_lockCount; }

LONG ComModule::Unlock() {
    LONG n = --g_lockCount;
    // Only the decrement that lands exactly on zero runs the callback; a later Lock and Unlock
    // back to zero runs it again.
    if (n == 0) {
        if (auto fn = g_onLastUnlock.load()) fn();
    }
    return n;
}

LONG ComModule::LockCount() { return g_lockCount.load(); }
void ComModule::SetOnLastUnlock(void (*fn)()) { g_onLastUnlock = fn; }

HINSTANCE ComModule::Instance() {
    // Found lazily from the address of a variable in this module, without raising its load count;
    // a handle given earlier through SetInstance is kept instead.
    if (!g_instance) {
        // The module this code is linked into, whether a program or a library.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&g_lockCount), &g_instance);
    }
    return g_instance;
}

void ComModule::SetInstance(HINSTANCE h) { g_instance = h; }
void ComModule::SetObjectsLockModule(bool lock) { g_objectsLock = lock; }
void ComModule::ObjectCreated() { if (g_objectsLock) Lock(); }
void ComModule::ObjectDestroyed() { if (g_objectsLock) Unlock(); }

HRESULT GetClassObjectFromTable(const ClassEntry* table, REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Stops at a null table or the first row with a null clsid; the first matching row wins.
    for (const ClassEntry* e = table; e && e->clsid; ++e) {
        if (IsEqualCLSID(clsid, *e->clsid)) return e->factory()->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ClassObjectRegistration::Register(const ClassEntry* table, DWORD context) {
    // At most 64 cookies fit in cookies_, counting earlier Register calls; further rows are not
    // registered and the call still returns S_OK.
    for (const ClassEntry* e = table; e && e->clsid && count_ < 64; ++e) {
        DWORD cookie = 0;
        HRESULT hr = CoRegisterClassObject(*e->clsid, e->factory(), context, REGCLS_MULTIPLEUSE, &cookie);
        if (FAILED(hr)) {
            // Revokes every cookie this object holds, including those of earlier Register calls.
            Revoke();
            return hr;
        }
        cookies_[count_++] = cookie;
    }
    return S_OK;
}

// Revokes newest first and leaves count_ at zero, so the destructor's second Revoke does nothing.
void ClassObjectRegistration::Revoke() {
    while (count_ > 0) CoRevokeClassObject(cookies_[--count_]);
}

}  // namespace velmora
