' Starts the root object on the controller, then makes a rule "Front Door" that records a clip of
' the given length (argument 1, ms) on any system event, through the event manager's objects as a
' page would. Every step reports its own failure.
WScript.Echo "SCRIPT-BEGIN"
Dim server, manager, rules, rule, condition, action, step
On Error Resume Next
step = "create"
Set server = CreateObject("Nerova.QXAServer")
If Err.Number = 0 Then server.Stop
Err.Clear
If Err.Number = 0 Then step = "start": server.Start
If Err.Number = 0 Then WScript.Echo "STATUS=" & server.Status
If Err.Number = 0 Then step = "manager": Set manager = server.Extensions.Item("Event Manager")
If Err.Number = 0 Then step = "rules": Set rules = manager.Rules
If Err.Number = 0 Then step = "new rule": Set rule = rules.CreateNew()
If Err.Number = 0 Then step = "name": rule.Name = "Front Door"
If Err.Number = 0 Then step = "enabled": rule.Enabled = True
If Err.Number = 0 Then step = "condition": Set condition = manager.Conditions.Item("Any Event").CreateNew()
If Err.Number = 0 Then step = "event": rule.Event = condition
If Err.Number = 0 Then step = "action": Set action = manager.Handlers.Item("Record Video").CreateNew()
If Err.Number = 0 Then step = "duration": action.RecordDuration = CLng(WScript.Arguments(0))
If Err.Number = 0 Then step = "handler": rule.EventHandler = action
If Err.Number = 0 Then step = "add": rules.Add rule
If Err.Number = 0 Then
    WScript.Echo "RULE-ADDED"
Else
    WScript.Echo "FAILED-AT=" & step & " " & Hex(Err.Number)
End If
Err.Clear
WScript.Echo "ENCODER=" & server.Extensions.Item("Vistrel").EncoderStatus
WScript.Echo "SCRIPT-DONE"
