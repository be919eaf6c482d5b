/*
 * Keeps a queue mail record that owns its strings: zeroed with its size field set at construction,
 * each setter swapping in a fresh copy, every string field freed at destruction.
 */
#include "EmailQueueEntry.h"

EmailQueueEntry::EmailQueueEntry() {
    ZeroMemory(&entry_, sizeof entry_);
    entry_.cbSize = sizeof entry_;
}

EmailQueueEntry::~EmailQueueEntry() {
    SysFreeString(entry_.bstrFrom);
    SysFreeString(entry_.bstrTo);
    SysFreeString(entry_.bstrSubject);
    SysFreeString(entry_.bstrBody);
    SysFreeString(entry_.eqesSMTPInfo.bstrServer);
    SysFreeString(entry_.eqesSMTPInfo.bstrUserName);
    SysFreeString(entry_.eqesSMTPInfo.bstrPassword);
}

HRESULT EmailQueueEntry::Copy(const wchar_t* text, BSTR* slot) {
    BSTR copy = nullptr;
    // A null text stores null; when allocation fails, the slot keeps its old string.
    if (text && !(copy = SysAllocString(text))) return E_OUTOFMEMORY;
    SysFreeString(*slot);
    *slot = copy;
    return S_OK;
}

HRESULT EmailQueueEntry::CopyLength(const wchar_t* text, UINT length, BSTR* slot) {
    BSTR copy = SysAllocStringLen(text, length);
    if (!copy) return E_OUTOFMEMORY;
    SysFreeString(*slot);
    *slot = copy;
    return S_OK;
}
