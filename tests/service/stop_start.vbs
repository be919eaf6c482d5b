' Stops and starts the root object, as the Control Panel applet does, and reports what came back.
' Every step reports its own failure, so a client that fails says where.
WScript.Echo "SCRIPT-BEGIN"
Dim server
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then
    WScript.Echo "CREATE=" & Hex(Err.Number)
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End If
server.Stop
If Err.Number <> 0 Then WScript.Echo "STOP=" & Hex(Err.Number)
Err.Clear
server.Start
If Err.Number = 0 Then
    WScript.Echo "START-OK"
Else
    WScript.Echo "START=" & Hex(Err.Number)
End If
Err.Clear
WScript.Echo "STATUS=" & server.Status
If Err.Number <> 0 Then WScript.Echo "STATUS-ERROR=" & Hex(Err.Number)
WScript.Echo "SCRIPT-DONE"
