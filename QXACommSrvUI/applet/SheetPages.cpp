/*
 * Collects copies of page descriptions into a vector whose capacity is reserved up front and never
 * exceeded, so the pointer from Data stays valid for the sheet header.
 */
#include "SheetPages.h"
#include "AppletModule.h"
#include <cstring>

namespace velmora::ui {

bool SheetPages::Add(const PROPSHEETPAGEA* page) {
    if (!page || page->dwSize < kPageDescriptionSize) return false;
    if (pages_.size() >= capacity_) return false;
    // The array's entries are whole descriptions: the sheet steps through it by dwSize.
    PROPSHEETPAGEA copy = {};
    // Longer descriptions are cut to this version's size, and shorter ones are zero-filled: a
    // first-version page keeps its own fields, gets zeros after them, and is marked full size.
    memcpy(&copy, page, page->dwSize < sizeof copy ? page->dwSize : sizeof copy);
    copy.dwSize = sizeof copy;
    pages_.push_back(copy);
    return true;
}

PROPSHEETHEADERA MakeSheetHeader(HINSTANCE resources, SheetPages& pages, PFNPROPSHEETCALLBACK callback) {
    PROPSHEETHEADERA header = {};
    header.dwSize = PROPSHEETHEADERA_V1_SIZE;
    header.dwFlags = kSheetFlags;
    header.hwndParent = nullptr;
    header.hInstance = resources;
    header.pszIcon = MAKEINTRESOURCEA(IDI_VELMORA);
    // Given as a resource number, so the caption is loaded from the resource instance placed in
    // hInstance.
    header.pszCaption = MAKEINTRESOURCEA(IDS_OPTIONS_SHEET_CAPTION);
    header.nPages = pages.Count();
    header.nStartPage = 0;
    header.ppsp = pages.Data();
    header.pfnCallback = callback;
    return header;
}

PROPSHEETPAGEA MakeOwnPage(HINSTANCE resources, UINT dialog, DLGPROC procedure, LPARAM page) {
    PROPSHEETPAGEA description = {};
    description.dwSize = sizeof description;
    description.dwFlags = PSP_HASHELP;
    description.hInstance = resources;
    description.pszTemplate = MAKEINTRESOURCEA(dialog);
    description.pfnDlgProc = procedure;
    description.lParam = page;
    return description;
}

}  // namespace velmora::ui
