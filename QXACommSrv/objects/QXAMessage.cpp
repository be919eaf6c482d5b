/*
 * Keeps a controller message's displayed and acknowledged flags and sends the message's commands.
 * Each command goes to the controller with the message's id and one parameter byte. Show and Clear
 * change the flags, so the message is then refreshed through the root messages collection; Log,
 * Say and Send leave it as it was.
 */
#include "QXAMessage.h"
#include "ControllerMessage.h"
#include "ElementCommands.h"
#include "QXAServer.h"

namespace {
constexpr BYTE kShowCommand = 0x50;
constexpr BYTE kLogCommand = 0x51;
constexpr BYTE kClearCommand = 0x52;
constexpr BYTE kSayCommand = 0x53;
constexpr BYTE kSayToPhoneCommand = 0x54;
constexpr BYTE kSendCommand = 0x55;
// The port Send uses when no port argument is given.
constexpr BYTE kDefaultSendPort = 2;
}  // namespace

const PropertyMapEntry* CQXAMessage::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAMessage),
        PROPERTY_MAP_MEMBER(kPersistedDisplayed, CQXAMessage, displayed_, VT_BOOL),
        PROPERTY_MAP_MEMBER(kPersistedAcknowledged, CQXAMessage, acknowledged_, VT_BOOL),
        PROPERTY_MAP_END(),
    };
    return map;
}

HRESULT CQXAMessage::ParseStatus(const BYTE* data, ULONG size) {
    // A buffer shorter than two bytes is refused, and both flags keep their last values.
    if (size < 2) return E_FAIL;
    displayed_ = data[0] ? VARIANT_TRUE : VARIANT_FALSE;
    acknowledged_ = data[1] ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CQXAMessage::get_Displayed(VARIANT_BOOL* displayed) {
    if (!displayed) return E_POINTER;
    *displayed = displayed_;
    return S_OK;
}

STDMETHODIMP CQXAMessage::get_Acknowledged(VARIANT_BOOL* acknowledged) {
    if (!acknowledged) return E_POINTER;
    *acknowledged = acknowledged_;
    return S_OK;
}

// The messages collection reads every message from one reply, whatever number it is given.
HRESULT CQXAMessage::Command(BYTE command, BYTE parameter1, bool refresh) {
    // id_ is read once, so the command and the refresh name the same message.
    const USHORT id = id_;
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, parameter1, id));
    return refresh ? RefreshInRootCollection(RootCollection::Messages, id) : S_OK;
}

STDMETHODIMP CQXAMessage::Log() { return Command(kLogCommand, 0, false); }
STDMETHODIMP CQXAMessage::Show() { return Command(kShowCommand, 0, true); }
STDMETHODIMP CQXAMessage::Clear() { return Command(kClearCommand, 0, true); }

STDMETHODIMP CQXAMessage::Say(VARIANT phoneNumber) {
    // With no phone number the plain say command goes with parameter 0; with one, its byte value
    // is the parameter of the say-to-phone command.
    if (!IsArgumentGiven(phoneNumber)) return Command(kSayCommand, 0, false);
    BYTE number = 0;
    RETURN_IF_FAILED(OptionalByteArgument(phoneNumber, 0, &number));
    return Command(kSayToPhoneCommand, number, false);
}

STDMETHODIMP CQXAMessage::Send(VARIANT port) {
    BYTE value = 0;
    // An omitted port becomes kDefaultSendPort; a given one must fit in a byte, or Send fails
    // before anything is sent.
    RETURN_IF_FAILED(OptionalByteArgument(port, kDefaultSendPort, &value));
    return Command(kSendCommand, value, false);
}
