// The set-up program's message boxes: it talks to the user through these alone.
#pragma once
#include <windows.h>

namespace velmora {
namespace setup {

enum class SetupMessage { PreviousVelmora, PreviousKestrane, RetireDataFile, OfferMediaEncoder };

// Shows the message with its caption, buttons and owner; returns the button pressed.
int ShowSetupMessage(SetupMessage message);

}  // namespace setup
}  // namespace velmora
