/*
 * Delivers one mail per Send through the CSmtp base. It checks the strings, finds the host (the
 * configured server or the best MX record of the recipient's domain), connects, builds a single
 * body part, sends it and then always closes. Failures go to the server log unless the abort event
 * ended the exchange. The base class's warning and error callbacks are routed to the same log.
 */
#include "SMTPClient.h"

#include "SmtpMail.h"
#include "helpers/CommonHelpers.h"

#include <windns.h>
#include <cstring>

namespace {

constexpr char kComponent[] = "Eventra";
constexpr char kFeatureSmtp[] = "SMTP";
constexpr char kFeatureEmail[] = "SMTPEmail";

// Two fixed failure results, one for no connection and one for a failed exchange; FAILED counts
// both, so an abort turns either into E_ABORT at the end of Send.
constexpr HRESULT kSendFailed = static_cast<HRESULT>(0xC0000005);
constexpr HRESULT kNoConnection = static_cast<HRESULT>(0xC0000007);

// Above every preference an MX record can carry, so that 65535 can be chosen too.
constexpr DWORD kNoPreference = 0x10000;

void LogFailure(const char* description, HRESULT hr) {
    velmora::WriteServerLogError(kComponent, kFeatureEmail, description, velmora::ComponentResourceModule(), hr);
}

// Base64 text of n bytes.
size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Holds one start of the socket library for the length of a Send, and releases it only if that
// start succeeded.
class WinsockUse {
public:
    WinsockUse() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 0), &data) == 0;
    }
    ~WinsockUse() {
        if (started_) WSACleanup();
    }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;

private:
    bool started_ = false;
};

}  // namespace

CSMTPClient::CSMTPClient() = default;

CSMTPClient::CSMTPClient(const char* server, USHORT port, const char* userName, const char* password)
    : CSmtp(port), server_(server ? server : "") {
    SetCredentials(userName, password);
}

CSMTPClient::~CSMTPClient() { Close(); }

int CSMTPClient::OnWarning(int code, const char* reply) {
    velmora::WriteServerLogEntry(kComponent, kFeatureSmtp, "Smtp Warning", reply, velmora::ComponentResourceModule(),
                                 static_cast<HRESULT>(code));
    // Returning 0 tells the login not to start again after a refused password, so the refusal
    // stands.
    return 0;
}

int CSMTPClient::OnError(int code, const char* reply) {
    velmora::WriteServerLogEntry(kComponent, kFeatureSmtp, "SMTP Error", reply, velmora::ComponentResourceModule(),
                                 static_cast<HRESULT>(code));
    return 0;
}

void CSMTPClient::OnResponse(const char*, int, const char*) {}

// Always TRUE, so a long send is never cut short here; only the abort event can end it.
int CSMTPClient::OnProgress(const char*, size_t, size_t) { return TRUE; }

std::unique_ptr<CSmtpMail> CSMTPClient::CreateMail() { return std::make_unique<CSmtpMail>(); }

HRESULT CSMTPClient::Send(const char* from, const char* to, const char* subject, const char* body, BOOL html) {
    if (!from || !to || !subject || !body) return E_INVALIDARG;
    // What reaches a command line or a header line must not end it early.
    if (!CSmtpMail::IsSafeAddress(from) || !CSmtpMail::IsSafeAddress(to) || std::strlen(from) > kMaxSender ||
        std::strlen(to) > kMaxRecipient || server_.size() > kMaxHostName ||
        EncodedLength(userName_.size()) > kMaxEncodedCredential ||
        EncodedLength(password_.size()) > kMaxEncodedCredential) {
        // Example for the credential limit: a 7-byte password encodes to (7 + 2) / 3 * 4 = 12
        // characters, which must not exceed kMaxEncodedCredential.
        return E_INVALIDARG;
    }

    WinsockUse winsock;
    std::string host = server_;
    if (host.empty()) {
        HRESULT hr = ResolveMailHost(to, &host);
        if (FAILED(hr)) {
            LogFailure("Unable to Resolve MX", hr);
            return hr;
        }
    }

    HRESULT result = S_OK;
    if (!Connect(host.c_str())) {
        result = kNoConnection;
        // A connect that the abort ended is left out of the log.
        if (!Aborted()) {
            std::string description = "Unable to connect to SMTP Server (" + host + ":" + std::to_string(Port()) + ")";
            LogFailure(description.c_str(), result);
        }
    } else {
        std::unique_ptr<CSmtpMail> mail = CreateMail();
        mail->SetSender(from);
        mail->SetRecipient(to);
        mail->SetSubject(subject);
        SmtpBodyPart part;
        part.contentType = html ? "text/html" : "text/plain";
        part.charset = "iso-8859-1";
        part.transferEncoding = kEncodingAuto;
        part.content = body;
        mail->AddBodyPart(part);
        // SendMessage gives 0 on success, and otherwise a reply code or -1.
        if (SendMessage(*mail) != 0) {
            result = kSendFailed;
            if (!Aborted()) LogFailure("Email Message Send Failed", result);
        }
    }
    // QUIT and close while the socket library is still started.
    Close();
    // A mail the server took before the abort counts as sent.
    return FAILED(result) && Aborted() ? E_ABORT : result;
}

HRESULT CSMTPClient::ResolveMailHost(const char* recipient, std::string* host) {
    if (!recipient || !host) return E_POINTER;
    // The domain is everything after the first '@'; an address without one cannot be resolved.
    const char* at = std::strchr(recipient, '@');
    if (!at) {
        LogFailure("Unable to determine domain name from email name.", E_UNEXPECTED);
        return E_UNEXPECTED;
    }
    HRESULT hr = LookupMX(at + 1, host);
    if (FAILED(hr)) LogFailure("Unable to obtain DNS Server list for the machine", hr);
    return hr;
}

HRESULT CSMTPClient::LookupMX(const char* domain, std::string* host) {
    if (!domain || !host) return E_POINTER;
    PDNS_RECORDA records = nullptr;
    DNS_STATUS status = DnsQuery_A(domain, DNS_TYPE_MX, DNS_QUERY_STANDARD, nullptr,
                                   reinterpret_cast<PDNS_RECORD*>(&records), nullptr);
    // A failed query may still have returned records, which are freed before the DNS status
    // becomes an HRESULT.
    if (status != 0) {
        if (records) DnsRecordListFree(records, DnsFreeRecordList);
        return HRESULT_FROM_WIN32(status);
    }
    DWORD best = kNoPreference;
    std::string chosen;
    // The first of equal preferences wins.
    for (PDNS_RECORDA record = records; record; record = record->pNext) {
        if (record->wType != DNS_TYPE_MX || !record->Data.MX.pNameExchange) continue;
        // Strictly smaller, so the first record of the lowest preference wins. Example:
        // preferences 20, 10, 10 in that order choose the first 10.
        if (record->Data.MX.wPreference < best) {
            best = record->Data.MX.wPreference;
            chosen = record->Data.MX.pNameExchange;
        }
    }
    if (records) DnsRecordListFree(records, DnsFreeRecordList);
    // No MX record with a name leaves best at its start value, and the lookup fails.
    if (best == kNoPreference) return E_FAIL;
    *host = chosen;
    return S_OK;
}
