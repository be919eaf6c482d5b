/*
 * Shared code for the options sheet pages. SetModified keeps the page's flag and, once the page
 * window exists, tells the sheet so it can enable or disable Apply. ShowHelp starts a browser with
 * parameters from a string resource. The two text helpers turn a BSTR and a download-date VARIANT
 * into display strings.
 */
#include "OptionsPropSheet.h"
#include "../applet/Applet.h"
#include "../applet/AppletModule.h"
#include <shellapi.h>

namespace velmora::ui {

void CQXAOptionsPropSheet::SetModified(bool modified) {
    // The flag is kept even before the window exists; the sheet is told only once window_ is set.
    modified_ = modified;
    if (!window_) return;
    HWND sheet = GetParent(window_);
    // PSM_CHANGED and PSM_UNCHANGED take the page's window, so each page reports for itself.
    SendMessageA(sheet, modified ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(window_), 0);
}

void CQXAOptionsPropSheet::ShowHelp() {
    char parameters[512] = "";
    LoadStringA(AppletResourceInstance(), IDS_HELP_PARAMETERS, parameters, sizeof parameters);
    SHELLEXECUTEINFOA info = {sizeof info};
    info.hwnd = window_;
    info.lpFile = "iexplore.exe";
    info.lpParameters = parameters;
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExA(&info);
}

IQXAServer* CQXAOptionsPropSheet::Server() const { return applet_ ? applet_->Server() : nullptr; }

std::string Narrow(BSTR text) {
    if (!text) return {};
    int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The size from the first call counts the terminator, so the string holds size-1 characters. A
    // null or empty BSTR gives an empty string.
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], size, nullptr, nullptr);
    return out;
}

std::string DownloadDateText(const VARIANT& when) {
    // An empty VARIANT means no download has happened yet, so the "never" string from the
    // resources is returned.
    if (V_VT(&when) == VT_EMPTY) {
        char never[128] = "";
        LoadStringA(AppletResourceInstance(), IDS_NEVER_DOWNLOADED, never, sizeof never);
        return never;
    }
    VARIANT date;
    VariantInit(&date);
    // A value that cannot be turned into a date gives an empty text.
    if (FAILED(VariantChangeType(&date, const_cast<VARIANT*>(&when), 0, VT_DATE))) return {};
    SYSTEMTIME time;
    if (!VariantTimeToSystemTime(V_DATE(&date), &time)) return {};
    char day[64] = "", clock[64] = "";
    GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, day, sizeof day);
    GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &time, nullptr, clock, sizeof clock);
    // Short date and time in the user's locale, joined by a space.
    return std::string(day) + " " + clock;
}

}  // namespace velmora::ui
