// The Advanced page: download and clock options, downloads on demand, last-download dates.
#pragma once
#include "OptionsPropSheet.h"

namespace velmora::ui {

class CQXAAdvancedOptions : public CQXAOptionsPropSheet {
public:
    using CQXAOptionsPropSheet::CQXAOptionsPropSheet;
    void ReleasePage() override { delete this; }
    DLGPROC GetDialogProc() override { return &DialogProc; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void ShowDownloads();
    void DownloadNow(bool names);
    void Apply();
};

}  // namespace velmora::ui
