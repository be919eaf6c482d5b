' Takes the handler's atomic-request lock and ends without giving it back.
WScript.Echo "SCRIPT-BEGIN"
Dim server, handler
Set server = CreateObject("Nerova.QXAServer")
Set handler = server.CommHandlers.Item(1)
handler.BeginAtomicRequest
WScript.Echo "SEIZED"
' Set on an object-valued property: the put by reference reaches the property's put.
On Error Resume Next
Set server.CommunicationsHandler = handler
WScript.Echo "SET-ERROR=" & Err.Number
On Error GoTo 0
WScript.Echo "SCRIPT-DONE"
