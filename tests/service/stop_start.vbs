' Stops and starts the root object, as the Control Panel applet does, and reports what came back.
Dim server
Set server = CreateObject("Nerova.QXAServer")
server.Stop
On Error Resume Next
server.Start
If Err.Number = 0 Then
    WScript.Echo "START-OK"
Else
    WScript.Echo "START=" & Hex(Err.Number)
End If
On Error GoTo 0
WScript.Echo "STATUS=" & server.Status
WScript.Echo "SCRIPT-DONE"
