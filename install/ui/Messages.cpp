/*
 * Maps each SetupMessage to a fixed caption, text, button set and owner in one table.
 * ShowSetupMessage looks the message up, offers it to the test seam first and shows a real message
 * box only when the seam declines. The desktop owner is resolved to a window each time a message
 * is shown.
 */
#include "Messages.h"
#include "MessageSeam.h"

namespace velmora {
namespace setup {

namespace {

enum class Owner { None, Desktop };

struct MessageEntry {
    SetupMessage id;
    const wchar_t* caption;
    const wchar_t* text;
    UINT buttons;
    Owner owner;
};

// The lookup is linear and stops at the first entry with a matching id. Each of the four
// SetupMessage values has exactly one entry.
const MessageEntry kMessages[] = {
    {SetupMessage::PreviousVelmora, L"Previous Version Detected",
     L"A previous version of QXA Velmora is installed. Setup will remove this version before proceeding with the "
     L"installation of the new version.\n\nPlease select 'Yes' to any confirmation prompts that follow.",
     MB_OK, Owner::None},
    {SetupMessage::PreviousKestrane, L"Previous Version Detected",
     L"A previous version of QXA Kestrane is installed. Setup will stop Windows Explorer, remove the older version, "
     L"and restart Windows Explorer before proceeding with the installation of the new version.\n\nPlease select "
     L"'Yes' to any confirmation prompts that follow.",
     MB_OK, Owner::None},
    {SetupMessage::RetireDataFile, L"Velmora II Setup",
     L"Setup detected an older, incompatible, version of the data file used to store information for Velmora.\n\n"
     L"You must re-configure your Velmora settings in the QXA Configuration Control Panel.",
     MB_OK, Owner::Desktop},
    {SetupMessage::OfferMediaEncoder, L"Velmora II - Install",
     L"The video feature of Velmora requires the Windows Media Encoder component.\n\nWould you like to install "
     L"Windows Media Encoder now?",
     MB_YESNO, Owner::Desktop},
};

}  // namespace

int ShowSetupMessage(SetupMessage message) {
    for (const MessageEntry& e : kMessages) {
        if (e.id != message) continue;
        HWND owner = e.owner == Owner::Desktop ? GetDesktopWindow() : nullptr;
        int answer = 0;
        // An answer from the seam is returned as it stands, and no box is shown.
        if (seams::AnswerMessage(owner, e.text, e.caption, e.buttons, &answer)) return answer;
        // MessageBoxW returns 0 when the box cannot be shown.
        return MessageBoxW(owner, e.text, e.caption, e.buttons);
    }
    // An id missing from the table shows nothing and returns 0.
    return 0;
}

}  // namespace setup
}  // namespace velmora
