/*
 * Gives the state through FieldOut and the area by the word's low four bits.
 */
#include "QXASystemAllOnOffEvent.h"

STDMETHODIMP CQXASystemAllOnOffEvent::get_State(VARIANT* state) { return FieldOut(4, 1, state); }
STDMETHODIMP CQXASystemAllOnOffEvent::get_Area(VARIANT* area) {
    return LookUpElement(RootCollection::Areas, static_cast<LONG>(Word() & 0xF), area);
}
