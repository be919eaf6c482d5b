/*
 * Maps the service's status numbers to display text: StatusName gives the status dialog's names,
 * and SystemStatusText builds the System page's status line from them.
 */
#include "StatusText.h"

namespace velmora::ui {

const char* StatusName(long status) {
    switch (status) {
    case 1: return "Starting";
    case 2: return "Loading setup";
    case 3: return "Loading names";
    case 5: return "Initializing";
    case 16: return "Interactive";
    case 17: return "Stopping";
    case 18: return "Stopped";
    default: return nullptr;
    }
}

std::string SystemStatusText(long status, const std::string& errorDescription) {
    const char* name = status > 18 ? "Failure" : StatusName(status);
    // A status with no name (0, 4, 6 to 15 or a negative value) gives an empty line, and no
    // description is added, since only 18 and above take one.
    std::string text = name ? name : "";
    if ((status == 18 || status > 18) && !errorDescription.empty()) text += " - " + errorDescription;
    return text;
}

}  // namespace velmora::ui
