' Rules with and without their condition and action, through the running service.
'   new   five rules made by the service's collection (CreateNew), each added as it is:
'   own   the same five as rules of the script's own (Eventra.EventRule is an in-process class),
'         each copied into the service when added:
'           "First" a zone condition and the tests' action, "Name only", "Condition only" (a
'           zone condition), "Action only" (the tests' action), "Last" like "First"
'         prints ADD <name>=<hex> <description> for each
'   list  nothing added
' Then every rule: RULE <n> <name> condition=<kind or none> action=<name or none>
' occurred=<True when LastOccurred is set>, and SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, r, i, line
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "CREATE"
Set manager = server.Extensions.Item("Event Manager")
If Err.Number <> 0 Then Fail "MANAGER"
Set rules = manager.Rules
If Err.Number <> 0 Then Fail "RULES"

If WScript.Arguments(0) <> "list" Then
    AddRule "First", True, True
    AddRule "Name only", False, False
    AddRule "Condition only", True, False
    AddRule "Action only", False, True
    AddRule "Last", True, True
End If

For i = 1 To rules.Count
    Set r = rules.Item(i)
    line = "RULE " & i & " " & r.Name
    If IsObject(r.Event) Then line = line & " condition=" & r.Event.Type Else line = line & " condition=none"
    If IsObject(r.EventHandler) Then line = line & " action=" & r.EventHandler.Name Else line = line & " action=none"
    WScript.Echo line & " occurred=" & (CDbl(r.LastOccurred) <> 0)
    If Err.Number <> 0 Then WScript.Echo "ITEM " & i & "=" & Hex(Err.Number)
    Err.Clear
Next
WScript.Echo "SCRIPT-DONE"

Sub AddRule(name, withCondition, withAction)
    Dim c
    On Error Resume Next
    If WScript.Arguments(0) = "own" Then
        Set r = CreateObject("Eventra.EventRule")
    Else
        Set r = rules.CreateNew()
    End If
    If Err.Number <> 0 Then Fail "NEW " & name
    r.Name = name
    If withCondition Then
        Set c = manager.Conditions.Item("Zone").CreateNew()
        c.State = -1
        c.Zone = -1
        Set r.Event = c
    End If
    If withAction Then Set r.EventHandler = manager.Handlers.Item("Test Action").CreateNew()
    If Err.Number <> 0 Then Fail "SETTINGS " & name
    rules.Add r
    WScript.Echo "ADD " & name & "=" & Hex(Err.Number) & " " & Err.Description
    Err.Clear
End Sub

Sub Fail(what)
    WScript.Echo what & "=" & Hex(Err.Number) & " " & Err.Description
    WScript.Echo "SCRIPT-DONE"
    WScript.Quit 1
End Sub
