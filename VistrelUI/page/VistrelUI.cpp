/*
 * Provides the video settings page. Construction loads the resource library, finds the extension
 * object in the server's extension collection by its localized name, and creates an encoder for
 * listing profiles. AddPages hands out a page description whose procedure reaches this object
 * through g_page. At WM_INITDIALOG the page fills its controls from the extension, and later edits
 * mark the page changed. When a changed page loses activation, the port is checked, every setting
 * is written back through IVistrel, and the extension is stopped and restarted if enabled. The
 * reference AddPages takes is dropped on WM_CLOSE.
 */
#include "VistrelUI.h"
#include "EncoderModel.h"
#include "PortText.h"
#include "QXACommSrv.h"
#include "VistrelResIds.h"
#include "VistrelUIIdl.h"
#include "helpers/CommonHelpers.h"

#include <commctrl.h>
#include <prsht.h>
#include <strmif.h>
#include <uuids.h>
#include <string>
#include <vector>

using velmora::AutomationObject;
using velmora::Bstr;
using velmora::ComPtr;

namespace names = vistrel::encoder::names;

namespace vistrel::ui {

namespace {

// Set through SetModuleInstance from DllMain. Used for this module's file name and the PROFILES
// folder next to it.
HMODULE g_module = nullptr;
// The page procedure's object, kept from WM_INITDIALOG on.
CVistrelUI* g_page = nullptr;

constexpr char kComponent[] = "Vistrel";
constexpr char kFeature[] = "Vistrel Properties Dialog";
constexpr size_t kUrlChars = 2083;
constexpr size_t kPortChars = 5;

// With a buffer length of 0, LoadStringW returns a read-only pointer to the resource text, which
// is not null-terminated, so the text is copied by length.
std::wstring LoadText(HMODULE module, UINT id) {
    const wchar_t* text = nullptr;
    int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? std::wstring(text, static_cast<size_t>(length)) : std::wstring();
}

// Buffer has one extra character for the null. The resize trims at the first null the control
// wrote.
std::wstring ListText(HWND list, LRESULT index) {
    LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR) return std::wstring();
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(wcslen(text.c_str()));
    return text;
}

// The selected entry's text; a list without a selection gives a null string.
Bstr SelectedText(HWND list) {
    Bstr text;
    LRESULT at = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (at != CB_ERR) text.Reset(SysAllocString(ListText(list, at).c_str()));
    return text;
}

// Selects the entry whose text is the whole stored one (without regard to case, as the extension
// matches its profile). A stored name that is not among the
// entries (a device not plugged in now, a profile not installed) is added and selected, so that
// applying the page keeps it rather than writing whatever entry a prefix happened to match.
void SelectStored(HWND list, const wchar_t* stored) {
    // An empty stored name selects entry 0.
    if (!stored || !*stored) {
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        return;
    }
    LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        if (lstrcmpiW(ListText(list, i).c_str(), stored) == 0) {
            SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
            return;
        }
    }
    // CB_ADDSTRING gives a negative value on failure, and then entry 0 is selected instead.
    LRESULT added = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(stored));
    SendMessageW(list, CB_SETCURSEL, added >= 0 ? static_cast<WPARAM>(added) : 0, 0);
}

// Reads at most limit characters. An empty field and a failed read both give an empty string.
std::wstring WindowTextOf(HWND window, size_t limit) {
    std::wstring text(limit + 1, L'\0');
    int got = GetWindowTextW(window, &text[0], static_cast<int>(limit + 1));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

bool Ticked(HWND page, int id) { return IsDlgButtonChecked(page, id) == BST_CHECKED; }

}  // namespace

void SetModuleInstance(HMODULE module) { g_module = module; }

// Resources come first, because the extension's localized name used below is read from them. Any
// failed step fails construction.
HRESULT CVistrelUI::FinalConstruct() {
    char path[MAX_PATH + 1];
    if (FAILED(velmora::GetResourceLibraryPath(g_module, "VistrelRes.DLL", path, sizeof path))) return E_FAIL;
    // A library of resources only: loading it runs nothing.
    resources_ = LoadLibraryA(path);
    if (!resources_) return E_FAIL;
    velmora::SetComponentResourceModule(resources_);

    ComPtr<IQXAServer> server;
    RETURN_IF_FAILED(CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_ALL, IID_IQXAServer, server.ReceiveVoid()));
    ComPtr<IDispatch> extensionsDispatch;
    ComPtr<ICollection> extensions;
    RETURN_IF_FAILED(server->get_Extensions(extensionsDispatch.Receive()));
    if (!extensionsDispatch) return E_FAIL;
    RETURN_IF_FAILED(extensionsDispatch.As(&extensions));
    // The name variant holds the localized extension name. A VT_ERROR key with
    // DISP_E_PARAMNOTFOUND marks the second argument as omitted.
    VARIANT name, key;
    V_VT(&name) = VT_BSTR;
    V_BSTR(&name) = SysAllocString(LoadText(resources_, IDS_VISTREL_NAME).c_str());
    V_VT(&key) = VT_ERROR;
    V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
    velmora::Variant item;
    HRESULT hr = extensions->Item(name, key, item.Receive());
    // Cleared before hr is checked, so the name string is freed on the failure path too.
    VariantClear(&name);
    // The item must be a non-null interface pointer before it is queried for IVistrel.
    if (FAILED(hr) || (item.Type() != VT_DISPATCH && item.Type() != VT_UNKNOWN) || !V_UNKNOWN(item.Get())) return E_FAIL;
    if (FAILED(V_UNKNOWN(item.Get())->QueryInterface(__uuidof(IVistrel), vistrel_.ReceiveVoid())) || !vistrel_) return E_FAIL;

    ComPtr<IUnknown> created, version9;
    RETURN_IF_FAILED(CoCreateInstance(encoder::kClsidEncoder, nullptr, CLSCTX_ALL, encoder::kIidEncoder,
                                      created.ReceiveVoid()));
    RETURN_IF_FAILED(AutomationObject::From(created.Get(), &encoder_));
    // The version-9 encoder answers its second interface when created in-process.
    version9_ = SUCCEEDED(created->QueryInterface(encoder::kIidEncoder2, version9.ReceiveVoid()));
    return S_OK;
}

STDMETHODIMP CVistrelUI::AddPages(LPFNSVADDPROPSHEETPAGE addPage, LPARAM lParam) {
    if (!addPage) return E_POINTER;
    // The page keeps this object for its life.
    InternalUnknown()->AddRef();
    PROPSHEETPAGEA page = {};
    page.dwSize = PROPSHEETPAGEA_V1_SIZE;
    page.dwFlags = 0;
    page.hInstance = resources_;
    page.pszTemplate = MAKEINTRESOURCEA(IDD_VISTREL_PAGE);
    page.pfnDlgProc = &CVistrelUI::PageProc;
    // Carries this object to WM_INITDIALOG, where PageProc reads it back from the description's
    // lParam.
    page.lParam = reinterpret_cast<LPARAM>(this);
    // The applet's contract takes the whole description in place of a page handle.
    if (addPage(reinterpret_cast<HPROPSHEETPAGE>(&page), lParam)) return S_OK;
    InternalUnknown()->Release();
    return E_FAIL;
}

STDMETHODIMP CVistrelUI::ReplacePage(EXPPS, LPFNSVADDPROPSHEETPAGE, LPARAM) { return E_NOTIMPL; }

// Reads the type info from this module's own embedded type library without registering it.
STDMETHODIMP CVistrelUI::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(g_module, path, MAX_PATH);
    ComPtr<ITypeLib> library;
    RETURN_IF_FAILED(LoadTypeLibEx(path, REGKIND_NONE, library.Receive()));
    return library->GetTypeInfoOfGuid(CLSID_CVistrelUI, info);
}

INT_PTR CALLBACK CVistrelUI::PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        const auto* description = reinterpret_cast<const PROPSHEETPAGEA*>(lParam);
        // Later messages reach the object only through g_page; with no description, every later
        // message is passed over.
        g_page = description ? reinterpret_cast<CVistrelUI*>(description->lParam) : nullptr;
        if (g_page) g_page->InitPage(page);
        return TRUE;
    }
    case WM_COMMAND: {
        // Notifications sent while InitPage fills the controls are ignored, so filling does not
        // mark the page changed.
        if (!g_page || g_page->initialising_) return TRUE;
        WORD code = HIWORD(wParam);
        if (code == BN_CLICKED || code == EN_CHANGE) {
            g_page->MarkModified(page);
        } else if (code == CBN_SELCHANGE) {
            if (LOWORD(wParam) == IDC_VISTREL_PROFILE) g_page->ShowProfileDescription(page);
            g_page->MarkModified(page);
        }
        return TRUE;
    }
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // Only PSN_KILLACTIVE is handled; other notifications return FALSE.
        if (!g_page || !header || header->code != PSN_KILLACTIVE) return FALSE;
        // Leaving a page the user did not change writes nothing and restarts nothing.
        if (!g_page->modified_) {
            SetWindowLongPtrW(page, DWLP_MSGRESULT, 0);
            return FALSE;
        }
        long port = 0;
        // A nonzero message result keeps the page active, so the user can correct the port.
        // modified_ stays set.
        if (!g_page->Validate(page, &port)) {
            SetWindowLongPtrW(page, DWLP_MSGRESULT, 2);
            return TRUE;
        }
        // Apply comes before Restart, so the extension restarts with the new settings. modified_
        // is cleared only after both.
        g_page->Apply(page, port);
        g_page->Restart();
        g_page->modified_ = false;
        SetWindowLongPtrW(page, DWLP_MSGRESULT, 0);
        return FALSE;
    }
    case WM_CLOSE:
        if (g_page) {
            // g_page is cleared before the release, so messages arriving afterwards no longer
            // reach the released object.
            CVistrelUI* self = g_page;
            g_page = nullptr;
            self->InternalUnknown()->Release();
        }
        return FALSE;
    }
    return FALSE;
}

void CVistrelUI::MarkModified(HWND page) {
    // PSM_CHANGED tells the sheet the page changed. modified_ is what PSN_KILLACTIVE checks.
    SendMessageW(GetParent(page), PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0);
    modified_ = true;
}

void CVistrelUI::InitPage(HWND page) {
    // Filling the fields sends the same notifications as the user's edits.
    initialising_ = true;
    ComPtr<ICreateDevEnum> devices;
    if (SUCCEEDED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                   devices.ReceiveVoid()))) {
        HWND video = GetDlgItem(page, IDC_VISTREL_VIDEO_INPUT);
        // Each list is filled before its stored name is selected. If the device enumerator cannot
        // be created, both lists stay empty.
        FillDeviceList(video, devices.Get(), CLSID_VideoInputDeviceCategory);
        Bstr stored;
        if (SUCCEEDED(vistrel_->get_VideoInput(stored.Receive()))) SelectStored(video, stored.Get());
        HWND audio = GetDlgItem(page, IDC_VISTREL_AUDIO_INPUT);
        FillDeviceList(audio, devices.Get(), CLSID_AudioInputDeviceCategory);
        Bstr storedAudio;
        if (SUCCEEDED(vistrel_->get_AudioInput(storedAudio.Receive()))) SelectStored(audio, storedAudio.Get());
    }
    // The profile list and its description are filled only when an encoder object exists.
    if (encoder_) {
        HWND profiles = GetDlgItem(page, IDC_VISTREL_PROFILE);
        FillProfileList(profiles);
        Bstr stored;
        if (SUCCEEDED(vistrel_->get_ConfigurationProfile(stored.Receive()))) SelectStored(profiles, stored.Get());
        ShowProfileDescription(page);
    }
    Bstr url;
    if (SUCCEEDED(vistrel_->get_BroadcastURL(url.Receive())))
        SetDlgItemTextW(page, IDC_VISTREL_URL, url.Get() ? url.Get() : L"");
    long port = 0;
    if (SUCCEEDED(vistrel_->get_Port(&port))) SetDlgItemTextW(page, IDC_VISTREL_PORT, std::to_wstring(port).c_str());
    VARIANT_BOOL flag = VARIANT_FALSE;
    if (SUCCEEDED(vistrel_->get_Enabled(&flag)) && flag == VARIANT_TRUE) CheckDlgButton(page, IDC_VISTREL_ENABLED, BST_CHECKED);
    flag = VARIANT_FALSE;
    if (SUCCEEDED(vistrel_->get_AutoStart(&flag)) && flag == VARIANT_TRUE)
        CheckDlgButton(page, IDC_VISTREL_AUTOSTART, BST_CHECKED);

    HWND tuner = GetDlgItem(page, IDC_VISTREL_TUNER_MODE);
    const std::wstring cable = LoadText(resources_, IDS_VISTREL_TUNER_CABLE);
    const std::wstring antenna = LoadText(resources_, IDS_VISTREL_TUNER_ANTENNA);
    LRESULT cableAt = SendMessageW(tuner, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(cable.c_str()));
    LRESULT antennaAt = SendMessageW(tuner, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(antenna.c_str()));
    long mode = 0;
    // Only mode 1 selects antenna. Any other value, or a failed read, selects cable; Apply writes
    // 1 or 0 to match.
    bool isAntenna = SUCCEEDED(vistrel_->get_TunerMode(&mode)) && mode == 1;
    SendMessageW(tuner, CB_SETCURSEL, static_cast<WPARAM>(isAntenna ? antennaAt : cableAt), 0);

    // Reset after filling, so the page starts unchanged whatever the fill did.
    modified_ = false;
    initialising_ = false;
}

void CVistrelUI::FillDeviceList(HWND list, ICreateDevEnum* devices, REFCLSID category) {
    const std::wstring none = LoadText(resources_, IDS_VISTREL_NO_DEVICE);
    const std::wstring unnamed = LoadText(resources_, IDS_VISTREL_UNNAMED_DEVICE);
    // The "no device" entry is added first, so the list has an entry even when enumeration finds
    // nothing or fails.
    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(none.c_str()));
    ComPtr<IEnumMoniker> monikers;
    // S_FALSE: the category is empty.
    if (devices->CreateClassEnumerator(category, monikers.Receive(), 0) != S_OK || !monikers) return;
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.Receive(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        VARIANT friendly;
        VariantInit(&friendly);
        // Any failure, or a name that is not a string, gives the unnamed-device text instead.
        bool named = SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.ReceiveVoid())) &&
                     SUCCEEDED(bag->Read(L"FriendlyName", &friendly, nullptr)) && V_VT(&friendly) == VT_BSTR;
        const wchar_t* text = named && V_BSTR(&friendly) ? V_BSTR(&friendly) : unnamed.c_str();
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        // Frees the name string. Resetting the moniker leaves Receive an empty pointer for the
        // next Next call.
        VariantClear(&friendly);
        moniker.Reset();
    }
}

void CVistrelUI::FillProfileList(HWND list) {
    AutomationObject profiles;
    HRESULT hr = encoder_.GetObject(names::kProfileCollection, &profiles);
    if (FAILED(hr)) {
        velmora::WriteServerLogError(kComponent, kFeature, "Initializing Profiles List: get_ProfileCollection FAILURE",
                                     resources_, hr);
        return;
    }
    // Stays all empty unless version9_ is set, and then no profile is filtered out.
    std::wstring hidden[3];
    if (version9_) {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(g_module, path, MAX_PATH);
        std::wstring folder = path;
        // E.g. C:\X\VistrelUI.dll gives C:\X\PROFILES. Refresh follows, so the collection rereads
        // from that folder.
        folder = folder.substr(0, folder.find_last_of(L'\\') + 1) + L"PROFILES";
        profiles.Put(names::kProfileDirectory, AutomationObject::Text(folder.c_str()));
        profiles.Call(names::kRefresh);
        hidden[0] = LoadText(resources_, IDS_VISTREL_HIDDEN_PROFILE_1);
        hidden[1] = LoadText(resources_, IDS_VISTREL_HIDDEN_PROFILE_2);
        hidden[2] = LoadText(resources_, IDS_VISTREL_HIDDEN_PROFILE_3);
    }
    long count = 0;
    if (FAILED(profiles.GetLong(names::kCount, &count))) return;
    // An item that cannot be fetched is logged and skipped. A profile without a name is skipped
    // silently.
    for (long i = 0; i < count; ++i) {
        AutomationObject profile;
        hr = profiles.CallObject(names::kItem, &profile, {AutomationObject::Long(i)});
        if (FAILED(hr)) {
            velmora::WriteServerLogError(kComponent, kFeature, "Initializing Profiles List: pProfiles->Item", resources_, hr);
            continue;
        }
        Bstr name;
        if (FAILED(profile.GetString(names::kName, &name)) || !name.Get()) continue;
        bool skip = false;
        for (const auto& text : hidden)
            if (!text.empty() && wcsstr(name.Get(), text.c_str())) skip = true;
        if (!skip) SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.Get()));
    }
}

// Finds the selected name again in the collection, case-insensitively, and shows the first match's
// description. If no profile matches, or it has no description, the text is cleared.
void CVistrelUI::ShowProfileDescription(HWND page) {
    if (!encoder_) return;
    HWND list = GetDlgItem(page, IDC_VISTREL_PROFILE);
    LRESULT at = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (at == CB_ERR) return;
    const std::wstring selected = ListText(list, at);
    AutomationObject profiles;
    long count = 0;
    // If the collection or its count cannot be read, the description shown before stays as it is.
    if (FAILED(encoder_.GetObject(names::kProfileCollection, &profiles)) || FAILED(profiles.GetLong(names::kCount, &count)))
        return;
    std::wstring description;
    for (long i = 0; i < count; ++i) {
        AutomationObject profile;
        Bstr name;
        if (FAILED(profiles.CallObject(names::kItem, &profile, {AutomationObject::Long(i)})) ||
            FAILED(profile.GetString(names::kName, &name)) || !name.Get() || lstrcmpiW(name.Get(), selected.c_str()) != 0)
            continue;
        Bstr text;
        if (SUCCEEDED(profile.GetString(names::kDescription, &text)) && text.Get()) description = text.Get();
        break;
    }
    SetDlgItemTextW(page, IDC_VISTREL_PROFILE_TEXT, description.c_str());
}

// A port that does not parse is refused before anything reaches the extension.
bool CVistrelUI::Validate(HWND page, long* port) {
    // Reads one character past kPortChars, so a sixth digit reaches ParsePortText and is refused.
    // For example, "123456" is refused rather than cut to "12345".
    const std::wstring text = WindowTextOf(GetDlgItem(page, IDC_VISTREL_PORT), kPortChars + 1);
    if (ParsePortText(text.c_str(), port)) return true;
    MessageBoxW(page, LoadText(resources_, IDS_VISTREL_BAD_PORT).c_str(), LoadText(resources_, IDS_VISTREL_NAME).c_str(),
                MB_OK);
    return false;
}

void CVistrelUI::Apply(HWND page, long port) {
    Bstr video = SelectedText(GetDlgItem(page, IDC_VISTREL_VIDEO_INPUT));
    Bstr audio = SelectedText(GetDlgItem(page, IDC_VISTREL_AUDIO_INPUT));
    Bstr profile = SelectedText(GetDlgItem(page, IDC_VISTREL_PROFILE));
    // Only this first call's result is kept; it alone decides the message below.
    HRESULT hr = vistrel_->put_VideoInput(video.Get());
    vistrel_->put_AudioInput(audio.Get());
    vistrel_->put_ConfigurationProfile(profile.Get());
    Bstr tuner = SelectedText(GetDlgItem(page, IDC_VISTREL_TUNER_MODE));
    const std::wstring antenna = LoadText(resources_, IDS_VISTREL_TUNER_ANTENNA);
    // The selection is compared case-insensitively to the antenna text. A match writes 1; anything
    // else, including no selection, writes 0.
    vistrel_->put_TunerMode(tuner.Get() && lstrcmpiW(tuner.Get(), antenna.c_str()) == 0 ? 1 : 0);
    // The URL is read up to kUrlChars characters; longer text is cut off.
    Bstr url(WindowTextOf(GetDlgItem(page, IDC_VISTREL_URL), kUrlChars).c_str());
    vistrel_->put_BroadcastURL(url.Get());
    vistrel_->put_Port(port);
    vistrel_->put_Enabled(Ticked(page, IDC_VISTREL_ENABLED) ? VARIANT_TRUE : VARIANT_FALSE);
    vistrel_->put_AutoStart(Ticked(page, IDC_VISTREL_AUTOSTART) ? VARIANT_TRUE : VARIANT_FALSE);
    // A service that has gone away is said so, once, rather than passed over in silence.
    if (hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
        hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED))
        velmora::ShowErrorMessage(page, hr, "Vistrel", MB_OK | MB_ICONERROR);
}

void CVistrelUI::Restart() {
    // If Stop fails, nothing is restarted. Start gets no server pointer and runs only when Enabled
    // reads true.
    if (FAILED(vistrel_->Stop())) return;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (SUCCEEDED(vistrel_->get_Enabled(&enabled)) && enabled == VARIANT_TRUE) vistrel_->Start(nullptr);
}

}  // namespace vistrel::ui
