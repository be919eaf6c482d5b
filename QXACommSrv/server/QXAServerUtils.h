// CQXAServerUtils: the service-side utilities a web page reaches through the root object's Utils:
// a sound played on the PC from the service's Sounds folder, free text settings kept in the
// registry, and the server log read or cleared. A new object for every read of Utils.
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"

#include <string>

// HKLM key of the free settings (made on the first write).
constexpr wchar_t kServerSettingsKey[] = L"SOFTWARE\\Corvella\\Velmora\\Settings";

// A version resource's text ("3, 0, 9127, 0") as the product shows it ("3.0.9127.0"): the parts
// between commas and blanks joined by dots, at most 19 characters.
std::wstring ProductVersionText(const wchar_t* versionResourceText);
// The path of a sound: the file-name part of `file` in the Sounds folder beside the program.
// E_FAIL when there is no file-name part or the path does not fit.
HRESULT SoundFilePath(const wchar_t* file, std::wstring* path);

class CQXAServerUtils : public velmora::ComObjectRoot,
                        public velmora::DispatchImpl<IQXAServerUtils>,
                        public ISupportErrorInfo {
public:
    BEGIN_COM_MAP(CQXAServerUtils)
        COM_INTERFACE(IQXAServerUtils)
        COM_INTERFACE2(IDispatch, IQXAServerUtils)
        COM_INTERFACE(ISupportErrorInfo)
    END_COM_MAP()

    // IQXAServerUtils
    STDMETHODIMP PlaySound(BSTR file) override;
    STDMETHODIMP SetProperty(BSTR name, BSTR value) override;
    STDMETHODIMP GetProperty(BSTR name, BSTR* value) override;
    STDMETHODIMP ClearServerLog() override;
    STDMETHODIMP get_ServerLog(IXMLDOMDocument** document) override;

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, __uuidof(IQXAServerUtils)) ? S_OK : S_FALSE;
    }
};
