' Creates the root object by its ProgID (COM starts the service for it) and reads its status.
WScript.Echo "SCRIPT-BEGIN"
Dim server
Set server = CreateObject("Nerova.QXAServer")
WScript.Echo "STATUS=" & server.Status
Set server = Nothing
WScript.Echo "SCRIPT-DONE"
