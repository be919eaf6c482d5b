/*
 * Composes the e-mail actions' mail and fills the queue entry. The property maps say what each of
 * the three action classes persists. Helpers read a rule's name, generated description and last
 * occurrence, and turn them into a subject, a plain-text body or an HTML body. FillQueueEntry
 * copies one snapshot of the settings and the composed texts into an EmailQueueEntry, which owns
 * them from then on.
 */
#include "EventEmailHandler.h"
#include "EventraResIds.h"
#include "helpers/CommonHelpers.h"

using velmora::Bstr;
using velmora::Variant;

const PropertyMapEntry* CEventEmailHandler::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedEmailName, 0x5e0, IEventEmailHandler),
        PROPERTY_MAP_PROPERTY(kPersistedEmailSMTPServer, 0x5e1, IEventEmailHandler),
        PROPERTY_MAP_END(),
    };
    return map;
}

const PropertyMapEntry* CEventEmailHandler2::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedEmailName, 0x5e0, IEventEmailHandler2),
        PROPERTY_MAP_PROPERTY(kPersistedEmailSMTPServer, 0x5e1, IEventEmailHandler2),
        PROPERTY_MAP_PROPERTY(kPersistedEmailType, 0x5ef, IEventEmailHandler2),
        PROPERTY_MAP_END(),
    };
    return map;
}

// Unlike the other two maps, this one saves the server, port and user name straight from the
// members, and the password through the secret entry, whose access the class limits with
// PersistSecretAccess.
const PropertyMapEntry* CEventEmailHandler3::PropertyMap() {
    static const PropertyMapEntry map[] = {
        PROPERTY_MAP_PROPERTY(kPersistedEmailName, 0x5e0, IEventEmailHandler3),
        PROPERTY_MAP_PROPERTY(kPersistedEmailType, 0x5ef, IEventEmailHandler3),
        PROPERTY_MAP_MEMBER(kPersistedEmailSMTPServer, CEventEmailHandler3, smtpServer_, VT_BSTR),
        PROPERTY_MAP_MEMBER(kPersistedEmailSMTPServerPort, CEventEmailHandler3, smtpServerPort_, VT_I4),
        PROPERTY_MAP_MEMBER(kPersistedEmailUserName, CEventEmailHandler3, userName_, VT_BSTR),
        PROPERTY_MAP_SECRET_MEMBER(kPersistedEmailPassword, CEventEmailHandler3, password_),
        PROPERTY_MAP_END(),
    };
    return map;
}

namespace email_detail {

namespace {

std::wstring ResourceString(UINT id) {
    const wchar_t* text = nullptr;
    // With a buffer size of 0, LoadStringW stores a read-only pointer into the resource itself and
    // returns its length. That text need not end in a null, so the copy takes exactly length
    // characters.
    int length = LoadStringW(velmora::ComponentResourceModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || !text) return std::wstring();
    return std::wstring(text, static_cast<size_t>(length));
}

// Unlike ResourceString, this tells a missing resource (false) apart from one that loads; `text`
// is left untouched on failure.
bool ResourceStringLoads(UINT id, std::wstring* text) {
    const wchar_t* resource = nullptr;
    int length = LoadStringW(velmora::ComponentResourceModule(), id, reinterpret_cast<LPWSTR>(&resource), 0);
    if (length <= 0 || !resource) return false;
    text->assign(resource, static_cast<size_t>(length));
    return true;
}

// The rule's name: false when the read fails; `isNull` when it yields no string.
bool RuleName(IEventRule* rule, std::wstring* name, bool* isNull) {
    Bstr text;
    if (!rule || FAILED(rule->get_Name(text.Receive()))) return false;
    *isNull = !text.Get();
    name->assign(text.Get() ? text.Get() : L"");
    return true;
}

bool Description(IEventRule* rule, IUnknown* event, std::wstring* text, bool* isNull) {
    Bstr description;
    if (!rule || FAILED(rule->GenerateDescription(event, description.Receive()))) return false;
    *isNull = !description.Get();
    text->assign(description.Get() ? description.Get() : L"");
    return true;
}

}  // namespace

void MailDateTime(IEventRule* rule, std::wstring* date, std::wstring* time) {
    // Both texts are cleared first, so every early return below leaves them empty.
    date->clear();
    time->clear();
    Variant last;
    if (!rule || FAILED(rule->get_LastOccurred(last.Get()))) return;
    Variant when;
    if (FAILED(VariantChangeType(when.Get(), last.Get(), 0, VT_DATE))) return;
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(V_DATE(when.Get()), &st)) return;
    wchar_t buffer[32];
    // Each text gets 32 characters. A formatted text that does not fit makes the call return 0,
    // and that text stays empty.
    if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer, 32) > 0) *date = buffer;
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &st, nullptr, buffer, 32) > 0) *time = buffer;
}

std::wstring MailSubject(IEventRule* rule) {
    std::wstring subject = ResourceString(IDS_EVENTRA_MAIL_TITLE);
    std::wstring name;
    bool isNull = true;
    // A failed read or a null name leaves the title alone; a name "Door" gives the title followed
    // by ": Door".
    if (RuleName(rule, &name, &isNull) && !isNull) subject += L": " + name;
    return subject;
}

std::wstring MailTextBody(IEventRule* rule, IUnknown* event) {
    std::wstring date, time;
    MailDateTime(rule, &date, &time);
    // The time line is always written, so with no date it reads "Time:  @ ".
    std::wstring body = L"Details:\r\nTime: " + date + L" @ " + time;
    std::wstring text;
    bool isNull = true;
    // The rule's generated description is labelled Event and the rule's name Description. Unlike
    // in the HTML body, a null value still adds its label, with empty text.
    if (Description(rule, event, &text, &isNull)) body += L"\r\nEvent: " + text;
    if (RuleName(rule, &text, &isNull)) body += L"\r\nDescription: " + text;
    return body;
}

std::wstring HtmlEscape(const wchar_t* text) {
    std::wstring out;
    if (!text) return out;
    for (const wchar_t* p = text; *p; ++p) {
        switch (*p) {
            case L'&': out += L"&amp;"; break;
            case L'<': out += L"&lt;"; break;
            case L'>': out += L"&gt;"; break;
            case L'"': out += L"&quot;"; break;
            case L'\'': out += L"&#39;"; break;
            default: out += *p;
        }
    }
    return out;
}

std::wstring MailHtmlBody(IEventRule* rule, IUnknown* event, const std::wstring& summary) {
    static const wchar_t kRow[] = L"<tr bgcolor=\"#FFFFF6\"><td width=\"200\"><b>";
    std::wstring date, time;
    MailDateTime(rule, &date, &time);
    std::wstring html = L"<html><body bgcolor=\"#F7F9FE\"><b><font size=\"+2\" color=\"#0000FF\">";
    html += HtmlEscape(ResourceString(IDS_EVENTRA_MAIL_TITLE).c_str());
    html += L"</font></b><hr><br>\r\n";
    html += L"<table border=\"0\" width=\"100%\" cellspacing=\"1\" cellpadding=\"2\">";
    html += L"<tr bgcolor=\"#93BEE2\"><td colspan=\"2\"><font size=\"+1\" color=\"#000000\"><b>Event Details:</b>"
            L"</font></td></tr>\r\n";
    html += kRow + std::wstring(L"Date:</b></td><td>") + HtmlEscape(date.c_str()) + L"</td></tr>\r\n";
    html += kRow + std::wstring(L"Time:</b></td><td>") + HtmlEscape(time.c_str()) + L"</td></tr>\r\n";
    std::wstring text;
    bool isNull = true;
    // A row whose read fails or yields null is left out, so the table may hold only the date and
    // time rows.
    if (Description(rule, event, &text, &isNull) && !isNull)
        html += kRow + std::wstring(L"Event:</b></td><td>") + HtmlEscape(text.c_str()) + L"</td></tr>\r\n";
    if (RuleName(rule, &text, &isNull) && !isNull)
        html += kRow + std::wstring(L"Description:</b></td><td>") + HtmlEscape(text.c_str()) + L"</td></tr>\r\n";
    html += L"</table>";
    html += summary;
    std::wstring footer;
    // The footer is optional: a missing resource leaves it out.
    if (ResourceStringLoads(IDS_EVENTRA_MAIL_HTML_FOOTER, &footer)) html += footer;
    html += L"</body></html>\r\n";
    return html;
}

HRESULT FillQueueEntry(const EmailSettings& settings, const std::wstring& subject, const std::wstring& body,
                       EmailQueueEntry* entry) {
    // The lengths come from the std::wstring sizes, so subject and body are copied whole, embedded
    // nulls included. The other fields stop at their first null.
    RETURN_IF_FAILED(entry->SetSubject(subject.c_str(), static_cast<UINT>(subject.size())));
    RETURN_IF_FAILED(entry->SetBody(body.c_str(), static_cast<UINT>(body.size())));
    // The one configured address is both sender and recipient.
    RETURN_IF_FAILED(entry->SetFrom(settings.emailName.Get()));
    RETURN_IF_FAILED(entry->SetTo(settings.emailName.Get()));
    entry->SetHtml(settings.html);
    // A null server name and an empty one both count as no server.
    const bool useServer = settings.smtpServer.Get() && *settings.smtpServer.Get();
    entry->SetUseServer(useServer);
    if (!useServer) return S_OK;  // the recipient domain's mail exchanger: nothing of the server passes
    RETURN_IF_FAILED(entry->SetServer(settings.smtpServer.Get()));
    // Only the low 16 bits of the stored LONG survive: 25 stays 25, while 65561 (0x10019) becomes
    // 25.
    entry->SetPort(static_cast<USHORT>(settings.smtpServerPort & 0xFFFF));
    RETURN_IF_FAILED(entry->SetUserName(settings.userName.Get()));
    // A null user name or password stays null in the entry.
    return entry->SetPassword(settings.password.Get());
}

}  // namespace email_detail
