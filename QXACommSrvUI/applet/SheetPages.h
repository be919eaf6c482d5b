// The options sheet's page array and header: the applet's own pages, then at most one page
// for each server extension.
#pragma once
#include <windows.h>
#include <prsht.h>
#include <vector>

namespace velmora::ui {

// The least a page description handed in must hold: the first version's fields.
const UINT kPageDescriptionSize = PROPSHEETPAGEA_V1_SIZE;

class SheetPages {
public:
    explicit SheetPages(UINT capacity) : capacity_(capacity) { pages_.reserve(capacity); }
    // Copies a complete page description into the next free entry. False when the array is
    // full (an extension offering more pages than its one) or the description is not one.
    bool Add(const PROPSHEETPAGEA* page);
    UINT Count() const { return static_cast<UINT>(pages_.size()); }
    UINT Capacity() const { return capacity_; }
    PROPSHEETPAGEA* Data() { return pages_.data(); }
    const PROPSHEETPAGEA& operator[](UINT i) const { return pages_[i]; }

private:
    std::vector<PROPSHEETPAGEA> pages_;
    UINT capacity_;
};

// PSH_PROPTITLE, PSH_USEICONID, PSH_PROPSHEETPAGE, PSH_USECALLBACK, PSH_HASHELP.
constexpr DWORD kSheetFlags = 0x30D;

PROPSHEETHEADERA MakeSheetHeader(HINSTANCE resources, SheetPages& pages, PFNPROPSHEETCALLBACK callback);
PROPSHEETPAGEA MakeOwnPage(HINSTANCE resources, UINT dialog, DLGPROC procedure, LPARAM page);

}  // namespace velmora::ui
