// The e-mail rule actions. Three classes over one template: plain text only
// (CEventEmailHandler), plain text or HTML (CEventEmailHandler2), and HTML with the server's
// port and AUTH LOGIN credentials (CEventEmailHandler3). InvokeHandler composes the mail on the
// firing thread and hands it to the process's e-mail queue; it never touches the network.
// InvokeHandler serves the event manager: a client in another process sends no mail for an
// event the controller never raised.
#pragma once
#include "Eventra.h"
#include "EventraNames.h"
#include "PersistStream.h"
#include "com/CallerAccess.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "StatusSummary.h"

#include <string>

namespace email_detail {

// The date (short date form) and time (no seconds) of the rule's LastOccurred in the user's
// locale; empty texts when it holds no date.
void MailDateTime(IEventRule* rule, std::wstring* date, std::wstring* time);
// The subject: the mail title, and ": " and the rule's name when it has one.
std::wstring MailSubject(IEventRule* rule);
std::wstring MailTextBody(IEventRule* rule, IUnknown* event);
// `summary` is the status summary's HTML, put in as it is.
std::wstring MailHtmlBody(IEventRule* rule, IUnknown* event, const std::wstring& summary);
// '&', '<', '>', '"' and '\'' as entities.
std::wstring HtmlEscape(const wchar_t* text);

}  // namespace email_detail

// What the three classes share. T names its interfaces in its COM map and provides
//   static const CLSID& PersistClassId(); static const PropertyMapEntry* PropertyMap();
//   static const wchar_t* HandlerName();
template <class T, class Iface>
class CEventEmailHandlerImpl : public velmora::ComObjectRoot,
                               public velmora::DispatchImpl<Iface>,
                               public PersistStreamInitImpl<T>,
                               public PersistStreamImpl<T>,
                               public PersistableObject {
public:
    HRESULT FinalConstruct() {
        V_VT(&emailType_) = VT_I4;
        V_I4(&emailType_) = 1;
        return CoCreateInstance(CLSID_EmailQueue, nullptr, CLSCTX_SERVER, IID_IEmailQueue, queue_.ReceiveVoid());
    }
    ~CEventEmailHandlerImpl() {
        SysFreeString(emailName_);
        SysFreeString(smtpServer_);
        SysFreeString(userName_);
        SysFreeString(password_);
        VariantClear(&emailType_);
    }

    static HRESULT PersistInitNew() { return S_OK; }
    STDMETHODIMP InitNew() override {
        this->PersistDirtyFlag() = true;
        return S_OK;
    }

    // IEventHandler
    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocString(T::HandlerName());
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP CreateNew(IDispatch** handler) override {
        if (!handler) return E_POINTER;
        *handler = nullptr;
        return velmora::ComObject<T>::CreateInstance(IID_IDispatch, reinterpret_cast<void**>(handler));
    }
    STDMETHODIMP InvokeHandler(IEventRule* rule, IUnknown* event) override;

    // IEventEmailHandler
    STDMETHODIMP put_EmailName(BSTR value) override { return PutText(&emailName_, value); }
    STDMETHODIMP get_EmailName(BSTR* value) override { return GetText(emailName_, value); }
    STDMETHODIMP put_SMTPServer(BSTR value) override { return PutText(&smtpServer_, value); }
    STDMETHODIMP get_SMTPServer(BSTR* value) override { return GetText(smtpServer_, value); }

    // The queue entry InvokeHandler hands over for this subject and body (the caller frees its
    // strings with FreeEntry).
    HRESULT FillEntry(BSTR subject, BSTR body, _tagEMAILQUEUEENTRY* entry) const;
    static void FreeEntry(_tagEMAILQUEUEENTRY* entry);
    bool SendsHtml() const { return V_VT(&emailType_) == VT_I4 && V_I4(&emailType_) == 2; }

protected:
    // The members a class's interfaces do not reach keep these start values.
    HRESULT PutEmailType(const VARIANT& value) {
        VARIANT number;
        VariantInit(&number);
        HRESULT hr = VariantChangeType(&number, const_cast<VARIANT*>(&value), 0, VT_I4);
        if (FAILED(hr)) return hr;
        VariantClear(&emailType_);
        emailType_ = number;
        this->PersistDirtyFlag() = true;
        return S_OK;
    }
    HRESULT GetEmailType(VARIANT* value) {
        if (!value) return E_POINTER;
        VariantInit(value);
        return VariantCopy(value, &emailType_);
    }
    static HRESULT PutText(BSTR* member, BSTR value) {
        BSTR copy = nullptr;
        if (value) {
            copy = SysAllocString(value);
            if (!copy) return E_OUTOFMEMORY;
        }
        SysFreeString(*member);
        *member = copy;
        return S_OK;
    }
    static HRESULT GetText(BSTR member, BSTR* value) {
        if (!value) return E_POINTER;
        *value = nullptr;
        if (!member) return S_OK;
        *value = SysAllocString(member);
        return *value ? S_OK : E_OUTOFMEMORY;
    }

    BSTR emailName_ = nullptr;
    BSTR smtpServer_ = nullptr;
    LONG smtpServerPort_ = 25;
    VARIANT emailType_;
    BSTR userName_ = nullptr;
    BSTR password_ = nullptr;
    velmora::ComPtr<IEmailQueue> queue_;
};

#define EMAIL_HANDLER_PERSIST_INTERFACES  \
    COM_INTERFACE(IPersistStreamInit)     \
    COM_INTERFACE(IPersistStream)         \
    COM_INTERFACE2(IPersist, IPersistStream)

class CEventEmailHandler : public CEventEmailHandlerImpl<CEventEmailHandler, IEventEmailHandler> {
public:
    BEGIN_COM_MAP(CEventEmailHandler)
        COM_INTERFACE(IEventEmailHandler)
        COM_INTERFACE2(IEventHandler, IEventEmailHandler)
        COM_INTERFACE2(IDispatch, IEventEmailHandler)
        EMAIL_HANDLER_PERSIST_INTERFACES
    END_COM_MAP()
    static const CLSID& PersistClassId() { return CLSID_EventEmailHandler; }
    static const PropertyMapEntry* PropertyMap();
    static const wchar_t* HandlerName() { return L"Send Email (Plain Text)"; }
};

class CEventEmailHandler2 : public CEventEmailHandlerImpl<CEventEmailHandler2, IEventEmailHandler2> {
public:
    BEGIN_COM_MAP(CEventEmailHandler2)
        COM_INTERFACE(IEventEmailHandler2)
        COM_INTERFACE2(IEventEmailHandler, IEventEmailHandler2)
        COM_INTERFACE2(IEventHandler, IEventEmailHandler2)
        COM_INTERFACE2(IDispatch, IEventEmailHandler2)
        EMAIL_HANDLER_PERSIST_INTERFACES
    END_COM_MAP()
    static const CLSID& PersistClassId() { return CLSID_EventEmailHandler2; }
    static const PropertyMapEntry* PropertyMap();
    static const wchar_t* HandlerName() { return L"Send Email (Old)"; }

    STDMETHODIMP put_EmailType(VARIANT value) override { return PutEmailType(value); }
    STDMETHODIMP get_EmailType(VARIANT* value) override { return GetEmailType(value); }
};

class CEventEmailHandler3 : public CEventEmailHandlerImpl<CEventEmailHandler3, IEventEmailHandler3> {
public:
    BEGIN_COM_MAP(CEventEmailHandler3)
        COM_INTERFACE(IEventEmailHandler3)
        COM_INTERFACE2(IEventEmailHandler2, IEventEmailHandler3)
        COM_INTERFACE2(IEventEmailHandler, IEventEmailHandler3)
        COM_INTERFACE2(IEventHandler, IEventEmailHandler3)
        COM_INTERFACE2(IDispatch, IEventEmailHandler3)
        EMAIL_HANDLER_PERSIST_INTERFACES
    END_COM_MAP()
    static const CLSID& PersistClassId() { return CLSID_EventEmailHandler3; }
    static const PropertyMapEntry* PropertyMap();
    static const wchar_t* HandlerName() { return L"Send Email"; }

    STDMETHODIMP put_EmailType(VARIANT value) override { return PutEmailType(value); }
    STDMETHODIMP get_EmailType(VARIANT* value) override { return GetEmailType(value); }
    STDMETHODIMP put_SMTPServerPort(LONG value) override {
        smtpServerPort_ = value;
        return S_OK;
    }
    STDMETHODIMP get_SMTPServerPort(LONG* value) override {
        if (!value) return E_POINTER;
        *value = smtpServerPort_;
        return S_OK;
    }
    STDMETHODIMP put_UserName(BSTR value) override { return PutText(&userName_, value); }
    STDMETHODIMP get_UserName(BSTR* value) override { return GetText(userName_, value); }
    STDMETHODIMP put_Password(BSTR value) override { return PutText(&password_, value); }
};


template <class T, class Iface>
HRESULT CEventEmailHandlerImpl<T, Iface>::FillEntry(BSTR subject, BSTR body, _tagEMAILQUEUEENTRY* entry) const {
    ZeroMemory(entry, sizeof *entry);
    entry->cbSize = sizeof *entry;
    entry->bstrSubject = subject;
    entry->bstrBody = body;
    entry->vbHTML = SendsHtml() ? VARIANT_TRUE : VARIANT_FALSE;
    if (emailName_) {
        entry->bstrFrom = SysAllocString(emailName_);
        entry->bstrTo = SysAllocString(emailName_);
        if (!entry->bstrFrom || !entry->bstrTo) return E_OUTOFMEMORY;
    }
    entry->vbUseSMTPServer = (smtpServer_ && *smtpServer_) ? VARIANT_TRUE : VARIANT_FALSE;
    if (entry->vbUseSMTPServer == VARIANT_TRUE) {
        entry->eqesSMTPInfo.bstrServer = SysAllocString(smtpServer_);
        entry->eqesSMTPInfo.wPort = static_cast<USHORT>(smtpServerPort_ & 0xFFFF);
        if (userName_) entry->eqesSMTPInfo.bstrUserName = SysAllocString(userName_);
        if (password_) entry->eqesSMTPInfo.bstrPassword = SysAllocString(password_);
    }
    return S_OK;
}

template <class T, class Iface>
void CEventEmailHandlerImpl<T, Iface>::FreeEntry(_tagEMAILQUEUEENTRY* entry) {
    SysFreeString(entry->bstrFrom);
    SysFreeString(entry->bstrTo);
    SysFreeString(entry->eqesSMTPInfo.bstrServer);
    SysFreeString(entry->eqesSMTPInfo.bstrUserName);
    SysFreeString(entry->eqesSMTPInfo.bstrPassword);
    entry->bstrFrom = entry->bstrTo = nullptr;
    entry->eqesSMTPInfo = {};
}

template <class T, class Iface>
STDMETHODIMP CEventEmailHandlerImpl<T, Iface>::InvokeHandler(IEventRule* rule, IUnknown* event) {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    if (!queue_) return E_FAIL;
    const std::wstring subjectText = email_detail::MailSubject(rule);
    const std::wstring bodyText = SendsHtml() ? email_detail::MailHtmlBody(rule, event, StatusSummaryHtml())
                                              : email_detail::MailTextBody(rule, event);
    velmora::Bstr subject(subjectText.c_str(), static_cast<UINT>(subjectText.size()));
    velmora::Bstr body(bodyText.c_str(), static_cast<UINT>(bodyText.size()));
    if (!subject.Get() || !body.Get()) return E_OUTOFMEMORY;
    _tagEMAILQUEUEENTRY entry;
    HRESULT hr = FillEntry(subject.Get(), body.Get(), &entry);
    if (SUCCEEDED(hr)) hr = queue_->SendEmail(&entry);
    FreeEntry(&entry);
    return hr;
}
