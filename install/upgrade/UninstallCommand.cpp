/*
 * Splits an uninstall command line into program and parameters. A quoted program is split off by
 * its quotes; an unquoted one is found by testing longer and longer prefixes through the caller's
 * isFile. ToRemoveOption then rewrites the second character of the parameters. Disk checks happen
 * only through isFile.
 */
#include "UninstallCommand.h"

namespace velmora {
namespace setup {

namespace {
// Only spaces and tabs count as blanks here; line breaks stay inside the text.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring TrimLeft(const std::wstring& text, size_t from) {
    while (from < text.size() && IsBlank(text[from])) ++from;
    // Text made only of blanks gives an empty string.
    return from < text.size() ? text.substr(from) : std::wstring();
}
}  // namespace

UninstallCommand SplitUninstallCommand(const std::wstring& command,
                                       const std::function<bool(const std::wstring&)>& isFile) {
    UninstallCommand result;
    std::wstring text = TrimLeft(command, 0);
    if (text.empty()) return result;
    if (text[0] == L'"') {
        size_t close = text.find(L'"', 1);
        if (close == std::wstring::npos) {
            result.program = text.substr(1);
        } else {
            result.program = text.substr(1, close - 1);
            result.parameters = TrimLeft(text, close + 1);
        }
        return result;
    }
    size_t firstBlank = std::wstring::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!IsBlank(text[i])) continue;
        if (firstBlank == std::wstring::npos) firstBlank = i;
        std::wstring prefix = text.substr(0, i);
        if (isFile(prefix) || isFile(prefix + L".exe")) {
            result.program = prefix;
            result.parameters = TrimLeft(text, i);
            return result;
        }
    }
    // With no blank at all, or when the whole text names a file, everything is the program.
    if (firstBlank == std::wstring::npos || isFile(text)) {
        result.program = text;
        return result;
    }
    result.program = text.substr(0, firstBlank);
    result.parameters = TrimLeft(text, firstBlank);
    return result;
}

std::wstring ToRemoveOption(std::wstring parameters) {
    // Example: "/I{A}" becomes "/X{A}", and "/i" becomes "/X". A lone "/" or an empty text stays
    // as it is.
    if (parameters.size() >= 2 && parameters[0] == L'/') parameters[1] = L'X';
    return parameters;
}

}  // namespace setup
}  // namespace velmora
