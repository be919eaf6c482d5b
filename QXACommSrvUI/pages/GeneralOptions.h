// The General page: product version and help.
#pragma once
#include "OptionsPropSheet.h"

namespace velmora::ui {

class CQXAGeneralOptions : public CQXAOptionsPropSheet {
public:
    using CQXAOptionsPropSheet::CQXAOptionsPropSheet;
    void ReleasePage() override { delete this; }
    DLGPROC GetDialogProc() override { return &DialogProc; }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace velmora::ui
