#include "DataFileStreams.h"
#include "CommHandlers.h"
#include "ControllerMessage.h"
#include "PersistStream.h"
#include "QXACommSrv.h"
#include "QXAEvents.h"
#include "SecurityLogRecord.h"
#include "com/Holders.h"

#include <cstring>

using velmora::ComPtr;

namespace {

// Ends of the fixed fields: access code, flag, time, flag, time, flag.
constexpr size_t kSetupFieldEnds[] = {0, 10, 12, 28, 30, 46, 48};
constexpr size_t kSetupTimes[] = {12, 30};
constexpr size_t kSetupClassAt = 48;
constexpr size_t kSetupSettingsAt = 64;

// What each handler of this service keeps of its settings, in its property map's order.
struct HandlerSettings {
    const CLSID* clsid;
    VARTYPE types[3];
    size_t count;
};
const HandlerSettings kHandlers[] = {
    {&CLSID_QXACommHandlerSerial, {VT_UI1, VT_UI4}, 2},
    {&CLSID_QXACommHandlerNetwork, {VT_BSTR, VT_UI4, VT_BSTR}, 3},
};

ULONG U32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
USHORT U16(const BYTE* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Whether a handler's settings read whole as that handler saves them; `used` receives how many
// bytes they take (all of them when that is not known).
bool SettingsReadWhole(const HandlerSettings& handler, const BYTE* bytes, size_t count, size_t* used) {
    *used = count;
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()))) return true;  // not known to be damaged
    if (count && FAILED(WriteStreamBytes(stream.Get(), bytes, static_cast<ULONG>(count)))) return true;
    LARGE_INTEGER start = {};
    if (FAILED(stream->Seek(start, STREAM_SEEK_SET, nullptr))) return true;
    DWORD version = 0;
    if (ReadStreamBytes(stream.Get(), &version, sizeof version) != S_OK || version > kPersistStreamVersion) return false;
    for (size_t i = 0; i < handler.count; ++i) {
        velmora::Variant value;
        if (FAILED(ReadVariantFromStream(stream.Get(), value.Get(), handler.types[i]))) return false;
    }
    ULARGE_INTEGER at = {};
    if (SUCCEEDED(stream->Seek(start, STREAM_SEEK_CUR, &at)) && at.QuadPart <= count)
        *used = static_cast<size_t>(at.QuadPart);
    return true;
}

bool IsKeptNameType(ULONG type) { return (type >= 1 && type <= 9) || type == 254 || type == 255; }

// Names: a record cut by the stream's end is where the stream ends (what it leaves is never
// read). Friendly names: only one cut inside its type; one cut after it lost its fields.
std::string CheckNameRecords(const std::vector<BYTE>& bytes, bool friendly, std::vector<BYTE>* kept, bool* none) {
    size_t at = 0;
    for (size_t n = 1; at < bytes.size(); ++n) {
        const size_t head = friendly ? 14 : 10;
        const size_t left = bytes.size() - at;
        std::string fault;
        if (left < head || U32(&bytes[at + head - 4]) > left - head) {
            if (!friendly || left < 4) return {};
            fault = "its record " + std::to_string(n) + " is cut short by the stream's end";
        } else if (!IsKeptNameType(U32(&bytes[at]))) {
            fault = "its record " + std::to_string(n) + " has a name type (" + std::to_string(U32(&bytes[at])) +
                    ") the service keeps none of";
        }
        if (!fault.empty()) {
            kept->assign(bytes.begin(), bytes.begin() + at);
            *none = n == 1;
            return fault;
        }
        at += head + U32(&bytes[at + head - 4]);
    }
    return {};
}

// Empty when the first 16 bytes of a frame are a log record as the controller sends it (the link
// takes no other): the frame's start, a record's length, its CRC where the 16 bytes hold the whole
// frame, and a date where its time flag says it carries one. Any type byte and any event type
// will do: the log keeps what it makes no event of as its newest record too.
std::string RecordNotSent(const BYTE* r) {
    if (r[0] != kMessageStart) return "it does not begin as a frame";
    if (!IsSecurityLogRecord(r)) return "its length (" + std::to_string(r[1]) + ") is too short for a record";
    if (r[1] + kFrameOverhead == kSecurityRecordBytes) {
        const USHORT crc = ComputeMessageCrc(r + 1, r[1] + 1u);
        if (r[14] != (crc & 0xFF) || r[15] != (crc >> 8)) return "its CRC does not match it";
    }
    if (IsDatedRecord(r)) {
        // The log keeps no year: 29 February is a day.
        static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int month = r[5], day = r[6], hour = r[7], minute = r[8];
        if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour > 23 || minute > 59)
            return "it says it carries a time, and holds none";
    }
    return {};
}

std::string CheckAnyEventLog(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    return CheckEventLog(bytes, kept, none);
}

const DataFile::StreamForm kForms[] = {
    // A file without Setup is one whose settings were never saved, as a start leaves it.
    {L"Setup", DataFile::StreamForm::kOptional, nullptr, CheckSetupStream, nullptr, false, nullptr},
    {L"SystemSetup", DataFile::StreamForm::kOptional, nullptr, nullptr, nullptr, true, nullptr},
    // Names in part would make only some of the controller's objects: they come again whole.
    // An older build's names never stand in for the current ones.
    {L"Names.2", DataFile::StreamForm::kOptional, nullptr, CheckNamesStream, nullptr, true, nullptr},
    {L"Names", DataFile::StreamForm::kOptional, nullptr, CheckNamesStream, nullptr, true, L"Names.2"},
    {L"FriendlyNames.2", DataFile::StreamForm::kOptional, nullptr, CheckFriendlyNamesStream, nullptr, false, nullptr},
    {L"FriendlyNames", DataFile::StreamForm::kOptional, nullptr, CheckFriendlyNamesStream, nullptr, false,
     L"FriendlyNames.2"},
    // EventsState is written only after the Events stream it speaks of is there. A log that
    // keeps none of its records forgets the newest one seen, so the controller's log comes again;
    // one that keeps some goes on from the newest kept, and the controller's log fills the gap.
    {L"Events", DataFile::StreamForm::kWithStream, L"EventsState", CheckAnyEventLog, L"EventsState", false, nullptr},
    {L"EventsState", DataFile::StreamForm::kOptional, nullptr, CheckEventsStateStream, nullptr, false, nullptr},
    // A count past the records the log keeps stops at them when the log is read.
    {L"EventsFired", DataFile::StreamForm::kOptional, nullptr, CheckEventsFiredStream, nullptr, false, nullptr},
};

}  // namespace

bool SetupEndsInsideAField(size_t size) {
    if (size >= kSetupSettingsAt) return false;
    for (size_t end : kSetupFieldEnds)
        if (size == end) return false;
    return true;
}

std::string CheckSetupStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    *none = false;  // the fixed fields always stay
    const size_t size = bytes.size();
    if (SetupEndsInsideAField(size)) {
        size_t whole = 0;
        for (size_t end : kSetupFieldEnds)
            if (end < size) whole = end;
        if (size > kSetupClassAt) whole = kSetupClassAt;
        kept->assign(bytes.begin(), bytes.begin() + whole);
        return size > kSetupClassAt ? "it ends inside the handler's class (" + std::to_string(size) + " bytes)"
                                    : "it ends inside a field (" + std::to_string(size) + " bytes)";
    }
    std::string fault;
    *kept = bytes;
    // A time of another type reads as none: the field is emptied, the rest stays.
    for (size_t at : kSetupTimes) {
        if (size < at + 16) break;
        const USHORT type = U16(&bytes[at]);
        if (type == VT_EMPTY || type == VT_DATE) continue;
        if (fault.empty()) fault = "a time of the last download has the type " + std::to_string(type);
        std::fill(kept->begin() + at, kept->begin() + at + 16, 0);
    }
    if (size < kSetupSettingsAt) return fault;

    CLSID clsid;
    memcpy(&clsid, &bytes[kSetupClassAt], sizeof clsid);
    const HandlerSettings* handler = nullptr;
    for (const HandlerSettings& h : kHandlers)
        if (IsEqualCLSID(*h.clsid, clsid)) handler = &h;
    std::string handlerFault;
    size_t used = size - kSetupSettingsAt;
    if (!handler && !IsListedCommHandlerClass(clsid))
        handlerFault = "it names a class that is not a communications handler of this service";
    // No settings at all is a handler whose save failed after its class was written: it keeps
    // its defaults. Another listed handler's settings are its own to read.
    else if (handler && size > kSetupSettingsAt &&
             !SettingsReadWhole(*handler, bytes.data() + kSetupSettingsAt, size - kSetupSettingsAt, &used))
        handlerFault = "the handler's settings do not read whole";
    if (handlerFault.empty()) {
        // What follows our own handler's settings (bytes read past a stream's size) is none of it.
        kept->resize(kSetupSettingsAt + used);
        return fault;
    }
    // The fixed fields stay; the serial handler with its defaults serves until settings are saved.
    kept->resize(kSetupClassAt);
    return fault.empty() ? handlerFault : fault + "; " + handlerFault;
}

std::string CheckNamesStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    return CheckNameRecords(bytes, false, kept, none);
}

std::string CheckFriendlyNamesStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    return CheckNameRecords(bytes, true, kept, none);
}

std::string CheckEventsStateStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    // Written only with a record the log has seen; made empty before that.
    if (bytes.empty()) return {};
    std::string unsent = bytes.size() < kSecurityRecordBytes  ? "it is cut short"
                         : IsEmptyEventRecord(bytes.data()) ? "it is all zero"
                                                            : RecordNotSent(bytes.data());
    const std::string size = "it holds " + std::to_string(bytes.size()) + " bytes, not one record of " +
                             std::to_string(kSecurityRecordBytes);
    if (unsent.empty() && bytes.size() == kSecurityRecordBytes) return {};
    // A record the controller sends stays, whatever follows it.
    kept->assign(bytes.begin(), bytes.begin() + (unsent.empty() ? kSecurityRecordBytes : 0));
    *none = !unsent.empty();
    if (unsent.empty() || bytes.size() != kSecurityRecordBytes) return size;
    return "its record is none the controller sends: " + unsent;
}

std::string CheckEventsFiredStream(const std::vector<BYTE>& bytes, std::vector<BYTE>* kept, bool* none) {
    if (bytes.size() == sizeof(ULONG)) return {};
    // No count at all: the log then hands none of its records on again.
    kept->clear();
    *none = true;
    return "it holds " + std::to_string(bytes.size()) + " bytes, not a count of " + std::to_string(sizeof(ULONG));
}

const DataFile::StreamForm* DataFileStreamForms(size_t* count) {
    *count = ARRAYSIZE(kForms);
    return kForms;
}
