#include "CommandLine.h"

#include <cwchar>

namespace velmora {
namespace setup {

namespace {
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
}  // namespace

std::vector<std::wstring> TokenizeCommandLine(const wchar_t* text) {
    std::vector<std::wstring> tokens;
    if (!text) return tokens;
    const wchar_t* p = text;
    for (;;) {
        while (IsBlank(*p)) ++p;
        if (!*p) break;
        const wchar_t* start = p;
        if (*p == L'"') {
            start = ++p;
            // A quote counts as closing only before white space or the end; any other quote
            // belongs to the token.
            while (*p && !(*p == L'"' && (IsBlank(p[1]) || !p[1]))) ++p;
            tokens.emplace_back(start, p);
            // Step over the closing quote only; the blank after it (if any) is skipped above,
            // and a quote at the very end leaves p on the terminator.
            if (*p) ++p;
        } else {
            while (*p && !IsBlank(*p)) ++p;
            tokens.emplace_back(start, p);
        }
    }
    return tokens;
}

SetupSwitch ParseSetupSwitch(const std::vector<std::wstring>& tokens) {
    if (tokens.size() <= 1) return SetupSwitch::None;
    struct Entry {
        const wchar_t* text;
        SetupSwitch value;
    };
    static const Entry kSwitches[] = {
        {L"/Kestrane", SetupSwitch::Kestrane}, {L"/Velmora", SetupSwitch::Velmora},
        {L"/Both", SetupSwitch::Both},         {L"/Extras", SetupSwitch::Extras},
        {L"/RUNONCE", SetupSwitch::RunOnce},
    };
    for (const Entry& e : kSwitches)
        if (std::wcscmp(tokens[1].c_str(), e.text) == 0) return e.value;
    return SetupSwitch::Unknown;
}

}  // namespace setup
}  // namespace velmora
