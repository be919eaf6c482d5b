// Reaches the test objects by ProgID and by name, as a web page would.
WScript.Echo("SCRIPT-BEGIN");
var o = new ActiveXObject("VelmoraTest.Object");
WScript.Echo("sum=" + o.Add(40, 2));
o.Name = "hello";
WScript.Echo("name=" + o.Name);
var s1 = new ActiveXObject("VelmoraTest.Singleton");
var s2 = new ActiveXObject("VelmoraTest.Singleton");
WScript.Echo("same=" + (s1 == s2 ? "True" : "False"));
try { o.Fail("bad thing"); } catch (e) { WScript.Echo("error=" + e.description); }
// JScript puts an object value with both put kinds allowed.
o.Peer = s1;
WScript.Echo("peer=" + (o.Peer == s1 ? "True" : "False") + " via " + o.LastSetter);
o.Link = s1;
WScript.Echo("link=" + (o.Link == s1 ? "True" : "False") + " via " + o.LastSetter);
WScript.Echo("SCRIPT-DONE");
