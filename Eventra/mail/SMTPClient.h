// CSMTPClient: delivers one mail per Send through CSmtp, to the configured server or, when
// none is configured, to the mail exchanger of the recipient's domain (DNS MX query). Failures
// go to the server log with the event manager's resource library as the module.
#pragma once
#include "Smtp.h"

#include <memory>
#include <string>

class CSMTPClient : public CSmtp {
public:
    // No server: deliver to the recipient domain's mail exchanger.
    CSMTPClient();
    // `port` in host order; an empty user name means no AUTH LOGIN.
    CSMTPClient(const char* server, USHORT port, const char* userName, const char* password);
    // Ends a session still open here, so that its QUIT is reported through this class.
    ~CSMTPClient() override;

    int OnWarning(int code, const char* reply) override;
    int OnError(int code, const char* reply) override;
    void OnResponse(const char* command, int code, const char* reply) override;
    int OnProgress(const char* data, size_t sent, size_t total) override;

    // S_OK when the server accepted the message; E_INVALIDARG for a null string, an address
    // holding CR, LF, '<' or '>' or longer than the commands allow, a server name or
    // credentials longer than the exchange allows (nothing is sent); 0xC0000007 when no server
    // greeted; 0xC0000005 when the exchange failed after the greeting; the lookup's failure
    // when no mail host was found; E_ABORT when the abort event ended it (nothing logged).
    HRESULT Send(const char* from, const char* to, const char* subject, const char* body, BOOL html);

    HRESULT ResolveMailHost(const char* recipient, std::string* host);
    HRESULT LookupMX(const char* domain, std::string* host);

protected:
    // The message Send composes, dated now.
    virtual std::unique_ptr<CSmtpMail> CreateMail();

private:
    std::string server_;
};
