' The main job's event rules, through the running service as a page would reach them.
'   rules.vbs make   makes two rules (any zone change; the battery running low), each with the
'                    tests' action, and lists them
'   rules.vbs list   lists the rules with their last occurrence
' Ends with RULES-DONE.
Option Explicit
Dim server, manager, rules, i, rule, last
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then Fail "creating the root object"
' The service may still be starting: Start returns once the root object is ready.
server.Start
Err.Clear
Set manager = server.Extensions.Item("Event Manager")
If Err.Number <> 0 Then Fail "finding the event manager among the extensions"
Set rules = manager.Rules
If WScript.Arguments(0) = "make" Then
    MakeRule "Any zone change", "Zone", "State", -1, "Zone", -1
    MakeRule "Battery low", "Battery", "State", 1, "", 0
End If
For i = 1 To rules.Count
    Set rule = rules.Item(i)
    last = "never"
    If CDbl(rule.LastOccurred) <> 0 Then last = CStr(rule.LastOccurred)
    WScript.Echo "  " & i & ". """ & rule.Name & """: on a " & rule.Event.Name & " event -> " & _
        rule.EventHandler.Name & " (enabled: " & rule.Enabled & ", last occurred: " & last & ")"
Next
If Err.Number <> 0 Then Fail "listing the rules"
WScript.Echo "RULES-DONE"

Sub MakeRule(name, kind, setting1, value1, setting2, value2)
    Dim r, c
    Set r = rules.CreateNew()
    r.Name = name
    Set c = manager.Conditions.Item(kind).CreateNew()
    If setting1 = "State" Then c.State = value1
    If setting2 = "Zone" Then c.Zone = value2
    Set r.Event = c
    Set r.EventHandler = manager.Handlers.Item("Test Action").CreateNew()
    rules.Add r
    If Err.Number <> 0 Then Fail "making the rule " & name
End Sub

Sub Fail(what)
    WScript.Echo "  failed " & what & ": " & Hex(Err.Number) & " " & Err.Description
    WScript.Quit 1
End Sub
