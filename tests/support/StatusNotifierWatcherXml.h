#pragma once
// The interface a desktop's status notifier watcher offers on the session bus,
// as the tests' and the benchmarks' watchers offer it.

namespace test_bus {

inline constexpr char kStatusNotifierWatcherXml[] = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>)xml";

}  // namespace test_bus
