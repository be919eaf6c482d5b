' Makes three rules through the running service, as a page would: the event manager from the
' root object's Extensions, conditions and actions from its prototypes, "Set" puts by reference.
' Prints each rule, then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, rule, condition, action, i
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
server.Stop
Err.Clear
server.Start
If Err.Number <> 0 Then WScript.Echo "START=" & Hex(Err.Number)
Err.Clear
Set manager = server.Extensions.Item("event manager")
If Err.Number <> 0 Then Fail "MANAGER"
WScript.Echo "MANAGER=" & manager.Name
Set rules = manager.Rules
If Err.Number <> 0 Then Fail "RULES"

MakeRule "Any zone", "Zone", Array("State", -1, "Zone", -1)
MakeRule "Arming", "Security Mode", Array("SecurityMode", -1, "Area", -1, "SecurityCode", -1)
MakeRule "Battery low", "Battery", Array("State", 1)

For i = 1 To rules.Count
    Set rule = rules.Item(i)
    WScript.Echo "RULE " & i & " " & rule.Name & " enabled=" & rule.Enabled & " kind=" & rule.Event.Type & _
        " action=" & rule.EventHandler.Name
Next
WScript.Echo "SCRIPT-DONE"

Sub MakeRule(name, kind, settings)
    Dim r, c, h, k
    Set r = rules.CreateNew()
    If Err.Number <> 0 Then Fail "NEW " & name
    r.Name = name
    Set c = manager.Conditions.Item(kind).CreateNew()
    If Err.Number <> 0 Then Fail "CONDITION " & name
    For k = 0 To UBound(settings) Step 2
        Select Case settings(k)
            Case "State": c.State = settings(k + 1)
            Case "Zone": c.Zone = settings(k + 1)
            Case "SecurityMode": c.SecurityMode = settings(k + 1)
            Case "Area": c.Area = settings(k + 1)
            Case "SecurityCode": c.SecurityCode = settings(k + 1)
        End Select
    Next
    If Err.Number <> 0 Then Fail "SETTINGS " & name
    Set r.Event = c
    If Err.Number <> 0 Then Fail "EVENT " & name
    Set h = manager.Handlers.Item("Test Action").CreateNew()
    If Err.Number <> 0 Then Fail "ACTION " & name
    Set r.EventHandler = h
    If Err.Number <> 0 Then Fail "HANDLER " & name
    rules.Add r
    If Err.Number <> 0 Then Fail "ADD " & name
End Sub

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
