/*
 * Decodes reply frames of the controller's security log. Byte 1 is the length, byte 4 marks a
 * dated record, bytes 5 to 8 hold month, day, hour and minute, byte 9 is the type, and bytes 10,
 * 12 and 13 carry the data. Record identity rests on the bytes in kIdentityBytes. Matching a kept
 * event compares the type, the masked data and the month-to-minute of its time. Because records
 * carry no year, times take their year from the reading time.
 */
#include "SecurityLogRecord.h"
#include "QXACommSrv.h"

#include <cstring>

namespace {

constexpr BYTE kRecordLength = 12;  // length byte: type and d0 to d10
constexpr int kIdentityBytes[] = {4, 5, 6, 7, 8, 9, 10, 12};

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers must check that month is 1 to 12 first, since it indexes the table. Example:
    // February 2024 gives 29.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool DateOf(int year, const BYTE* frame, DATE* date) {
    const int month = frame[5], day = frame[6], hour = frame[7], minute = frame[8];
    // Fields are checked before conversion so that an impossible date such as 30 February is
    // refused rather than rolled into March.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59)
        return false;
    SYSTEMTIME t = {};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    if (!SystemTimeToVariantTime(&t, date)) return false;
    // The time of day in minutes: the nearest date to the minute, which hour and minute
    // fractions added one by one can miss by a bit.
    *date += (hour * 60 + minute) / 1440.0;
    return true;
}

}  // namespace

// Byte 1 is the frame's length byte; 12 covers the type and the eleven data bytes.
bool IsSecurityLogRecord(const BYTE* frame) { return frame && frame[1] >= kRecordLength; }

bool IsSameEventRecord(const BYTE* a, const BYTE* b) {
    for (int i : kIdentityBytes)
        if (a[i] != b[i]) return false;
    return true;
}

bool IsEmptyEventRecord(const BYTE* record) {
    for (int i : kIdentityBytes)
        if (record[i] != 0) return false;
    return true;
}

bool IsDatedRecord(const BYTE* frame) { return frame[4] != 0; }

// Compares bytes 5 to 8 as unsigned bytes, month first, so byte order gives calendar order within
// one year.
bool IsLaterRecord(const BYTE* a, const BYTE* b) { return memcmp(a + 5, b + 5, 4) > 0; }

bool EventIsOfRecord(ULONG type, const VARIANT& time, ULONG data, const BYTE* frame) {
    // The mask keeps bits 0-7 (frame byte 10) and 16-23 (frame byte 12), so byte 13 takes no part
    // in matching.
    if (type != SecurityRecordType(frame) || (data & 0x00FF00FF) != (SecurityRecordData(frame) & 0x00FF00FF))
        return false;
    const bool dated = V_VT(&time) == VT_DATE;
    // An undated record matches only a kept event whose time is not a date.
    if (frame[4] == 0) return !dated;
    if (!dated) return true;  // a time that is no date made the no-time text
    SYSTEMTIME t = {};
    if (!VariantTimeToSystemTime(V_DATE(&time), &t)) return false;
    // Year and seconds are not compared.
    return t.wMonth == frame[5] && t.wDay == frame[6] && t.wHour == frame[7] && t.wMinute == frame[8];
}

const CLSID* SecurityEventClsid(ULONG type) {
    switch (type) {
    case 4:
    case 132:
        return &CLSID_QXABypassEvent;
    case 5:
    case 6:
        return &CLSID_QXARestoreEvent;
    case 128:
    case 129:
    case 133:
        return &CLSID_QXATroubleEvent;
    case 130:
    case 134:
        return &CLSID_QXAAccessEvent;
    case 131:
    case 137:
        return &CLSID_QXAEvent;
    case 135:
    case 136:
        return &CLSID_QXAAlarmEvent;
    case 138:
        return &CLSID_QXAMessageEvent;
    default:
        // Types 48 to 54 make arm events; every other unlisted type makes none.
        return type >= 48 && type <= 54 ? &CLSID_QXAArmEvent : nullptr;
    }
}

ULONG SecurityRecordType(const BYTE* frame) { return frame[9]; }

ULONG SecurityRecordData(const BYTE* frame) {
    // Bits 8 to 15 are always zero, and frame byte 11 is not included.
    return static_cast<ULONG>(frame[10]) | static_cast<ULONG>(frame[12]) << 16 | static_cast<ULONG>(frame[13]) << 24;
}

HRESULT SecurityRecordTime(const BYTE* frame, const SYSTEMTIME& now, const wchar_t* noTime, VARIANT* time) {
    VariantInit(time);
    if (frame[4] != 0) {
        DATE nowDate = 0, date = 0;
        SystemTimeToVariantTime(const_cast<SYSTEMTIME*>(&now), &nowDate);
        bool dated = DateOf(now.wYear, frame, &date);
        // The log keeps no year: an entry that would lie ahead was logged the year before.
        if (!dated || date > nowDate + 1.0) dated = DateOf(now.wYear - 1, frame, &date);
        if (dated) {
            V_VT(time) = VT_DATE;
            V_DATE(time) = date;
            return S_OK;
        }
    }
    V_VT(time) = VT_BSTR;
    // Undated records and dates that are still invalid get the no-time text; a failed allocation
    // gives E_OUTOFMEMORY.
    V_BSTR(time) = SysAllocString(noTime);
    return V_BSTR(time) ? S_OK : E_OUTOFMEMORY;
}
