/*
 * Gives the macro button only the common persisted element properties, and runs it by sending the
 * controller its execute command with the button's id.
 */
#include "QXAButton.h"
#include "ControllerMessage.h"
#include "QXAServer.h"

namespace {
constexpr BYTE kExecuteButtonCommand = 7;
}

const PropertyMapEntry* CQXAButton::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXAButton),
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXAButton::Execute() {
    return SendControllerCommand(ProcessCommHandler().Get(), kExecuteButtonCommand, 0, id_);
}
