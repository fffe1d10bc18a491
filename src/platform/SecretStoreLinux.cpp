/*
 * Keeps one key in the Secret Service through libsecret, with each blocking call bounded by a
 * Deadline that cancels its GCancellable. lookup and store each open the service, build the single
 * "purpose" attribute of a fixed schema, and run one synchronous search or store. The key's bytes
 * travel base64-encoded as a text/plain secret, and both the encoded and the decoded copies are
 * wiped before they are freed. answers only pings the service's bus name, after haveSessionBus
 * confirms a bus exists. When a deadline has expired, failures are reported as timeouts instead of
 * with the library's text.
 */
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/SecretStore.h"

namespace platform::secret_store {

namespace {

// How long the Secret Service may take to answer whether it is there.
constexpr std::chrono::milliseconds kAnswerLimit{1000};
// How long one lookup or store may take: long enough for the diver to type
// the keyring's password into the unlock prompt, never for ever.
constexpr std::chrono::seconds kPromptLimit{60};

constexpr char kSchemaName[] = "org.sorvane.Agent.ProtectionKey";
constexpr char kPurpose[] = "profile-sealing";
constexpr char kLabel[] = "SorvaneAgent profile key";

// Built once, on the first call; a function-local static is initialised once even with concurrent
// callers. made{} leaves the remaining attribute slots zeroed, which ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema made{};
        made.name = kSchemaName;
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0].name = "purpose";
        made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return made;
    }();
    return &s;
}

// Cancels the calls given its cancellable once the limit has passed.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        // The watcher waits for the limit or for the destructor to set finished_. Only a timeout
        // sets expired_ and cancels, which makes the pending call return with a cancelled error.
        watcher_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    // finished_ is set under the mutex before the notify, so the watcher cannot miss the wake-up.
    // The join ensures the cancellable is never cancelled after it is freed.
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // Read under the mutex because the watcher thread writes it.
    bool expired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool expired_ = false;
    std::thread watcher_;
};

std::string takeError(GError*& error) {
    // A null error gives "unknown failure". The GError is freed and the pointer reset in either
    // case.
    std::string text = error && error->message ? error->message : "unknown failure";
    g_clear_error(&error);
    return text;
}

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

// The session bus as GLib finds it, but only when there is one: without an
// address GLib would try to start a bus of its own (dbus-launch).
bool haveSessionBus(std::string& why) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // A socket at $XDG_RUNTIME_DIR/bus counts as a bus even when the address variable is unset.
    if (runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        return true;
    why = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return false;
}

SecretService* service(GCancellable* cancellable, std::string& error) {
    GError* failure = nullptr;
    // SECRET_SERVICE_OPEN_SESSION readies the returned proxy to transfer secret values, which the
    // search that loads secrets and the store both need.
    SecretService* found = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &failure);
    if (!found) error = "the Secret Service cannot be reached: " + takeError(failure);
    return found;
}

GHashTable* attributes() {
    // lookup and store build the same one-attribute table, so they address the same item.
    return secret_attributes_build(schema(), "purpose", kPurpose, nullptr);
}

// Whether the collection the key is stored in is locked now.
bool defaultCollectionLocked(SecretService* svc, GCancellable* cancellable) {
    GError* failure = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &failure);
    g_clear_error(&failure);
    if (!collection) return false;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked;
}

std::string noAnswer(std::chrono::seconds limit) {
    return "the desktop keyring gave no answer within " + std::to_string(limit.count()) +
           " s (an unlock prompt left open?)";
}

}  // namespace

bool answers(std::string& why) {
    if (!haveSessionBus(why)) return false;
    Deadline deadline(kAnswerLimit);
    GError* failure = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &failure);
    if (!bus) {
        why = "the session bus cannot be reached: " + takeError(failure);
        return false;
    }
    // GLib's shared connection ends the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Ping on the Peer interface needs only some process owning the service's bus name. The call's
    // timeout and the deadline both stop at kAnswerLimit.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(kAnswerLimit.count()), deadline.cancellable(),
                                                  &failure);
    g_object_unref(bus);
    if (!reply) {
        why = deadline.expired() ? "no Secret Service answered on the session bus within 1 s"
                                 : "no Secret Service on the session bus: " + takeError(failure);
        // takeError has cleared the error in the other branch; this clears it when the deadline
        // expired.
        g_clear_error(&failure);
        return false;
    }
    g_variant_unref(reply);
    why = "a Secret Service answers on the session bus";
    return true;
}

Result lookup(std::string& key, std::string& error) {
    Deadline deadline(kPromptLimit);
    std::unique_ptr<SecretService, Unref> svc(service(deadline.cancellable(), error));
    if (!svc) return Result::Failed;
    GHashTable* attrs = attributes();
    GError* failure = nullptr;
    // Locked items too, so that a locked keyring is told apart from an empty one.
    GList* items = secret_service_search_sync(
        svc.get(), schema(), attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &failure);
    g_hash_table_unref(attrs);
    if (failure) {
        error = deadline.expired() ? noAnswer(kPromptLimit) : "keyring search failed: " + takeError(failure);
        g_list_free_full(items, g_object_unref);
        return Result::Failed;
    }
    // Any match starts as Locked. The first unlocked item whose value decodes to at least one byte
    // makes it Found and ends the loop. An empty item makes it Failed, and a later good item can
    // still turn that into Found.
    Result result = items ? Result::Locked : Result::Missing;
    for (GList* l = items; l && result != Result::Found; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) continue;
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        // Uses the value's reported length rather than a terminator.
        const std::string encoded(text ? text : "", text ? length : 0);
        gsize size = 0;
        guchar* bytes = g_base64_decode(encoded.c_str(), &size);
        if (bytes && size > 0) {
            key.assign(reinterpret_cast<const char*>(bytes), size);
            result = Result::Found;
        } else {
            error = "the keyring's item \"" + std::string(kLabel) + "\" holds no key";
            result = Result::Failed;
        }
        if (bytes) {
            // The decoded key is wiped before it is freed, so it does not stay in freed memory.
            explicit_bzero(bytes, size);
            g_free(bytes);
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    // Reached when matches existed but every one stayed locked or gave no value.
    if (result == Result::Locked) error = "the desktop keyring is locked";
    return result;
}

Result store(const std::string& key, std::string& error) {
    Deadline deadline(kPromptLimit);
    std::unique_ptr<SecretService, Unref> svc(service(deadline.cancellable(), error));
    if (!svc) return Result::Failed;
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(key.data()), key.size());
    // -1 takes the length up to the terminator, which base64 text never contains.
    SecretValue* value = secret_value_new(encoded, -1, "text/plain");
    explicit_bzero(encoded, std::char_traits<char>::length(encoded));
    g_free(encoded);
    GHashTable* attrs = attributes();
    GError* failure = nullptr;
    const bool stored = secret_service_store_sync(svc.get(), schema(), attrs, SECRET_COLLECTION_DEFAULT, kLabel,
                                                  value, deadline.cancellable(), &failure);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    // Found also stands for a successful store.
    if (stored) return Result::Found;
    if (deadline.expired()) {
        g_clear_error(&failure);
        error = noAnswer(kPromptLimit);
        return Result::Failed;
    }
    error = "the key could not be stored in the desktop keyring: " + takeError(failure);
    // A fresh one-second deadline is used because the first may be nearly spent. A locked default
    // collection then turns the failure into Locked.
    Deadline check(kAnswerLimit);
    if (defaultCollectionLocked(svc.get(), check.cancellable())) {
        error = "the desktop keyring is locked";
        return Result::Locked;
    }
    return Result::Failed;
}

// Drops the shared service connection, so the next service() call connects anew.
void disconnect() {
    secret_service_disconnect();
}

}  // namespace platform::secret_store
