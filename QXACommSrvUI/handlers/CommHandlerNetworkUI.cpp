/*
 * Settings page of the network handler. put_CommunicationsHandler reads the address, port and key
 * into members, OnInitDialog shows them, and ApplySettings writes the fields back once
 * InvalidFieldMessage accepts them. filling_ keeps the texts set during initialisation from
 * marking the page dirty. keyKnown_ decides whether empty key fields mean "keep the key" or are
 * checked and written.
 */
#include "CommHandlerNetworkUI.h"
#include "SettingsText.h"
#include "../applet/AppletModule.h"
#include "../applet/CommonControls.h"
#include <commctrl.h>
#include <cstdio>

namespace velmora::ui {
namespace {
constexpr int kKeyHalfChars = 23;
constexpr WPARAM kMaskCharacter = 0x25CF;  // a black circle

std::string Narrow(BSTR text) {
    if (!text) return {};
    // The size returned counts the terminator: "abc" gives 4, which makes a string of 3
    // characters, and the second call's terminator lands on the string's own. An empty text gives
    // 1 and needs no second call.
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], size, nullptr, nullptr);
    return out;
}
}  // namespace

CQXACommHandlerNetworkUI::CQXACommHandlerNetworkUI() {
    InitControls(ICC_INTERNET_CLASSES);
}

STDMETHODIMP CQXACommHandlerNetworkUI::put_CommunicationsHandler(IDispatch* handler) {
    if (!handler) {
        handler_.Reset();
        return S_OK;
    }
    ComPtr<IQXACommHandlerNetwork> network;
    RETURN_IF_FAILED(handler->QueryInterface(__uuidof(IQXACommHandlerNetwork), network.ReceiveVoid()));
    Bstr address, key;
    if (SUCCEEDED(network->get_Address(address.Receive()))) address_ = Narrow(address.Get());
    Variant port;
    // A port that does not convert to an unsigned number leaves port_ as it was.
    if (SUCCEEDED(network->get_Port(port.Receive())) && SUCCEEDED(VariantChangeType(port.Get(), port.Get(), 0, VT_UI4)))
        port_ = V_UI4(port.Get());
    // A key the service did not return, or one that does not parse, leaves keyKnown_ false and the
    // key fields empty.
    keyKnown_ = SUCCEEDED(network->get_PrivateKey(key.Receive())) && SUCCEEDED(ParseKeyText(Narrow(key.Get()), key_));
    handler_ = network;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerNetworkUI::get_CommunicationsHandler(IDispatch** handler) {
    if (!handler) return E_INVALIDARG;
    *handler = nullptr;
    if (!handler_) return E_UNEXPECTED;
    return handler_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(handler));
}

UINT CQXACommHandlerNetworkUI::DialogId() const { return IDD_NETWORK_SETTINGS; }
UINT CQXACommHandlerNetworkUI::TitleString() const { return IDS_NETWORK_PAGE_TITLE; }

void CQXACommHandlerNetworkUI::OnInitDialog() {
    filling_ = true;
    HWND window = Window();
    DWORD number = 0;
    // An address that is no dotted IPv4 address shows as an empty field, never as another one.
    if (ParseAddress(address_, &number))
        SendDlgItemMessageA(window, IDC_NETWORK_ADDRESS, IPM_SETADDRESS, 0, static_cast<LPARAM>(number));
    else
        SendDlgItemMessageA(window, IDC_NETWORK_ADDRESS, IPM_CLEARADDRESS, 0, 0);
    char port[16];
    snprintf(port, sizeof port, "%lu", static_cast<unsigned long>(port_));
    SetDlgItemTextA(window, IDC_NETWORK_PORT, port);
    // Five digits hold every UDP port up to 65535.
    SendDlgItemMessageA(window, IDC_NETWORK_PORT, EM_LIMITTEXT, 5, 0);
    SetDlgItemTextA(window, IDC_NETWORK_KEY_1, keyKnown_ ? KeyHalfText(key_, 0).c_str() : "");
    SetDlgItemTextA(window, IDC_NETWORK_KEY_2, keyKnown_ ? KeyHalfText(key_, 8).c_str() : "");
    SendDlgItemMessageA(window, IDC_NETWORK_KEY_1, EM_LIMITTEXT, kKeyHalfChars, 0);
    SendDlgItemMessageA(window, IDC_NETWORK_KEY_2, EM_LIMITTEXT, kKeyHalfChars, 0);
    CheckDlgButton(window, IDC_NETWORK_SHOW_KEY, BST_UNCHECKED);
    ShowKey(false);
    filling_ = false;
}

void CQXACommHandlerNetworkUI::ShowKey(bool show) {
    for (int id : {IDC_NETWORK_KEY_1, IDC_NETWORK_KEY_2}) {
        HWND edit = GetDlgItem(Window(), id);
        // Zero shows the text as typed. The mask is a wide character, hence the wide message, and
        // the redraw makes the change visible at once.
        SendMessageW(edit, EM_SETPASSWORDCHAR, show ? 0 : kMaskCharacter, 0);
        InvalidateRect(edit, nullptr, TRUE);
    }
}

bool CQXACommHandlerNetworkUI::KeyFieldsEmpty() {
    return ItemText(IDC_NETWORK_KEY_1, kKeyHalfChars).empty() && ItemText(IDC_NETWORK_KEY_2, kKeyHalfChars).empty();
}

void CQXACommHandlerNetworkUI::OnCommand(WORD id, WORD code) {
    if (id == IDC_NETWORK_SHOW_KEY && code == BN_CLICKED) {
        ShowKey(IsDlgButtonChecked(Window(), IDC_NETWORK_SHOW_KEY) == BST_CHECKED);
        return;
    }
    // Edits made by OnInitDialog itself are ignored through filling_.
    if (code == EN_CHANGE && !filling_) SetDirty(true);
}

UINT CQXACommHandlerNetworkUI::InvalidFieldMessage() {
    DWORD number = 0;
    // The address control reports how many of its four fields hold a value; any count below 4 is a
    // bad address.
    if (SendDlgItemMessageA(Window(), IDC_NETWORK_ADDRESS, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&number)) != 4)
        return IDS_BAD_ADDRESS;
    DWORD port = 0;
    if (!ParsePort(ItemText(IDC_NETWORK_PORT, 33), &port)) return IDS_BAD_PORT;
    // With no key read and nothing typed, the key is valid as it stands; otherwise both halves
    // must parse.
    if (!keyKnown_ && KeyFieldsEmpty()) return 0;
    BYTE half[8];
    if (!ParseKeyHalf(ItemText(IDC_NETWORK_KEY_1, kKeyHalfChars), half) ||
        !ParseKeyHalf(ItemText(IDC_NETWORK_KEY_2, kKeyHalfChars), half))
        return IDS_BAD_KEY;
    return 0;
}

void CQXACommHandlerNetworkUI::ApplySettings() {
    // What does not parse is not written: the handler keeps its value.
    if (!handler_ || InvalidFieldMessage()) return;
    // The handler is disconnected before its address, port and key are replaced.
    handler_->Disconnect();
    DWORD number = 0;
    SendDlgItemMessageA(Window(), IDC_NETWORK_ADDRESS, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&number));
    // address_ is rebuilt from the control's number, so it holds exactly what is written to the
    // handler.
    address_ = AddressText(number);
    Bstr address(std::wstring(address_.begin(), address_.end()).c_str());
    handler_->put_Address(address.Get());
    // InvalidFieldMessage has already accepted this text, so port_ receives the parsed value.
    ParsePort(ItemText(IDC_NETWORK_PORT, 33), &port_);
    VARIANT port;
    V_VT(&port) = VT_UI4;
    V_UI4(&port) = port_;
    handler_->put_Port(port);
    // A key the service would not show stays as it is, unless the user typed a new one.
    if (!keyKnown_ && KeyFieldsEmpty()) return;
    // The halves are joined with a dash before parsing and writing. keyKnown_ becomes true only
    // when the handler accepts the key.
    std::string text = ItemText(IDC_NETWORK_KEY_1, kKeyHalfChars) + "-" + ItemText(IDC_NETWORK_KEY_2, kKeyHalfChars);
    ParseKeyText(text, key_);
    Bstr key(std::wstring(text.begin(), text.end()).c_str());
    if (SUCCEEDED(handler_->put_PrivateKey(key.Get()))) keyKnown_ = true;
}

}  // namespace velmora::ui
