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
#include "com/ErrorInfo.h"
#include "StatusSummary.h"
#include "EmailQueueEntry.h"
#include "ObjectCopies.h"

#include <atomic>
#include <cwchar>
#include <string>
#include <type_traits>
#include <utility>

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

// An e-mail action's settings as one copy, taken under the action's lock.
struct EmailSettings {
    velmora::Bstr emailName, smtpServer, userName, password;
    LONG smtpServerPort = 25;
    bool html = false;
};
// The queue entry for these settings, subject and body.
HRESULT FillQueueEntry(const EmailSettings& settings, const std::wstring& subject, const std::wstring& body,
                       EmailQueueEntry* entry);

}  // namespace email_detail

// What the three classes share. T names its interfaces in its COM map and provides
//   static const CLSID& PersistClassId(); static const PropertyMapEntry* PropertyMap();
//   static const wchar_t* HandlerName();
//
// The settings are set by scripts on their threads while the firing thread reads them (for the
// mail and for the rule file's save): they are owned values behind one lock, taken only to copy
// them in or out, and held around a load or save of the object's stream (which goes through
// memory, so no client's stream is called under it).
template <class T, class Iface>
class CEventEmailHandlerImpl : public velmora::ComObjectRoot,
                               public velmora::DispatchImpl<Iface>,
                               public PersistStreamInitImpl<T>,
                               public PersistStreamImpl<T>,
                               public velmora::SupportErrorInfoImpl<IEventEmailHandler, Iface>,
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

    static constexpr bool kPersistLocked = true;
    // The password, like the service's other secrets, goes to another process for an
    // administrator only: saved into another process's stream, it is a null string there. The
    // rule file, which the service writes as its own work, keeps it.
    static HRESULT PersistSecretAccess() { return velmora::AdministratorsOnly(); }
    void PersistLock() { settingsLock_.Enter(); }
    void PersistUnlock() { settingsLock_.Leave(); }
    static HRESULT PersistInitNew() { return S_OK; }
    STDMETHODIMP InitNew() override {
        this->PersistDirtyFlag() = true;
        return S_OK;
    }
    // A rule file saved before line breaks were refused still loads whole: its settings are taken
    // as stored (the queue refuses such an address or server name when a mail is handed over). A
    // copy of another process's action holds only what the setters allow (ObjectCopies.h).
    STDMETHODIMP Load(IStream* stream) override {
        LoadingOnThisThread loading(loadingThread_);
        return persist_detail::LoadFromStream(static_cast<T*>(this), stream);
    }
    // The text settings the map loads as members, checked as their setters check them.
    HRESULT PersistCheckLoaded(const LoadedValues& values) {
        for (const LoadedValue& v : values.values) {
            if (v.entry->kind != PropertyEntryKind::Member || v.entry->type != VT_BSTR) continue;
            RETURN_IF_FAILED(CheckLine(static_cast<const BSTR*>(v.entry->member(static_cast<T*>(this))), v.text));
        }
        return S_OK;
    }

    // Wine's type-library Invoke hands a null string out as an empty one, and the rule file
    // keeps what the getters give: a text setting never given is read (and saved) as null.
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override {
        BSTR* text = TextSetting(id);
        if (text && (flags & DISPATCH_PROPERTYGET) && !(flags & DISPATCH_METHOD) && params && params->cArgs == 0 &&
            result) {
            VariantInit(result);
            V_VT(result) = VT_BSTR;
            return GetText(*text, &V_BSTR(result));
        }
        return velmora::DispatchImpl<Iface>::Invoke(id, riid, lcid, flags, params, result, excep, argErr);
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
    STDMETHODIMP put_EmailName(BSTR value) override { return PutLine(&emailName_, value); }
    STDMETHODIMP get_EmailName(BSTR* value) override { return GetText(emailName_, value); }
    STDMETHODIMP put_SMTPServer(BSTR value) override { return PutLine(&smtpServer_, value); }
    STDMETHODIMP get_SMTPServer(BSTR* value) override { return GetText(smtpServer_, value); }

    // The settings as they are now.
    email_detail::EmailSettings Settings() const {
        velmora::CritSecLock lock(settingsLock_);
        email_detail::EmailSettings settings;
        settings.emailName = velmora::Bstr(emailName_);
        settings.smtpServer = velmora::Bstr(smtpServer_);
        settings.userName = velmora::Bstr(userName_);
        settings.password = velmora::Bstr(password_);
        settings.smtpServerPort = smtpServerPort_;
        settings.html = V_VT(&emailType_) == VT_I4 && V_I4(&emailType_) == 2;
        return settings;
    }
    // The queue entry InvokeHandler hands over for this subject and body, from one copy of the
    // settings; the entry owns every string it holds.
    HRESULT FillEntry(const std::wstring& subject, const std::wstring& body, EmailQueueEntry* entry) const {
        return email_detail::FillQueueEntry(Settings(), subject, body, entry);
    }
    bool SendsHtml() const { return Settings().html; }

protected:
    // The members a class's interfaces do not reach keep these start values.
    HRESULT PutEmailType(const VARIANT& value) {
        VARIANT number;
        VariantInit(&number);
        HRESULT hr = VariantChangeType(&number, const_cast<VARIANT*>(&value), 0, VT_I4);
        if (FAILED(hr)) return hr;
        {
            velmora::CritSecLock lock(settingsLock_);
            std::swap(emailType_, number);
        }
        VariantClear(&number);  // the old value
        this->PersistDirtyFlag() = true;
        return S_OK;
    }
    HRESULT GetEmailType(VARIANT* value) {
        if (!value) return E_POINTER;
        VariantInit(value);
        velmora::CritSecLock lock(settingsLock_);
        return VariantCopy(value, &emailType_);
    }
    HRESULT PutText(BSTR* member, BSTR value) {
        BSTR copy = nullptr;
        if (value) {
            copy = SysAllocString(value);
            if (!copy) return E_OUTOFMEMORY;
        }
        {
            velmora::CritSecLock lock(settingsLock_);
            std::swap(*member, copy);
        }
        SysFreeString(copy);  // the old string, which no reader holds: readers copy under the lock
        return S_OK;
    }
    // No text setting holds a line break: none could be meant (in an address it would start
    // another line of the exchange with the server; the name lookup stops a server name at it).
    // The value is refused with a description for the caller, and the setting keeps what it held.
    HRESULT CheckLine(const BSTR* member, BSTR value) {
        if (!value || !std::wcspbrk(value, L"\r\n") || TakesStoredValues(loadingThread_)) return S_OK;
        if (member == &userName_)
            return Refuse(L"The user name cannot hold a line break (CR or LF).", IID_IEventEmailHandler3);
        if (member == &password_)
            return Refuse(L"The password cannot hold a line break (CR or LF).", IID_IEventEmailHandler3);
        if (member == &smtpServer_)
            return Refuse(L"The mail server's name cannot hold a line break (CR or LF).", IID_IEventEmailHandler);
        return Refuse(L"The e-mail address cannot hold a line break (CR or LF).", IID_IEventEmailHandler);
    }
    HRESULT PutLine(BSTR* member, BSTR value) {
        RETURN_IF_FAILED(CheckLine(member, value));
        return PutText(member, value);
    }
    static HRESULT Refuse(const wchar_t* text, REFIID iid) {
        return RefuseValue(E_INVALIDARG, text, iid, L"Eventra.EventEmailHandler");
    }
    // By reference: the member is read under the lock.
    HRESULT GetText(const BSTR& member, BSTR* value) {
        if (!value) return E_POINTER;
        *value = nullptr;
        velmora::CritSecLock lock(settingsLock_);
        if (!member) return S_OK;
        *value = SysAllocString(member);
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT PutPort(LONG value) {
        velmora::CritSecLock lock(settingsLock_);
        smtpServerPort_ = value;
        return S_OK;
    }
    HRESULT GetPort(LONG* value) {
        if (!value) return E_POINTER;
        velmora::CritSecLock lock(settingsLock_);
        *value = smtpServerPort_;
        return S_OK;
    }

    // Guarded by settingsLock_ (the third class's map saves and loads some as members).
    BSTR emailName_ = nullptr;
    BSTR smtpServer_ = nullptr;
    LONG smtpServerPort_ = 25;
    VARIANT emailType_;
    BSTR userName_ = nullptr;
    BSTR password_ = nullptr;

private:
    // The text setting a dispatch id reads, when this class's interface has it.
    BSTR* TextSetting(DISPID id) {
        switch (id) {
        case 1504: return &emailName_;
        case 1505: return &smtpServer_;
        case 1507: return std::is_base_of_v<IEventEmailHandler3, Iface> ? &userName_ : nullptr;
        default: return nullptr;
        }
    }

    mutable velmora::CritSec settingsLock_;
    velmora::ComPtr<IEmailQueue> queue_;
    std::atomic<DWORD> loadingThread_{0};  // the thread loading the object's stream, while it does
};

#define EMAIL_HANDLER_COMMON_INTERFACES     \
    COM_INTERFACE(IPersistStreamInit)        \
    COM_INTERFACE(IPersistStream)            \
    COM_INTERFACE2(IPersist, IPersistStream) \
    COM_INTERFACE(ISupportErrorInfo)

class CEventEmailHandler : public CEventEmailHandlerImpl<CEventEmailHandler, IEventEmailHandler> {
public:
    BEGIN_COM_MAP(CEventEmailHandler)
        COM_INTERFACE(IEventEmailHandler)
        COM_INTERFACE2(IEventHandler, IEventEmailHandler)
        COM_INTERFACE2(IDispatch, IEventEmailHandler)
        EMAIL_HANDLER_COMMON_INTERFACES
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
        EMAIL_HANDLER_COMMON_INTERFACES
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
        EMAIL_HANDLER_COMMON_INTERFACES
    END_COM_MAP()
    static const CLSID& PersistClassId() { return CLSID_EventEmailHandler3; }
    static const PropertyMapEntry* PropertyMap();
    static const wchar_t* HandlerName() { return L"Send Email"; }

    STDMETHODIMP put_EmailType(VARIANT value) override { return PutEmailType(value); }
    STDMETHODIMP get_EmailType(VARIANT* value) override { return GetEmailType(value); }
    STDMETHODIMP put_SMTPServerPort(LONG value) override { return PutPort(value); }
    STDMETHODIMP get_SMTPServerPort(LONG* value) override { return GetPort(value); }
    STDMETHODIMP put_UserName(BSTR value) override { return PutLine(&userName_, value); }
    STDMETHODIMP get_UserName(BSTR* value) override { return GetText(userName_, value); }
    STDMETHODIMP put_Password(BSTR value) override { return PutLine(&password_, value); }
};


template <class T, class Iface>
STDMETHODIMP CEventEmailHandlerImpl<T, Iface>::InvokeHandler(IEventRule* rule, IUnknown* event) {
    RETURN_IF_FAILED(velmora::ServiceOnly());
    if (!queue_) return E_FAIL;
    const email_detail::EmailSettings settings = Settings();
    const std::wstring subject = email_detail::MailSubject(rule);
    const std::wstring body = settings.html ? email_detail::MailHtmlBody(rule, event, StatusSummaryHtml())
                                            : email_detail::MailTextBody(rule, event);
    EmailQueueEntry entry;
    RETURN_IF_FAILED(email_detail::FillQueueEntry(settings, subject, body, &entry));
    return queue_->SendEmail(entry.Get());
}
