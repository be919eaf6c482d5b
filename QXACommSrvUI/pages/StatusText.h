// Names of the service's status values as the pages and the status dialog show them.
#pragma once
#include <string>

namespace velmora::ui {

// The status dialog's name of a status, or nullptr for a value that has none.
const char* StatusName(long status);

// The System page's status line: the name ("Failure" for every value above 18) and, for a
// stopped or failed service with an error description, " - " and that description.
std::string SystemStatusText(long status, const std::string& errorDescription);

// The applet's waits end here: interactive, stopping, stopped or failed.
inline bool IsSettledStatus(long status) { return status >= 16; }

}  // namespace velmora::ui
