// RAII holders: interface pointers, BSTR, VARIANT, handles, registry keys, critical sections.
// Ownership reads in the code: Attach/Detach move it in and out, Receive() hands an out slot.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>
#include <winsvc.h>
#include <utility>

namespace velmora {

// Owns one reference. Building a ComPtr from a raw pointer adds a reference, so a pointer that
// already carries one should go in through Attach.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~ComPtr() { Reset(); }
    // Copy-and-swap takes the new reference before the old one is dropped, so assigning a holder
    // to itself keeps its object alive.
    ComPtr& operator=(const ComPtr& o) { ComPtr(o).Swap(*this); return *this; }
    ComPtr& operator=(ComPtr&& o) noexcept { ComPtr(std::move(o)).Swap(*this); return *this; }
    ComPtr& operator=(T* p) { ComPtr(p).Swap(*this); return *this; }

    // p_ is cleared before Release, so code that Release reenters sees this holder as empty.
    void Reset() { if (p_) { T* p = p_; p_ = nullptr; p->Release(); } }
    void Attach(T* p) { Reset(); p_ = p; }
    T* Detach() { T* p = p_; p_ = nullptr; return p; }
    // The current object is released first; whatever the callee stores is then owned without an
    // extra AddRef.
    T** Receive() { Reset(); return &p_; }
    void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
    void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }

    // Hands a new reference to an out parameter.
    HRESULT CopyTo(T** out) const {
        if (!out) return E_POINTER;
        *out = p_;
        // An empty holder copies out null and still returns S_OK.
        if (p_) p_->AddRef();
        return S_OK;
    }
    template <class U>
    HRESULT As(ComPtr<U>* out) const {
        // An empty holder answers E_NOINTERFACE without a call; otherwise *out is reset before
        // QueryInterface fills it.
        if (!p_) return E_NOINTERFACE;
        return p_->QueryInterface(__uuidof(U), out->ReceiveVoid());
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Owns one BSTR or null. Copies use the stored length, so embedded nulls survive a copy.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* s) : s_(s ? SysAllocString(s) : nullptr) {}
    Bstr(const wchar_t* s, UINT len) : s_(SysAllocStringLen(s, len)) {}
    Bstr(const Bstr& o) : s_(o.s_ ? SysAllocStringLen(o.s_, SysStringLen(o.s_)) : nullptr) {}
    Bstr(Bstr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ~Bstr() { SysFreeString(s_); }
    // The parameter is taken by value, so one operator covers both copy and move; the old string
    // is freed when o goes out of scope.
    Bstr& operator=(Bstr o) noexcept { std::swap(s_, o.s_); return *this; }

    // Takes ownership of s after freeing the current string.
    void Reset(BSTR s = nullptr) { SysFreeString(s_); s_ = s; }
    BSTR Detach() { BSTR s = s_; s_ = nullptr; return s; }
    BSTR* Receive() { Reset(); return &s_; }
    BSTR Get() const { return s_; }
    UINT Length() const { return SysStringLen(s_); }
    // A copy for an out parameter; a null string stays null.
    HRESULT CopyTo(BSTR* out) const {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!s_) return S_OK;
        *out = SysAllocStringLen(s_, SysStringLen(s_));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

private:
    BSTR s_ = nullptr;
};

// Owns one VARIANT and clears it on destruction; copies go through VariantCopy, which makes a deep
// copy of the contents.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    Variant(const Variant& o) { VariantInit(&v_); VariantCopy(&v_, const_cast<VARIANT*>(&o.v_)); }
    explicit Variant(const VARIANT& o) { VariantInit(&v_); VariantCopy(&v_, const_cast<VARIANT*>(&o)); }
    explicit Variant(LONG l) { VariantInit(&v_); V_VT(&v_) = VT_I4; V_I4(&v_) = l; }
    explicit Variant(const wchar_t* s) {
        VariantInit(&v_);
        V_VT(&v_) = VT_BSTR;
        V_BSTR(&v_) = SysAllocString(s);
    }
    ~Variant() { VariantClear(&v_); }
    Variant& operator=(const Variant& o) { if (this != &o) VariantCopy(&v_, const_cast<VARIANT*>(&o.v_)); return *this; }

    void Clear() { VariantClear(&v_); }
    // Clears first, so an out parameter never writes over a value that is still live.
    VARIANT* Receive() { VariantClear(&v_); return &v_; }
    VARIANT* Get() { return &v_; }
    const VARIANT* Get() const { return &v_; }
    VARTYPE Type() const { return V_VT(&v_); }
    // The returned VARIANT is the caller's to clear, and this holder is left VT_EMPTY.
    VARIANT Detach() { VARIANT r = v_; VariantInit(&v_); return r; }

private:
    VARIANT v_;
};

// A VARIANT argument as its value: a script passes its variables by reference (VT_BYREF |
// VT_VARIANT, possibly more than once over), some clients VT_BYREF | a type. Holds what they
// refer to; any other argument is used as it stands.
class ArgValue {
public:
    // Follows at most 8 VARIANT references. VT_BYREF|VT_VARIANT pointing to VT_BYREF|VT_VARIANT
    // pointing to VT_I4 leaves value_ on the caller's VT_I4, with no copy made. A final
    // VT_BYREF|VT_I4 is copied into copy_ instead, and a failed copy leaves value_ on an empty
    // copy_.
    explicit ArgValue(const VARIANT& arg) : value_(&arg) {
        for (int depth = 0; depth < 8 && V_VT(value_) == (VT_BYREF | VT_VARIANT); ++depth) {
            if (!V_VARIANTREF(value_)) {
                // copy_ is still VT_EMPTY here, so the argument reads as empty.
                value_ = copy_.Get();  // a reference to nothing is no value
                return;
            }
            value_ = V_VARIANTREF(value_);
        }
        if (V_VT(value_) & VT_BYREF) {
            VARIANT* copy = copy_.Receive();
            value_ = SUCCEEDED(VariantCopyInd(copy, const_cast<VARIANT*>(value_))) ? copy : copy_.Receive();
        }
    }
    // Not copyable, because value_ may point into this object's own copy_.
    ArgValue(const ArgValue&) = delete;
    ArgValue& operator=(const ArgValue&) = delete;
    const VARIANT& operator*() const { return *value_; }
    const VARIANT* Get() const { return value_; }
    // Writes go either into the caller's own VARIANT or into copy_, whichever value_ points at.
    VARIANT* Mutable() const { return const_cast<VARIANT*>(value_); }

private:
    const VARIANT* value_;
    Variant copy_;
};

// Null and INVALID_HANDLE_VALUE both count as no handle, and neither is ever closed.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    // A swap: the handle this held is closed when o is destroyed.
    UniqueHandle& operator=(UniqueHandle&& o) noexcept { std::swap(h_, o.h_); return *this; }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    void Reset(HANDLE h = nullptr) {
        if (Valid()) CloseHandle(h_);
        h_ = h;
    }
    HANDLE Get() const { return h_; }
    HANDLE Detach() { HANDLE h = h_; h_ = nullptr; return h; }
    bool Valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return Valid(); }

private:
    HANDLE h_ = nullptr;
};

// Owns one open registry key and closes it on Reset or destruction; Receive closes any current key
// before handing out its slot.
class UniqueHKey {
public:
    UniqueHKey() = default;
    UniqueHKey(UniqueHKey&& o) noexcept : k_(o.k_) { o.k_ = nullptr; }
    UniqueHKey(const UniqueHKey&) = delete;
    UniqueHKey& operator=(const UniqueHKey&) = delete;
    ~UniqueHKey() { Reset(); }
    void Reset() { if (k_) RegCloseKey(k_); k_ = nullptr; }
    HKEY* Receive() { Reset(); return &k_; }
    HKEY Get() const { return k_; }
    explicit operator bool() const { return k_ != nullptr; }

private:
    HKEY k_ = nullptr;
};

// A handle of the service control manager or of a service.
class UniqueScHandle {
public:
    // Closes the handle on destruction unless it is null; it cannot be copied, and it has no way
    // to release ownership.
    explicit UniqueScHandle(SC_HANDLE h = nullptr) : h_(h) {}
    ~UniqueScHandle() { if (h_) CloseServiceHandle(h_); }
    UniqueScHandle(const UniqueScHandle&) = delete;
    UniqueScHandle& operator=(const UniqueScHandle&) = delete;
    SC_HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// Wraps a CRITICAL_SECTION, which must not be moved or copied once initialized. The same thread
// may enter it again while it already holds it.
class CritSec {
public:
    CritSec() { InitializeCriticalSection(&cs_); }
    ~CritSec() { DeleteCriticalSection(&cs_); }
    CritSec(const CritSec&) = delete;
    CritSec& operator=(const CritSec&) = delete;
    void Enter() { EnterCriticalSection(&cs_); }
    bool TryEnter() { return TryEnterCriticalSection(&cs_) != FALSE; }
    void Leave() { LeaveCriticalSection(&cs_); }

private:
    CRITICAL_SECTION cs_;
};

// Enters on construction and leaves on destruction, so every return path leaves the section.
class CritSecLock {
public:
    explicit CritSecLock(CritSec& cs) : cs_(cs) { cs_.Enter(); }
    ~CritSecLock() { cs_.Leave(); }
    CritSecLock(const CritSecLock&) = delete;
    CritSecLock& operator=(const CritSecLock&) = delete;

private:
    CritSec& cs_;
};

// Leaves the apartment it entered, on every path.
class ComApartment {
public:
    // Any success result, including S_FALSE when the thread is already in that apartment, needs
    // one CoUninitialize; a failed CoInitializeEx is not balanced.
    explicit ComApartment(DWORD model = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
    ~ComApartment() { if (SUCCEEDED(hr_)) CoUninitialize(); }
    HRESULT Result() const { return hr_; }

private:
    HRESULT hr_;
};

}  // namespace velmora

// Evaluates expr once and returns its HRESULT from the enclosing function when it failed.
#define RETURN_IF_FAILED(expr)                 \
    do {                                       \
        HRESULT hr_rif_ = (expr);              \
        if (FAILED(hr_rif_)) return hr_rif_;   \
    } while (0)

// Returns hr from the enclosing function when cond holds.
#define RETURN_HR_IF(hr, cond)            \
    do {                                  \
        if (cond) return (hr);            \
    } while (0)
