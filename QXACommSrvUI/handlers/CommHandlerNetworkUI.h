// Settings page of the network communications handler: address, UDP port and the private key.
// The key's halves are masked until the user asks to see them.
#pragma once
#include "PropertySectionDlg.h"
#include <com/ComObject.h>
#include "QXACommSrv.h"
#include <string>

namespace velmora::ui {

class CQXACommHandlerNetworkUI : public ComObjectRoot, public CPropertySectionDlgImpl, public IQXACommHandlerNetworkUI {
public:
    CQXACommHandlerNetworkUI();

    BEGIN_COM_MAP(CQXACommHandlerNetworkUI)
        COM_INTERFACE(IQXACommHandlerNetworkUI)
        COM_INTERFACE2(IQXACommHandlerUI, IQXACommHandlerNetworkUI)
        COM_INTERFACE(IPropertyPage)
        COM_INTERFACE_IID(IID_ISettingsCheck, ISettingsCheck)
    END_COM_MAP()

    STDMETHODIMP put_CommunicationsHandler(IDispatch* handler) override;
    STDMETHODIMP get_CommunicationsHandler(IDispatch** handler) override;

protected:
    UINT DialogId() const override;
    UINT TitleString() const override;
    void OnInitDialog() override;
    void OnCommand(WORD id, WORD code) override;
    void ApplySettings() override;
    UINT InvalidFieldMessage() override;

private:
    void ShowKey(bool show);
    // Neither half of the key holds any text.
    bool KeyFieldsEmpty();

    ComPtr<IQXACommHandlerNetwork> handler_;
    std::string address_;
    DWORD port_ = 0;
    BYTE key_[16] = {};
    // The service let this process read the key (an administrator's, elevated). A key it did not
    // show leaves the fields empty and is not written back unless the user types one.
    bool keyKnown_ = false;
    bool filling_ = false;
};

}  // namespace velmora::ui
