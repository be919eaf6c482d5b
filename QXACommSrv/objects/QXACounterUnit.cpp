/*
 * Drives a counter unit by sending the controller a decrement, increment or set command, and
 * persists the element and unit properties.
 */
#include "QXACounterUnit.h"

namespace {
constexpr BYTE kDecCommand = 0x0A;
constexpr BYTE kIncCommand = 0x0B;
constexpr BYTE kSetCommand = 0x0C;
}  // namespace

const PropertyMapEntry* CQXACounterUnit::PropertyMap() {
    static const PropertyMapEntry map[] = {
        ELEMENT_PROPERTY_MAP_HEAD(CQXACounterUnit),
        UNIT_PROPERTY_MAP_ENTRIES(CQXACounterUnit),
        PROPERTY_MAP_END(),
    };
    return map;
}

STDMETHODIMP CQXACounterUnit::Inc() { return Command(kIncCommand, 0); }
STDMETHODIMP CQXACounterUnit::Dec() { return Command(kDecCommand, 0); }

STDMETHODIMP CQXACounterUnit::Set(VARIANT value) {
    BYTE count = 0;
    // The value must convert to one byte; if ByteArgument fails, its error is returned and nothing
    // is sent.
    RETURN_IF_FAILED(ByteArgument(value, &count));
    return Command(kSetCommand, count);
}
