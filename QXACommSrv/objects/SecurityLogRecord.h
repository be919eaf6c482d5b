// A record of the controller's security log: one reply frame of the log download. The service
// reads frame bytes 3 to 13 and keeps the frame's first 16 bytes to know where the next download
// may stop.
#pragma once
#include <windows.h>
#include <oaidl.h>

constexpr size_t kSecurityRecordBytes = 16;

// A frame long enough to be a log record: type and eleven data bytes.
bool IsSecurityLogRecord(const BYTE* frame);
// The same entry of the log: frame bytes 4 to 10 and 12 alike; 3, 11 and 13 vary between reads.
bool IsSameEventRecord(const BYTE* a, const BYTE* b);
// All bytes that make a record the same record are zero: no record known yet.
bool IsEmptyEventRecord(const BYTE* record);

// The record carries a date and time (month, day, hour, minute; no year).
bool IsDatedRecord(const BYTE* frame);
// Two dated records: `a` was logged later in the year than `b`.
bool IsLaterRecord(const BYTE* a, const BYTE* b);

// Is a kept event (type, time, data as the event holds them) the one made from this record?
// The same fields as IsSameEventRecord, the year aside (a kept time has the year it was read in).
bool EventIsOfRecord(ULONG type, const VARIANT& time, ULONG data, const BYTE* frame);

// The event class of a log type, or null when the service makes no event of that type.
const CLSID* SecurityEventClsid(ULONG type);
// The event's type and 32-bit data, as the event classes decode them.
ULONG SecurityRecordType(const BYTE* frame);
ULONG SecurityRecordData(const BYTE* frame);
// The event's time: a VT_DATE in the year of `now`, or the year before when that would put it
// more than a day after `now` (a December entry read in January); a VT_BSTR with the no-time
// text (`noTime`) when the record carries no time or one that is no date.
HRESULT SecurityRecordTime(const BYTE* frame, const SYSTEMTIME& now, const wchar_t* noTime, VARIANT* time);
