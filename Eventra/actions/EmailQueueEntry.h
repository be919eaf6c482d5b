// A mail record for the e-mail queue that owns its strings: they live as long as the record and
// are freed with it, so what an action hands over never points into its settings.
#pragma once
#include "Eventra.h"

class EmailQueueEntry {
public:
    EmailQueueEntry();
    ~EmailQueueEntry();
    EmailQueueEntry(const EmailQueueEntry&) = delete;
    EmailQueueEntry& operator=(const EmailQueueEntry&) = delete;

    // The record as the queue takes it; the caller keeps ownership.
    _tagEMAILQUEUEENTRY* Get() { return &entry_; }
    const _tagEMAILQUEUEENTRY& operator*() const { return entry_; }
    const _tagEMAILQUEUEENTRY* operator->() const { return &entry_; }

    // Each takes a copy of `text` (up to its first null character; a null string stays null).
    HRESULT SetFrom(const wchar_t* text) { return Copy(text, &entry_.bstrFrom); }
    HRESULT SetTo(const wchar_t* text) { return Copy(text, &entry_.bstrTo); }
    HRESULT SetSubject(const wchar_t* text, UINT length) { return CopyLength(text, length, &entry_.bstrSubject); }
    HRESULT SetBody(const wchar_t* text, UINT length) { return CopyLength(text, length, &entry_.bstrBody); }
    HRESULT SetServer(const wchar_t* text) { return Copy(text, &entry_.eqesSMTPInfo.bstrServer); }
    HRESULT SetUserName(const wchar_t* text) { return Copy(text, &entry_.eqesSMTPInfo.bstrUserName); }
    HRESULT SetPassword(const wchar_t* text) { return Copy(text, &entry_.eqesSMTPInfo.bstrPassword); }
    void SetHtml(bool html) { entry_.vbHTML = html ? VARIANT_TRUE : VARIANT_FALSE; }
    void SetUseServer(bool use) { entry_.vbUseSMTPServer = use ? VARIANT_TRUE : VARIANT_FALSE; }
    void SetPort(USHORT port) { entry_.eqesSMTPInfo.wPort = port; }

private:
    static HRESULT Copy(const wchar_t* text, BSTR* slot);
    static HRESULT CopyLength(const wchar_t* text, UINT length, BSTR* slot);

    _tagEMAILQUEUEENTRY entry_;
};
