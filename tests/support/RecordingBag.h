// A property bag that records what an object saves into it, in the order it was written, as
// "NAME=TYPE:value" entries. The service's bag matches names by their constant, not their text,
// so a name that is none of the known constants is marked with a leading '?'.
#pragma once
#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>

#include <string>
#include <vector>

class RecordingBag : public IPropertyBag {
public:
    explicit RecordingBag(std::vector<const wchar_t*> known) : known_(std::move(known)) {}

    // The entries written so far, separated by single spaces.
    std::string Entries() const {
        std::string all;
        for (const std::string& entry : entries_) all += (all.empty() ? "" : " ") + entry;
        return all;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
            *ppv = static_cast<IPropertyBag*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(LPCOLESTR, VARIANT*, IErrorLog*) override { return E_INVALIDARG; }
    STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
        bool isKnown = false;
        for (const wchar_t* k : known_) isKnown = isKnown || k == name;
        entries_.push_back((isKnown ? "" : "?") + Narrow(name) + "=" + TypeName(V_VT(value)) + ":" + Text(*value));
        return S_OK;
    }

private:
    static std::string Narrow(const wchar_t* text) {
        std::string out;
        for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
        return out;
    }
    static std::string TypeName(VARTYPE vt) {
        switch (vt) {
        case VT_EMPTY: return "EMPTY";
        case VT_I4: return "I4";
        case VT_UI4: return "UI4";
        case VT_UI2: return "UI2";
        case VT_BOOL: return "BOOL";
        case VT_BSTR: return "BSTR";
        default: return std::to_string(vt);
        }
    }
    static std::string Text(const VARIANT& value) {
        if (V_VT(&value) == VT_BSTR && !V_BSTR(&value)) return "(null)";
        VARIANT text;
        VariantInit(&text);
        if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&value), 0, VT_BSTR))) return "(?)";
        std::string out = Narrow(V_BSTR(&text));
        VariantClear(&text);
        return out;
    }

    std::vector<const wchar_t*> known_;
    std::vector<std::string> entries_;
};
