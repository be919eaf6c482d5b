/*
 * Hands out three fields of the event word as plain numbers; nothing is looked up.
 */
#include "QXASystemComposeEvent.h"

STDMETHODIMP CQXASystemComposeEvent::get_State(VARIANT* state) { return FieldOut(8, 0xF, state); }
STDMETHODIMP CQXASystemComposeEvent::get_HouseCode(VARIANT* houseCode) { return FieldOut(4, 0xF, houseCode); }
STDMETHODIMP CQXASystemComposeEvent::get_Unit(VARIANT* unit) { return FieldOut(0, 0xF, unit); }
