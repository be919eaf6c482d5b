' A script in another process reads the controller's access code and the network handler's
' private key: the value, DENIED when the service refuses it (Permission denied, or the service's
' E_ACCESSDENIED as it stands), or another error's number.
WScript.Echo "SCRIPT-BEGIN"
Dim server, network, value
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
value = server.AccessCode
WScript.Echo "ACCESS-CODE=" & Outcome(value)
Set network = server.CommHandlers.Item("Network")
value = network.PrivateKey
WScript.Echo "PRIVATE-KEY=" & Outcome(value)
WScript.Echo "SCRIPT-DONE"

Function Outcome(read)
    If Err.Number = 0 Then
        Outcome = read
    ElseIf Err.Number = 70 Or Err.Number = &H80070005 Then
        Outcome = "DENIED"
    Else
        Outcome = "ERROR " & Err.Number
    End If
    Err.Clear
End Function
