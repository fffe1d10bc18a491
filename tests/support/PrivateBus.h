#pragma once
// A session bus of the test's own (dbus-daemon), listening in a folder of the
// test's, started and ended by its process id. It has no service files:
// nothing is started on demand.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli_job/JobHarness.h"

namespace test_bus {

class PrivateBus {
public:
    // `folder` must exist; the bus's socket and configuration go there.
    explicit PrivateBus(const std::string& folder) {
        const std::string config = folder + "/bus.conf";
        job_harness::writeFile(config,
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n"
                               "  <type>session</type>\n"
                               "  <listen>unix:dir=" + folder + "</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n"
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n");
        daemon_ = std::make_unique<job_harness::Child>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--config-file=" + config, "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", ""}});
        if (!job_harness::waitFor(
                [&] { return job_harness::readFile(daemon_->outputFile()).find('\n') != std::string::npos; },
                std::chrono::seconds(10)))
            throw std::runtime_error("dbus-daemon gave no address");
        address_ = job_harness::readFile(daemon_->outputFile());
        address_.erase(address_.find('\n'));
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

    // A connection of its own, made and greeted before it returns.
    GDBusConnection* connect() const {
        GError* error = nullptr;
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
        return c;
    }

    // Whether `name` has an owner; asked on a connection of its own.
    bool owned(const std::string& name) const {
        GDBusConnection* c = connect();
        if (!c) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            nullptr);
        gboolean result = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &result);
            g_variant_unref(reply);
        }
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return result;
    }

private:
    std::string address_;
    std::unique_ptr<job_harness::Child> daemon_;
};

}  // namespace test_bus
