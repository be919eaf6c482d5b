// The object base every COM class of the product uses.
//
// A class states its interfaces in a QueryInterface table and implements its members;
// ComObject<T> (or CCustomComObject<T> for singletons) supplies IUnknown around it:
//
//   class CFoo : public ComObjectRoot, public IFoo, public ISupportErrorInfo {
//   public:
//       BEGIN_COM_MAP(CFoo)
//           COM_INTERFACE(IFoo)
//           COM_INTERFACE2(IDispatch, IFoo)
//           COM_INTERFACE(ISupportErrorInfo)
//       END_COM_MAP()
//       ...
//   };
#pragma once
#include "Holders.h"
#include <atomic>
#include <cstddef>
#include <new>

namespace velmora {

// Process-wide module state: the lock count that keeps a server alive.
class ComModule {
public:
    static LONG Lock();
    static LONG Unlock();
    static LONG LockCount();
    // Called (on the unlocking thread) when the count drops to zero; a local server posts its quit here.
    static void SetOnLastUnlock(void (*fn)());
    static HINSTANCE Instance();
    static void SetInstance(HINSTANCE h);
    // Live objects keep a library loaded (the default). A local server counts only its
    // clients' strong connections and LockServer, so that it can end when they leave.
    static void SetObjectsLockModule(bool lock);
    static void ObjectCreated();
    static void ObjectDestroyed();
};

struct QiEntry {
    const IID* iid;
    ptrdiff_t offset;
};

// Base of every class: what the QueryInterface table works from, plus the optional steps.
class ComObjectRoot {
public:
    // Runs once after construction with a temporary reference held; a failure destroys the object.
    HRESULT FinalConstruct() { return S_OK; }
    // Runs first in the destructor of the wrapper, while the object is still whole.
    void FinalRelease() {}

protected:
    static HRESULT QueryFromTable(void* self, const QiEntry* table, REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!table || !table[0].iid) return E_NOINTERFACE;
        IUnknown* unk = reinterpret_cast<IUnknown*>(static_cast<char*>(self) + table[0].offset);
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = unk;
        } else {
            for (const QiEntry* e = table; e->iid; ++e) {
                if (IsEqualIID(riid, *e->iid)) {
                    *ppv = static_cast<char*>(self) + e->offset;
                    break;
                }
            }
        }
        if (!*ppv) return E_NOINTERFACE;
        static_cast<IUnknown*>(*ppv)->AddRef();
        return S_OK;
    }
};

#define COM_OFFSET_OF(Class, Iface) \
    (reinterpret_cast<char*>(static_cast<Iface*>(reinterpret_cast<Class*>(0x1000))) - reinterpret_cast<char*>(0x1000))

#define BEGIN_COM_MAP(Class)                                                  \
    using ComMapClass = Class;                                                \
    HRESULT InternalQueryInterface(REFIID riid, void** ppv) {                 \
        return QueryFromTable(this, ComMapTable(), riid, ppv);                \
    }                                                                         \
    IUnknown* InternalUnknown() {                                             \
        return reinterpret_cast<IUnknown*>(reinterpret_cast<char*>(this) + ComMapTable()[0].offset); \
    }                                                                         \
    static const ::velmora::QiEntry* ComMapTable() {                          \
        static const ::velmora::QiEntry table[] = {
// An interface reached directly.
#define COM_INTERFACE(Iface) {&__uuidof(Iface), COM_OFFSET_OF(ComMapClass, Iface)},
// An interface reached through one of its derived interfaces (IDispatch through a dual one).
#define COM_INTERFACE2(Iface, Through) {&__uuidof(Iface), COM_OFFSET_OF(ComMapClass, Through)},
// An interface identifier answered by another interface's pointer.
#define COM_INTERFACE_IID(iid, Through) {&(iid), COM_OFFSET_OF(ComMapClass, Through)},
#define END_COM_MAP()          \
            {nullptr, 0}};     \
        return table;          \
    }

// IUnknown around a class: its QueryInterface table and an interlocked reference count.
// Self is the final wrapper, whose destructor runs at the last release.
template <class T, class Self>
class ComObjectBase : public T {
public:
    using T::T;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return T::InternalQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete static_cast<Self*>(this);
        return n;
    }

protected:
    std::atomic<ULONG> refs_{0};
};

// The ordinary wrapper: counts as a live object of the module while it lives.
template <class T>
class ComObject final : public ComObjectBase<T, ComObject<T>> {
public:
    template <class... Args>
    explicit ComObject(Args&&... args) : ComObjectBase<T, ComObject<T>>(std::forward<Args>(args)...) {
        ComModule::ObjectCreated();
    }
    ~ComObject() {
        T::FinalRelease();
        ComModule::ObjectDestroyed();
    }

    // Makes an object with one reference held by *out, after its FinalConstruct succeeded.
    template <class... Args>
    static HRESULT Create(ComObject** out, Args&&... args) {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComObject* p = new (std::nothrow) ComObject(std::forward<Args>(args)...);
        if (!p) return E_OUTOFMEMORY;
        p->AddRef();
        HRESULT hr = p->FinalConstruct();
        if (FAILED(hr)) {
            p->Release();
            return hr;
        }
        *out = p;
        return S_OK;
    }
    template <class... Args>
    static HRESULT CreateInstance(REFIID riid, void** ppv, Args&&... args) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        ComObject* p = nullptr;
        RETURN_IF_FAILED(Create(&p, std::forward<Args>(args)...));
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
};

// What every class factory shares: it lives for the whole process and holds no module lock.
class ClassFactoryBase : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) ComModule::Lock(); else ComModule::Unlock();
        return S_OK;
    }
};

// Standard class factory for classes of the module's object table.
template <class T>
class ClassFactory final : public ClassFactoryBase {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            return ComObject<T>::CreateInstance(riid, ppv);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    static IClassFactory* Get() {
        static ClassFactory factory;
        return &factory;
    }
};

template <class T> class CCustomComClassFactorySingleton;

// Wrapper of a singleton class: clears the factory's cache slot when it dies.
template <class T>
class CCustomComObject final : public ComObjectBase<T, CCustomComObject<T>> {
public:
    CCustomComObject() { ComModule::ObjectCreated(); }
    ~CCustomComObject() {
        T::FinalRelease();
        CCustomComClassFactorySingleton<T>::Forget(this);
        ComModule::ObjectDestroyed();
    }
    // A reference only while the object is alive: a count that reached zero stays zero.
    bool TryAddRef() {
        ULONG n = this->refs_.load();
        while (n != 0) {
            if (this->refs_.compare_exchange_weak(n, n + 1)) return true;
        }
        return false;
    }
};

// Class factory that hands out one object per class and process. The slot holds no reference:
// the object lives as long as its clients do, and a later request after its end makes a new one.
template <class T>
class CCustomComClassFactorySingleton final : public ClassFactoryBase {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        CritSecLock lock(Lock());
        // A slot whose object is already dying counts as empty; its destructor will not clear
        // a slot that has moved on to a newer object.
        CCustomComObject<T>* obj = Slot();
        if (obj && obj->TryAddRef()) {
            HRESULT hr = obj->QueryInterface(riid, ppv);
            obj->Release();
            return hr;
        }
        Slot() = nullptr;
        try {
            obj = new CCustomComObject<T>();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        obj->AddRef();
        HRESULT hr = obj->FinalConstruct();
        if (hr != S_OK) {
            obj->Release();
            return FAILED(hr) ? hr : E_FAIL;
        }
        Slot() = obj;
        hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    static IClassFactory* Get() {
        static CCustomComClassFactorySingleton factory;
        return &factory;
    }
    // The live object, if there is one, without making it.
    static HRESULT FindExisting(REFIID riid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        CritSecLock lock(Lock());
        CCustomComObject<T>* obj = Slot();
        if (!obj || !obj->TryAddRef()) return S_FALSE;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        obj->Release();
        return hr;
    }
    // Whether an object is in the slot, alive or still ending (its destructor has not finished).
    static bool Occupied() {
        CritSecLock lock(Lock());
        return Slot() != nullptr;
    }
    static void Forget(CCustomComObject<T>* obj) {
        CritSecLock lock(Lock());
        if (Slot() == obj) Slot() = nullptr;
    }

private:
    static CritSec& Lock() {
        static CritSec cs;
        return cs;
    }
    static CCustomComObject<T>*& Slot() {
        static CCustomComObject<T>* slot = nullptr;
        return slot;
    }
};

// One row of a module's class table.
struct ClassEntry {
    const CLSID* clsid;
    IClassFactory* (*factory)();
};

#define CLASS_ENTRY(clsid, Class) {&(clsid), &::velmora::ClassFactory<Class>::Get}
#define SINGLETON_CLASS_ENTRY(clsid, Class) {&(clsid), &::velmora::CCustomComClassFactorySingleton<Class>::Get}

// DllGetClassObject for a table ended by a null row.
HRESULT GetClassObjectFromTable(const ClassEntry* table, REFCLSID clsid, REFIID riid, void** ppv);

// A local server's class objects, registered for multiple use while it runs.
class ClassObjectRegistration {
public:
    ~ClassObjectRegistration() { Revoke(); }
    HRESULT Register(const ClassEntry* table, DWORD context = CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER);
    void Revoke();

private:
    DWORD cookies_[64] = {};
    int count_ = 0;
};

}  // namespace velmora
