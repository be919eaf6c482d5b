' Stops and starts the root object, as the Control Panel applet does, and reports what came back.
Dim server
Set server = CreateObject("Nerova.QXAServer")
server.Stop
On Error Resume Next
server.Start
WScript.Echo "START=" & Hex(Err.Number)
On Error GoTo 0
WScript.Echo "STATUS=" & server.Status
WScript.Echo "SCRIPT-DONE"
