/*
 * Defines each persisted name once, and the property maps refer to these arrays, so a name's text
 * is what is written to a stream and looked up in it; changing a text changes the stored format.
 */
#include "EventraNames.h"

// CEventRule's property map pairs each of these with a dispatch id.
const wchar_t kPersistedRuleName[] = L"NAME";
const wchar_t kPersistedRuleEnabled[] = L"ENABLED";
const wchar_t kPersistedRuleEvent[] = L"EVENT";
const wchar_t kPersistedRuleEventHandler[] = L"EVENTHANDLER";
const wchar_t kPersistedRuleRangeBegin[] = L"RANGEBEGIN";
const wchar_t kPersistedRuleRangeEnd[] = L"RANGEEND";
const wchar_t kPersistedRuleLastOccurred[] = L"LASTOCCURRED";

const wchar_t kPersistedCondAlarmType[] = L"AlarmType";
const wchar_t kPersistedCondArea[] = L"Area";
const wchar_t kPersistedCondState[] = L"State";
const wchar_t kPersistedCondButton[] = L"Button";
const wchar_t kPersistedCondHouseCode[] = L"HouseCode";
const wchar_t kPersistedCondUnit[] = L"Unit";
const wchar_t kPersistedCondAllUnits[] = L"AllUnits";
const wchar_t kPersistedCondZone[] = L"Zone";
const wchar_t kPersistedCondSecurityMode[] = L"SECURITYMODE";
// Differs from kPersistedCondArea only in case.
const wchar_t kPersistedCondSecurityArea[] = L"AREA";
const wchar_t kPersistedCondSecurityCode[] = L"SECURITYCODE";

const wchar_t kPersistedEmailName[] = L"EmailName";
const wchar_t kPersistedEmailSMTPServer[] = L"SMTPServer";
const wchar_t kPersistedEmailType[] = L"EmailType";
const wchar_t kPersistedEmailSMTPServerPort[] = L"SMTPServerPort";
const wchar_t kPersistedEmailUserName[] = L"UserName";
const wchar_t kPersistedEmailPassword[] = L"Password";
