' A rule from the script's own process, then one made by the service, as script writers make them.
'   own  a rule of the script's own (Eventra.EventRule is an in-process class: the object lives in
'        this process) with a condition and an action, added to the service's rules; prints ADD=
'   new  a rule made by the service's collection, added and saved; prints ADD= and SAVE=, then
'        every rule with its condition's kind and its action
' Then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, r, c, i
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
Set manager = server.Extensions.Item("Event Manager")
If Err.Number <> 0 Then Fail "MANAGER"
Set rules = manager.Rules
If Err.Number <> 0 Then Fail "RULES"

If WScript.Arguments(0) = "own" Then
    Set r = CreateObject("Eventra.EventRule")
    If Err.Number <> 0 Then Fail "OWN"
    r.Name = "Own rule"
    Set c = manager.Conditions.Item("Zone").CreateNew()
    c.State = -1
    c.Zone = -1
    Set r.Event = c
    Set r.EventHandler = manager.Handlers.Item("Test Action").CreateNew()
    If Err.Number <> 0 Then Fail "SETTINGS"
    rules.Add r
    WScript.Echo "ADD=" & Hex(Err.Number) & " " & Err.Description
Else
    Set r = rules.CreateNew()
    r.Name = "New rule"
    Set r.Event = manager.Conditions.Item("Any Event").CreateNew()
    Set r.EventHandler = manager.Handlers.Item("Test Action").CreateNew()
    If Err.Number <> 0 Then Fail "SETTINGS"
    rules.Add r
    WScript.Echo "ADD=" & Hex(Err.Number) & " " & Err.Description
    Err.Clear
    rules.SaveRules
    WScript.Echo "SAVE=" & Hex(Err.Number) & " " & Err.Description
    Err.Clear
    For i = 1 To rules.Count
        Set r = rules.Item(i)
        WScript.Echo "RULE " & i & " " & r.Name & " kind=" & r.Event.Type & " action=" & r.EventHandler.Name
        If Err.Number <> 0 Then WScript.Echo "ITEM " & i & "=" & Hex(Err.Number)
        Err.Clear
    Next
End If
WScript.Echo "SCRIPT-DONE"

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
