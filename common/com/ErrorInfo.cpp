/*
 * Creates an automation error object holding the interface, description and source, sets it as the
 * calling thread's error info, and returns the given HRESULT on every path, including when the
 * object cannot be created.
 */
#include "ErrorInfo.h"

namespace velmora {

HRESULT SetErrorText(HRESULT hr, const wchar_t* description, REFIID iid, const wchar_t* source) {
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.Receive()))) return hr;
    create->SetGUID(iid);
    if (description) create->SetDescription(const_cast<LPOLESTR>(description));
    if (source) create->SetSource(const_cast<LPOLESTR>(source));
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, info.ReceiveVoid()))) SetErrorInfo(0, info.Get());
    return hr;
}

}  // namespace velmora
