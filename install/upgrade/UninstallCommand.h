// An uninstall command line of the list of installed programs, split into program and parameters.
#pragma once
#include <functional>
#include <string>

namespace velmora {
namespace setup {

struct UninstallCommand {
    std::wstring program;
    std::wstring parameters;
};

// A quoted program runs to its closing quote. An unquoted one that holds blanks is found the way
// the system finds a program in a command line: the shortest prefix ending before a blank that
// names an existing file (as it stands or with ".exe"); when none does, the text up to the first
// blank. Blanks between program and parameters are dropped.
UninstallCommand SplitUninstallCommand(const std::wstring& command,
                                       const std::function<bool(const std::wstring&)>& isFile);

// An install option such as "/I{...}" becomes the remove option "/X{...}": parameters that begin
// with '/' get 'X' as their second character; anything else stays as it is.
std::wstring ToRemoveOption(std::wstring parameters);

}  // namespace setup
}  // namespace velmora
