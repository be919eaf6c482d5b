#include "SystemEventImpl.h"
#include "QXACommSrvResIds.h"
#include "ServiceResources.h"

namespace {

struct WordRule {
    ULONG mask;
    ULONG value;
    LONG kind;
};

// Tried in this order; the first that holds gives the kind.
constexpr WordRule kMaskedRules[] = {
    {0xFF00, 0x0200, 16},  // alarm activation
    {0xFC00, 0x0400, 17},  // zone
    {0xFC00, 0x0800, 18},  // unit
    {0xFC00, 0x0C00, 19},  // X10 code
    {0xFC00, 0xFC00, 24},  // UPB link
    {0xF000, 0xF000, 23},  // ALC/UPB switch press
    {0xF000, 0x7000, 22},  // compose code
    {0xFFE0, 0x03E0, 21},  // all on / off
    {0xFFF0, 0x03D0, 26},  // access control
    {0xFF00, 0x0000, 15},  // macro button
    {0xFF40, 0x0100, 25},  // a plain event
};
constexpr ULONG kFirstStateWord = 0x0300;   // phone, power, battery, DCM, energy: kinds 1 to 14
constexpr ULONG kLastStateWord = 0x030D;
constexpr ULONG kLastCameraWord = 0x0313;   // camera trigger from 0x030E
constexpr LONG kCameraKind = 27;
constexpr LONG kSecurityKind = 20;         // also every word no other rule takes

}  // namespace

LONG DecodeSystemEventWord(ULONG word) {
    for (const WordRule& rule : kMaskedRules)
        if ((word & rule.mask) == rule.value) return rule.kind;
    if (word >= kFirstStateWord && word <= kLastStateWord) return static_cast<LONG>(word - (kFirstStateWord - 1));
    if (word > kLastStateWord && word <= kLastCameraWord) return kCameraKind;
    return kSecurityKind;
}

std::wstring SystemEventKindName(LONG kind) {
    return LoadServiceString(IDS_SYSEVENT_KIND_BASE + static_cast<UINT>(kind));
}
