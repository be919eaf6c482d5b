/*
 * Looks up the message text of an HRESULT through the service's resource module. It uses that text
 * either to set the thread's error information or to fill an EXCEPINFO, both with the same source
 * name.
 */
#include "MemberErrors.h"
#include "ServiceResources.h"
#include "com/ErrorInfo.h"
#include "helpers/CommonHelpers.h"

#include <string>

namespace {

constexpr wchar_t kSource[] = L"Nerova.QXAServer";

// The message text of hr; empty when neither table has one.
std::wstring MessageText(HRESULT hr) {
    char* text = nullptr;
    if (FAILED(velmora::GetErrorText(ServiceResourceModule(), hr, &text)) || !text) return {};
    // n counts the terminating null, so the string is sized for it and then cut back to its real
    // length after conversion.
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    LocalFree(text);
    wide.resize(wcslen(wide.c_str()));
    // The tables end their texts with a line break.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
    return wide;
}

}  // namespace

void ReportMemberResult(HRESULT hr, REFIID iid) {
    if (SUCCEEDED(hr)) {
        SetErrorInfo(0, nullptr);
        return;
    }
    const std::wstring text = MessageText(hr);
    velmora::SetErrorText(hr, text.empty() ? nullptr : text.c_str(), iid, kSource);
}

void DescribeMemberException(EXCEPINFO* excep) {
    if (!excep) return;
    // A zero scode falls back to wCode.
    const HRESULT code = excep->scode ? excep->scode : static_cast<HRESULT>(excep->wCode);
    const std::wstring text = MessageText(code);
    // Without text the existing description stays; a source is added only when none was set.
    if (!text.empty()) {
        SysFreeString(excep->bstrDescription);
        excep->bstrDescription = SysAllocString(text.c_str());
    }
    if (!excep->bstrSource) excep->bstrSource = SysAllocString(kSource);
}
