// CQXAServer: web-page logins and logouts; the sessions themselves are SessionList's.
#include "QXAServer.h"

using namespace velmora;

namespace {

// The codes collection's entry in GetCollection, the same index the name records use for codes.
constexpr int kCodesEntry = 7;

// Fails with E_FAIL on an item that is not a dispatch or holds a null one, so an empty slot never
// reaches QueryInterface.
HRESULT ElementOf(const VARIANT& item, ComPtr<IQXACollectionElement>* element) {
    if (V_VT(&item) != VT_DISPATCH || !V_DISPATCH(&item)) return E_FAIL;
    return V_DISPATCH(&item)->QueryInterface(__uuidof(IQXACollectionElement), element->ReceiveVoid());
}

// The ID is converted to VT_I4, so an ID of any type that converts is accepted; a read or
// conversion failure is passed up.
HRESULT IdOf(IQXACollectionElement* element, LONG* id) {
    Variant value, number;
    RETURN_IF_FAILED(element->get_ID(value.Get()));
    RETURN_IF_FAILED(VariantChangeType(number.Get(), value.Get(), 0, VT_I4));
    *id = V_I4(number.Get());
    return S_OK;
}

}  // namespace

// Walks the codes by position 1 to count, skipping any item that is not an element or whose ID or
// name cannot be read; a missing or empty codes collection gives kBadUserOrCode instead of an
// empty list.
HRESULT CQXAServer::CodeUsers(std::vector<CodeUser>* users) {
    users->clear();
    ComPtr<IDispatch> entry;
    ComPtr<IQXACollection> codes;
    if (FAILED(GetCollection(kCodesEntry, entry.Receive())) || FAILED(entry.As(&codes))) return kBadUserOrCode;
    long count = 0;
    if (FAILED(codes->get_Count(&count)) || count < 1) return kBadUserOrCode;
    for (long i = 1; i <= count; ++i) {
        Variant position{LONG(i)}, missing, item;
        V_VT(missing.Get()) = VT_ERROR;
        V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
        ComPtr<IQXACollectionElement> element;
        if (codes->Item(*position.Get(), *missing.Get(), item.Get()) != S_OK || FAILED(ElementOf(*item.Get(), &element)))
            continue;
        CodeUser user{0, L""};
        Bstr name;
        if (FAILED(IdOf(element.Get(), &user.id)) || FAILED(element->get_Name(name.Receive()))) continue;
        user.name.assign(name.Get() ? name.Get() : L"", name.Length());
        users->push_back(std::move(user));
    }
    return S_OK;
}

// Finds the code by its name as the key; S_FALSE leaves *id untouched.
HRESULT CQXAServer::UserNumberOf(const std::wstring& name, BYTE* id) {
    ComPtr<IDispatch> entry;
    ComPtr<IQXACollection> codes;
    RETURN_IF_FAILED(GetCollection(kCodesEntry, entry.Receive()));
    RETURN_IF_FAILED(entry.As(&codes));
    Variant key{name.c_str()}, missing, item;
    V_VT(missing.Get()) = VT_ERROR;
    V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
    // A name no code has gives the placeholder element (S_FALSE).
    HRESULT hr = codes->Item(*key.Get(), *missing.Get(), item.Get());
    if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
    ComPtr<IQXACollectionElement> element;
    LONG number = 0;
    RETURN_IF_FAILED(ElementOf(*item.Get(), &element));
    RETURN_IF_FAILED(IdOf(element.Get(), &number));
    // Only IDs that fit a byte, with 0 excluded, name a user.
    if (number < 1 || number > 255) return S_FALSE;
    *id = static_cast<BYTE>(number);
    return S_OK;
}

STDMETHODIMP CQXAServer::Login(VARIANT user, VARIANT code, VARIANT* cookie) {
    if (!cookie) return E_POINTER;
    const int modelClass = GetModelClass();
    // Only model classes 9 and 10 log in with the built-in code.
    LoginContext context{&sessions_, modelClass == 9 || modelClass == 10, L"", nullptr};
    if (context.builtInLogin) context.builtInCode = BuiltInLoginCode();
    context.checkUser = [this](const std::wstring& name, const std::wstring& text) {
        const ModelCapabilities* record = GetModelCapabilities();
        std::vector<CodeUser> users;
        if (!record) return kBadUserOrCode;
        RETURN_IF_FAILED(CodeUsers(&users));
        // The setup key packs the code index in the high 16 bits and sikCode in the low ones:
        // index 3 gives (3 << 16) | sikCode.
        auto readCode = [this](USHORT index, VARIANT* stored) {
            Variant item{LONG((ULONG(index) << 16) | sikCode)};
            return SetupItem(*item.Get(), stored);
        };
        // Matching is bounded by the model's CodeCount.
        return MatchUserCode(users, record->CodeCount, readCode, name, text);
    };
    const HRESULT hr = LoginSession(context, user, code, cookie);
    // A failure is reported here as well as returned to the caller.
    if (FAILED(hr)) ReportError(hr);
    return hr;
}

STDMETHODIMP CQXAServer::Logout(VARIANT cookie) { return LogoutSession(sessions_, cookie); }
