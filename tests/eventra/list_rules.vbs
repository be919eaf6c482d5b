' Lists the running service's rules with their last occurrence (0 when never), then SCRIPT-DONE.
Option Explicit
WScript.Echo "SCRIPT-BEGIN"
Dim server, rules, rule, i
On Error Resume Next
Set server = CreateObject("Nerova.QXAServer")
If Err.Number <> 0 Then WScript.Echo "CREATE=" & Hex(Err.Number)
Set rules = server.Extensions.Item("Event Manager").Rules
If Err.Number <> 0 Then WScript.Echo "RULES=" & Hex(Err.Number)
WScript.Echo "COUNT=" & rules.Count
For i = 1 To rules.Count
    Set rule = rules.Item(i)
    WScript.Echo "RULE " & i & " " & rule.Name & " occurred=" & (CDbl(rule.LastOccurred) <> 0)
Next
If Err.Number <> 0 Then WScript.Echo "ERROR=" & Hex(Err.Number)
WScript.Echo "SCRIPT-DONE"
