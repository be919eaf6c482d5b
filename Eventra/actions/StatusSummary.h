// The status summary of HTML mails: areas with their modes and zones in alarm, trouble or
// bypass, sunrise and sunset, temperatures, displayed messages and the latest security-log
// entries, read through the service's object model (properties only). Every value taken from
// the controller is HTML-escaped.
#pragma once
#include <oaidl.h>
#include <string>

// From the running root object (created by class identifier); empty when there is none.
std::wstring StatusSummaryHtml();
// From the given root object.
std::wstring StatusSummaryHtmlOf(IDispatch* root);
