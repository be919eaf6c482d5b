/*
 * Settings page of the serial handler. put_CommunicationsHandler reads the port and baud rate into
 * members, and OnInitDialog fills two drop-down lists from them. ApplySettings writes the
 * selections back, keeping the stored value wherever a list has no selection.
 */
#include "CommHandlerSerialUI.h"
#include "SettingsText.h"
#include "../applet/AppletModule.h"
#include <cstdio>

namespace velmora::ui {

STDMETHODIMP CQXACommHandlerSerialUI::put_CommunicationsHandler(IDispatch* handler) {
    if (!handler) {
        handler_.Reset();
        return S_OK;
    }
    ComPtr<IQXACommHandlerSerial> serial;
    RETURN_IF_FAILED(handler->QueryInterface(__uuidof(IQXACommHandlerSerial), serial.ReceiveVoid()));
    Variant port, rate;
    // Only the low byte of the port number is kept: 3 stays 3, while 257 becomes 1.
    if (SUCCEEDED(serial->get_Port(port.Receive())) && SUCCEEDED(VariantChangeType(port.Get(), port.Get(), 0, VT_UI4)))
        port_ = static_cast<BYTE>(V_UI4(port.Get()) & 0xFF);
    if (SUCCEEDED(serial->get_BaudRate(rate.Receive())) && SUCCEEDED(VariantChangeType(rate.Get(), rate.Get(), 0, VT_UI4)))
        baudRate_ = V_UI4(rate.Get());
    handler_ = serial;
    return S_OK;
}

STDMETHODIMP CQXACommHandlerSerialUI::get_CommunicationsHandler(IDispatch** handler) {
    if (!handler) return E_INVALIDARG;
    *handler = nullptr;
    if (!handler_) return E_UNEXPECTED;
    return handler_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(handler));
}

UINT CQXACommHandlerSerialUI::DialogId() const { return IDD_SERIAL_SETTINGS; }
UINT CQXACommHandlerSerialUI::TitleString() const { return IDS_SERIAL_PAGE_TITLE; }

void CQXACommHandlerSerialUI::OnInitDialog() {
    HWND ports = GetDlgItem(Window(), IDC_SERIAL_PORT);
    char prefix[32] = "";
    LoadStringA(AppletResourceInstance(), IDS_SERIAL_PORT_PREFIX, prefix, sizeof prefix);
    // Each entry is the loaded prefix, a number from 1 to 9 and a colon. The code takes list index
    // i as port i + 1.
    for (int n = 1; n <= 9; ++n) {
        char entry[48];
        snprintf(entry, sizeof entry, "%s%d:", prefix, n);
        SendMessageA(ports, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
    }
    // A port outside the list leaves it without a selection; applying then keeps the port.
    SendMessageA(ports, CB_SETCURSEL, port_ >= 1 && port_ <= 9 ? port_ - 1 : static_cast<WPARAM>(-1), 0);

    HWND rates = GetDlgItem(Window(), IDC_SERIAL_BAUD);
    int selected = -1;
    for (DWORD rate : BaudRateList()) {
        char entry[16];
        snprintf(entry, sizeof entry, "%lu", static_cast<unsigned long>(rate));
        LRESULT at = SendMessageA(rates, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
        // A rate not in BaudRateList leaves selected at -1, which clears the selection.
        if (rate == baudRate_) selected = static_cast<int>(at);
    }
    SendMessageA(rates, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

void CQXACommHandlerSerialUI::OnCommand(WORD id, WORD code) {
    if (code == CBN_SELCHANGE && (id == IDC_SERIAL_PORT || id == IDC_SERIAL_BAUD)) SetDirty(true);
}

void CQXACommHandlerSerialUI::ApplySettings() {
    if (!handler_) return;
    handler_->Disconnect();
    LRESULT portIndex = SendDlgItemMessageA(Window(), IDC_SERIAL_PORT, CB_GETCURSEL, 0, 0);
    // Index 2 gives port 3, the reverse of the selection made in OnInitDialog.
    if (portIndex != CB_ERR) port_ = static_cast<BYTE>(portIndex + 1);
    DWORD rate = 0;
    // The rate is taken from the list's text, read back and parsed, and only when an entry is
    // selected.
    if (SendDlgItemMessageA(Window(), IDC_SERIAL_BAUD, CB_GETCURSEL, 0, 0) != CB_ERR &&
        ParseBaudRate(ItemText(IDC_SERIAL_BAUD, 9), &rate))
        baudRate_ = rate;
    VARIANT port;
    // The port goes out as a single byte and the rate as a 32-bit unsigned value.
    V_VT(&port) = VT_UI1;
    V_UI1(&port) = port_;
    handler_->put_Port(port);
    VARIANT baud;
    V_VT(&baud) = VT_UI4;
    V_UI4(&baud) = baudRate_;
    handler_->put_BaudRate(baud);
}

}  // namespace velmora::ui
