// Settings page of the serial communications handler: port and baud rate.
#pragma once
#include "PropertySectionDlg.h"
#include <com/ComObject.h>
#include "QXACommSrv.h"

namespace velmora::ui {

// One serial handler's settings section, built on the shared property-section dialog. It answers
// through its own interface, the common handler-UI interface, IPropertyPage and the module's
// ISettingsCheck.
class CQXACommHandlerSerialUI : public ComObjectRoot, public CPropertySectionDlgImpl, public IQXACommHandlerSerialUI {
public:
    BEGIN_COM_MAP(CQXACommHandlerSerialUI)
        COM_INTERFACE(IQXACommHandlerSerialUI)
        COM_INTERFACE2(IQXACommHandlerUI, IQXACommHandlerSerialUI)
        COM_INTERFACE(IPropertyPage)
        COM_INTERFACE_IID(IID_ISettingsCheck, ISettingsCheck)
    END_COM_MAP()

    STDMETHODIMP put_CommunicationsHandler(IDispatch* handler) override;
    STDMETHODIMP get_CommunicationsHandler(IDispatch** handler) override;

    // Cached values the page works with; both start at zero.
    BYTE Port() const { return port_; }
    DWORD BaudRate() const { return baudRate_; }

protected:
    UINT DialogId() const override;
    UINT TitleString() const override;
    void OnInitDialog() override;
    void OnCommand(WORD id, WORD code) override;
    void ApplySettings() override;

private:
    // The serial handler whose settings the page shows and writes back.
    ComPtr<IQXACommHandlerSerial> handler_;
    BYTE port_ = 0;
    DWORD baudRate_ = 0;
};

}  // namespace velmora::ui
